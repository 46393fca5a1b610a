#include "app/playback/vr_play_item.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "app/playback/video_info.h"
#include "platform/process_memory.h"
#include "sdk/dv_core_playlist.h"

namespace {

// What the item reads of an answer: the segment lists and what their addresses are made from.
const char* const kItemKeys[] = {"status", "type", "interact", "results", "sid_data", "videoid"};

// The most records a list's text can give: one per object opened, and a record's entry takes at
// least `{"url":"http://h","fileid":""}`. The list of them is sized once rather than grown through
// copies of itself, each of fresh memory for a long list.
size_t recordsAtMost(std::string_view text) {
  size_t opened = 0;
  for (const char *p = text.data(), *end = p + text.size();
       (p = static_cast<const char*>(std::memchr(p, '{', static_cast<size_t>(end - p)))) != nullptr; ++p)
    ++opened;
  return std::min(opened, text.size() / 30);
}

// About the memory the records of the lists' texts keep (their addresses, as long as the entries'
// texts and a sealed token and a tail more, and the records themselves), a little under it for
// most answers and never more than a few times the texts.
size_t recordsMemoryAbout(const appservices::PlayAnswer& answer) {
  size_t bytes = 0;
  for (const auto& [type, text] : answer.lists)
    bytes += std::min(text.size() + recordsAtMost(text) * 240, text.size() * 3);
  return bytes;
}

}  // namespace

VRPlayItem::VRPlayItem(const std::optional<apputils::Json>& videoInfo) {
  if (!videoInfo || !PlayInfo::isPlayInfo(*videoInfo)) return;
  // The answer's other members, which the screen keeps as they came and which may run to
  // megabytes, are not copied into the item a second time.
  apputils::Json read = apputils::Json::object();
  for (const char* key : kItemKeys) {
    auto it = videoInfo->find(key);
    if (it != videoInfo->end()) read[key] = *it;
  }
  playInfo_ = PlayInfo::Instance(std::move(read));
}

VRPlayItem::~VRPlayItem() {
  appplayback::releaseOnWorker(std::move(playInfo_));
  appplayback::releaseOnWorker(std::move(prepared_));
}

template <class ListOf>
void VRPlayItem::prepareFrom(ListOf&& listOf) {
  auto segments = std::make_shared<Segments>();
  for (DVCorePlayerQuality q = 0; streamType(q); ++q) {
    auto& slot = (*segments)[streamType(q)];
    if (auto list = listOf(streamType(q))) {
      Records made{std::move(*list), nullptr};
      made.segments = DVCoreVideoSegments::of(made.list);
      // Here, on the maker's thread: the player that is handed the list finds it checked.
      DVCoreCheckVideoSegments(*made.segments);
      slot = std::move(made);
    }
  }
  prepared_ = std::move(segments);
}

void VRPlayItem::prepare() {
  if (!playInfo_) return;
  prepareFrom([this](const char* type) -> std::optional<DVCoreURLItemList> {
    auto segments = playInfo_->segments(type);
    if (!segments) return std::nullopt;
    return records(std::move(*segments));
  });
}

const std::vector<std::string>& VRPlayItem::streamTypes() {
  static const std::vector<std::string> types = [] {
    std::vector<std::string> t;
    for (DVCorePlayerQuality q = 0; streamType(q); ++q) t.emplace_back(streamType(q));
    return t;
  }();
  return types;
}

