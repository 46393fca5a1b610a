#include "app/playback/vr_play_item.h"

#include "app/playback/video_info.h"
#include "sdk/dv_core_playlist.h"

namespace {

// What the item reads of an answer: the segment lists and what their addresses are made from.
const char* const kItemKeys[] = {"status", "type", "interact", "results", "sid_data", "videoid"};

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

void VRPlayItem::prepare() {
  if (!playInfo_) return;
  auto segments = std::make_shared<Segments>();
  for (DVCorePlayerQuality q = 0; streamType(q); ++q) {
    auto& slot = (*segments)[streamType(q)];
    if (auto list = playInfo_->segments(streamType(q))) {
      Records made{records(*list), nullptr};
      made.segments = DVCoreVideoSegments::of(made.list);
      DVCoreCheckVideoSegments(*made.segments);
      slot = std::move(made);
    }
  }
  prepared_ = std::move(segments);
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

DVCoreURLItemList VRPlayItem::records(const std::vector<appservices::PlaySegment>& segments) {
  DVCoreURLItemList list;
  list.reserve(segments.size());
  for (const auto& s : segments) {
    auto item = DVCoreURLItem::create();
    item->setUrl(s.url);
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
    if (segments) return records(*segments);
  }
  return std::nullopt;
}
