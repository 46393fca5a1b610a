// One public player played on the main loop's real clock (the platform player's observers run on
// it; the view driver's virtual clock would hold them), its delegate's calls as lines, what its two
// blocks received, and the threads of the process by name.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "airplay/socket_loop.h"
#include "platform/run_loop.h"
#include "sdk/dv_core_player.h"
#include "sdk/player/recording_core_player_delegate.h"
#include "support/process.h"

namespace publictest {

using playertest::RecordingCorePlayerDelegate;
using playertest::TestPlayerItem;
using playertest::urlItem;

struct PublicPlay {
  std::shared_ptr<RecordingCorePlayerDelegate> rec = std::make_shared<RecordingCorePlayerDelegate>();
  std::shared_ptr<DVCorePlayer> player = DVCorePlayer::create();
  std::shared_ptr<TestPlayerItem> item = std::make_shared<TestPlayerItem>();
  std::vector<std::string> blocks;  // main thread only

  PublicPlay() { player->setDelegate(rec); }
  ~PublicPlay() { end(); }
  void end() {
    if (!player) return;
    player->deinit();
    player->stop();
    player.reset();
    platform::drain_main_queue();
  }
  void play(uint64_t scheme, bool wantPreAd = false) {
    player->playWithItem(
        item, scheme, DVCorePlayerQualityHd2, wantPreAd, false, false,
        [this](bool playing) { blocks.push_back(std::string("success ") + (playing ? "1" : "0")); },
        [this](uint64_t code) { blocks.push_back("failure " + std::to_string(code)); });
  }
  bool waitFor(const std::string& prefix, int64_t ms = 120000) {
    return platform::run_main_until([&] { return rec->hasPrefix(prefix); }, ms);
  }
  // The calls after the first `from` ones.
  std::vector<std::string> callsFrom(size_t from) {
    const auto all = rec->calls();
    return {all.begin() + static_cast<long>(std::min(from, all.size())), all.end()};
  }
  // Prepared, starts, finishes, seeks and stops: what does not depend on the machine's speed.
  std::vector<std::string> milestones() {
    std::vector<std::string> out;
    for (const auto& c : rec->calls()) {
      if (c == "prepared" || c.rfind("start ", 0) == 0 || c.rfind("finish ", 0) == 0 || c.rfind("stop", 0) == 0 ||
          c.rfind("seek-", 0) == 0)
        out.push_back(c);
    }
    return out;
  }
  std::vector<std::string> stops() {
    std::vector<std::string> out;
    for (const auto& c : rec->calls())
      if (c.rfind("stop", 0) == 0) out.push_back(c);
    return out;
  }
};

inline std::vector<std::string> threadNames() { return testsupport::thread_names(); }

inline std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// The threads of the process before a playback. One thread is started and joined first: the
// thread sanitizer starts a background thread of its own with the process's first new thread. A
// public player is made and ended first as well: the services it starts on first use (the stream
// cache's work queue, the reachability watch, the AirPlay receiver browser and socket loop) live for the process.
inline size_t baselineThreads() {
  std::thread([] {}).join();
  // The AirPlay side starts its socket loop from a queue of its own, some time after the first
  // player: started here at once (a later start finds it running), it is counted for certain.
  airplay::SocketLoop::getInstance().start();
  {
    auto warm = DVCorePlayer::create();
    warm->deinit();
  }
  platform::drain_main_queue();
  return threadNames().size();
}

// Waits (bounded) until the process has no more threads than `baseline`.
inline bool threadsBackTo(size_t baseline) {
  return platform::run_main_until([&] { return threadNames().size() <= baseline; }, 60000);
}

}  // namespace publictest