std::shared_ptr<VRPlayItem> VRPlayItem::preparedFrom(const appservices::PlayAnswer& answer) {
  auto item = std::make_shared<VRPlayItem>(std::nullopt);
  const auto& videoInfo = answer.videoInfo;
  if (!videoInfo || !PlayInfo::isPlayInfo(*videoInfo)) return item;
  apputils::Json read = apputils::Json::object();
  for (const char* key : kItemKeys) {
    auto it = videoInfo->find(key);
    if (it != videoInfo->end()) read[key] = *it;
  }
  item->playInfo_ = PlayInfo::Instance(std::move(read));
  if (!item->playInfo_) return item;
  // A long list's records are tens of thousands of small blocks that stay: their memory is mapped
  // in one go rather than a page at a time as they are made.
  const platform::HeapMappedAhead mapped(recordsMemoryAbout(answer));
  item->prepareFrom([&](const char* type) -> std::optional<DVCoreURLItemList> {
    DVCoreURLItemList list;
    const PlayInfo::SegmentSink each = [&list](std::string&& address, int64_t itemid, double seconds, int64_t size) {
      auto record = DVCoreURLItem::create();
      record->setUrl(std::move(address));
      record->setItemid(itemid);
      record->setSeconds(seconds);
      record->setSize(size);
      list.push_back(std::move(record));
    };
    bool isList = false;
    if (const std::string_view* text = answer.listText(type)) {
      list.reserve(recordsAtMost(*text));
      isList = item->playInfo_->eachSegmentOf(*text, each);
    } else if (const apputils::Json* parsed = answer.parsedList(type)) {
      if (parsed->is_array()) list.reserve(parsed->size());
      isList = item->playInfo_->eachSegmentOf(*parsed, each);
    }
    if (!isList) return std::nullopt;
    return list;
  });
  return item;
}

std::shared_ptr<VRPlayItem> VRPlayItem::preparedFrom(const std::optional<apputils::Json>& videoInfo) {
  appservices::PlayAnswer answer;
  if (videoInfo) {
    answer.videoInfo = *videoInfo;
    auto results = answer.videoInfo->find("results");
    if (answer.videoInfo->is_object() && results != answer.videoInfo->end() && results->is_object()) {
      for (const std::string& type : streamTypes()) {
        auto list = results->find(type);
        if (list == results->end()) continue;
        answer.parsedLists.emplace_back(type, std::move(*list));
        results->erase(list);
      }
    }
  }
  return preparedFrom(answer);
}

const char* VRPlayItem::streamType(DVCorePlayerQuality quality) {
  static const char* const kTypes[] = {"flvhd", "mp4", "hd2", "3gphd", "hd3"};
  return quality < 5 ? kTypes[quality] : nullptr;
}

const VRPlayItem::Records* VRPlayItem::preparedFor(DVCorePlayerQuality quality) const {
  if (!streamType(quality)) return nullptr;
  for (int64_t q = static_cast<int64_t>(quality); q >= 0; --q) {
    auto it = prepared_->find(streamType(static_cast<DVCorePlayerQuality>(q)));
    if (it != prepared_->end() && it->second) return &*it->second;
  }
  return nullptr;
}

std::optional<DVCoreURLItemList> VRPlayItem::videoURLsWithQuality(DVCorePlayerQuality quality) {
  if (!prepared_) return segmentsOf(playInfo_, quality);
  if (const Records* r = preparedFor(quality)) return r->list;
  return std::nullopt;
}

std::shared_ptr<const DVCoreVideoSegments> VRPlayItem::videoSegmentsWithQuality(DVCorePlayerQuality quality) {
  if (!prepared_) return PlayItemTimes::videoSegmentsWithQuality(quality);
  const Records* r = preparedFor(quality);
  return r ? r->segments : nullptr;
}

DVCoreURLItemList VRPlayItem::records(std::vector<appservices::PlaySegment>&& segments) {
  DVCoreURLItemList list;
  list.reserve(segments.size());
  for (auto& s : segments) {
    auto item = DVCoreURLItem::create();
    item->setUrl(std::move(s.url));
    item->setItemid(s.itemid);
    item->setSeconds(s.seconds);
    item->setSize(s.size);
    list.push_back(std::move(item));
  }
  return list;
}

std::optional<DVCoreURLItemList> VRPlayItem::segmentsOf(const std::shared_ptr<PlayInfo>& playInfo,
                                                        DVCorePlayerQuality quality) {
  if (!playInfo || !streamType(quality)) return std::nullopt;
  for (int64_t q = static_cast<int64_t>(quality); q >= 0; --q) {
    auto segments = playInfo->segments(streamType(static_cast<DVCorePlayerQuality>(q)));
    if (segments) return records(std::move(*segments));
  }
  return std::nullopt;
}
