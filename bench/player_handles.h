// What the player benchmarks reach through a public player: an item of one segment, and the
// software scheme player and its view behind it (null while the player has none).
#pragma once

#include <memory>
#include <string>

#include "sdk/dv_core_player.h"
#include "sdk/dv_core_software_player.h"
#include "sdk/dv_core_software_player_view.h"
#include "sdk/player/recording_core_player_delegate.h"

namespace bench {

inline std::shared_ptr<playertest::TestPlayerItem> itemOf(const std::string& url, double seconds) {
  auto item = std::make_shared<playertest::TestPlayerItem>();
  item->qualities[DVCorePlayerQualityHd2] = {playertest::urlItem(url, seconds)};
  return item;
}

inline std::shared_ptr<DVCoreSoftwarePlayer> softwarePlayerOf(const DVCorePlayer& player) {
  auto internal = player.internalPlayer();
  return internal ? std::dynamic_pointer_cast<DVCoreSoftwarePlayer>(internal->schemePlayer()) : nullptr;
}

inline std::shared_ptr<DVCoreSoftwarePlayerView> viewOf(const DVCorePlayer& player) {
  auto internal = player.internalPlayer();
  return internal ? std::dynamic_pointer_cast<DVCoreSoftwarePlayerView>(internal->view()->schemePlayerView())
                  : nullptr;
}

}  // namespace bench
