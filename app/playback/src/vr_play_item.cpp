#include "app/playback/vr_play_item.h"

VRPlayItem::VRPlayItem(const std::optional<apputils::Json>& videoInfo) {
  if (videoInfo && PlayInfo::isPlayInfo(*videoInfo)) playInfo_ = PlayInfo::Instance(*videoInfo);
}

const char* VRPlayItem::streamType(DVCorePlayerQuality quality) {
  static const char* const kTypes[] = {"flvhd", "mp4", "hd2", "3gphd", "hd3"};
  return quality < 5 ? kTypes[quality] : nullptr;
}

std::optional<DVCoreURLItemList> VRPlayItem::videoURLsWithQuality(DVCorePlayerQuality quality) {
  return segmentsOf(playInfo_, quality);
}

std::optional<DVCoreURLItemList> VRPlayItem::segmentsOf(const std::shared_ptr<PlayInfo>& playInfo,
                                                        DVCorePlayerQuality quality) {
  if (!playInfo || !streamType(quality)) return std::nullopt;
  for (int64_t q = static_cast<int64_t>(quality); q >= 0; --q) {
    auto segments = playInfo->segments(streamType(static_cast<DVCorePlayerQuality>(q)));
    if (!segments) continue;
    DVCoreURLItemList list;
    for (const auto& s : *segments) {
      auto item = DVCoreURLItem::create();
      item->setUrl(s.url);
      item->setItemid(s.itemid);
      item->setSeconds(s.seconds);
      item->setSize(s.size);
      list.push_back(std::move(item));
    }
    return list;
  }
  return std::nullopt;
}
