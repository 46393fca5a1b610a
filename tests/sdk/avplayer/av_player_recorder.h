// What the platform-player schemes (3, and 2 through it) tell their delegate, recorded on the main
// loop as short lines ("prepared", "start 2 0", "stop 100 [100,0]"), with the sender of each call.
// Plays once the item is prepared, as the internal player does.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sdk/dv_core_scheme_player.h"
#include "sdk/dv_core_url_item.h"

namespace avtest {

// Turns the calls of a scheme player to its delegate into lists that a test can compare
// afterwards. Calls that mark a step become text lines in events through add(), while time reports
// go to positions, loaded and cutdowns; both paths append the sender, so senders holds one entry
// per recorded call. Callbacks with an empty body leave no trace, not even a sender. The lists
// have no lock, so callbacks and checks must run on one thread. Nothing here clears them, so a
// test that wants only later reports clears them itself. segment() builds URL items with their
// optional addresses.
class Recorder : public DVCoreSchemePlayerDelegate {
 public:
  std::vector<std::string> events;  // prepared, start t i, finish t i, stop c [..], seekdone, begin t, end
  std::vector<double> positions;
  std::vector<double> loaded;
  std::vector<double> cutdowns;
  // Kept for comparing addresses only: an entry does not keep its player alive, so it must not be
  // dereferenced once the player may be gone.
  std::vector<const DVCoreSchemePlayerFeature*> senders;
  // Counts stops of any code, so waiting for stops > 0 ends on an error as well as on a normal
  // finish.
  int stops = 0;
  // Set this to false before the item is prepared if the test wants to call play() itself.
  bool playOnPrepared = true;

  bool has(const std::string& e) const { return std::find(events.begin(), events.end(), e) != events.end(); }
  long count(const std::string& e) const { return std::count(events.begin(), events.end(), e); }
  // The events without the loading ones, which depend on how fast the machine is.
  std::vector<std::string> milestones() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      // rfind with position 0 can match only at the start of the line, so "begin 1" and "begin 2"
      // are both dropped, while "end" must match as a whole.
      if (e.rfind("begin", 0) != 0 && e != "end") out.push_back(e);
    }
    return out;
  }
  // True for an empty list too, so it proves something only if calls were recorded.
  bool allFrom(const DVCoreSchemePlayerFeature* p) const {
    return std::all_of(senders.begin(), senders.end(), [p](auto* s) { return s == p; });
  }

  void schemePlayerPrepareDone(DVCoreSchemePlayerFeature& p) override {
    add(p, "prepared");
    // The line is added first, so whatever play() reports at once comes after "prepared".
    if (playOnPrepared) p.play();
  }
  void schemePlayerStopWithErrorCode(DVCoreSchemePlayerFeature& p, uint64_t code,
                                     const DVCoreExtraInfo& info) override {
    ++stops;
    std::string e = "stop " + std::to_string(code);
    // Code 1007 without info gives "stop 1007", with {1007, 0} it gives "stop 1007 [1007,0]", and
    // with an empty list "stop 1007 []".
    if (info) {
      e += " [";
      for (size_t i = 0; i < info->size(); ++i) e += (i ? "," : "") + std::to_string((*info)[i]);
      e += "]";
    }
    add(p, e);
  }
  void schemePlayerUpdateNetworkSpeed(DVCoreSchemePlayerFeature&, int64_t) override {}
  void schemePlayerUpdateVideoLoadedTime(DVCoreSchemePlayerFeature& p, double s) override {
    senders.push_back(&p);
    loaded.push_back(s);
  }
  void schemePlayerUpdateVideoCurrentTime(DVCoreSchemePlayerFeature& p, double s) override {
    senders.push_back(&p);
    positions.push_back(s);
  }
  void schemePlayerUpdateAdCutdownTime(DVCoreSchemePlayerFeature& p, double s) override {
    senders.push_back(&p);
    cutdowns.push_back(s);
  }
  void schemePlayerBeginLoading(DVCoreSchemePlayerFeature& p, uint64_t t) override {
    add(p, "begin " + std::to_string(t));
  }
  void schemePlayerEndLoading(DVCoreSchemePlayerFeature& p) override { add(p, "end"); }
  void schemePlayerPrepareNextVideoDone(DVCoreSchemePlayerFeature&) override {}
  void schemePlayerSeekDone(DVCoreSchemePlayerFeature& p) override { add(p, "seekdone"); }
  void schemePlayerStartPlayVideoWithType(DVCoreSchemePlayerFeature& p, uint64_t t, int64_t i) override {
    add(p, "start " + std::to_string(t) + " " + std::to_string(i));
  }
  void schemePlayerFinishPlayVideoWithType(DVCoreSchemePlayerFeature& p, uint64_t t, int64_t i) override {
    add(p, "finish " + std::to_string(t) + " " + std::to_string(i));
  }
  void schemePlayerStartVideoClip(DVCoreSchemePlayerFeature&, const std::string&, const std::string&) override {}
  void schemePlayerAdConnectDelay(DVCoreSchemePlayerFeature&, int64_t) override {}
  void schemePlayerVideoConnectDelay(DVCoreSchemePlayerFeature&, int64_t) override {}
  void schemePlayerAdHttp302Delay(DVCoreSchemePlayerFeature&, int64_t) override {}
  void schemePlayerVideoHttp302Delay(DVCoreSchemePlayerFeature&, int64_t) override {}
  void schemePlayerHardwareDecodeForegroundSeekBegin(DVCoreSchemePlayerFeature&) override {}
  void schemePlayerFinishSwitchVideo(DVCoreSchemePlayerFeature&) override {}
  void schemePlayerFailedSwitchVideo(DVCoreSchemePlayerFeature&) override {}

 private:
  void add(DVCoreSchemePlayerFeature& p, std::string e) {
    senders.push_back(&p);
    events.push_back(std::move(e));
  }
};

// A missing url stays std::nullopt and is not turned into an empty string, so both cases can be
// built.
inline std::shared_ptr<DVCoreURLItem> segment(std::optional<std::string> url, double seconds,
                                              std::optional<std::string> m3u8 = std::nullopt,
                                              std::optional<std::string> listPath = std::nullopt) {
  auto s = DVCoreURLItem::create();
  s->setUrl(std::move(url));
  s->setSeconds(seconds);
  s->setM3u8URL(std::move(m3u8));
  s->setM3u8FilePath(std::move(listPath));
  return s;
}

}  // namespace avtest
