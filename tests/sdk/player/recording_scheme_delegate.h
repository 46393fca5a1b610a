// A scheme-player delegate that writes each call it receives as one line of text ("stop 1006
// [1110,404,0]", "start 1 0", "time 12.345"), for tests that compare what a player reported.
#pragma once

#include <condition_variable>
#include <chrono>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "reported_reach.h"
#include "sdk/dv_core_player_item.h"
#include "sdk/dv_core_scheme_player.h"
#include "sdk/dv_core_url_item.h"

namespace playertest {

// Builds player items from short segment lists and turns delegate calls into lines of text that a
// test can read while the player is still running. The schemePlayer overrides format their
// arguments and pass the line to add, which stores it with its arrival time. The readers take the
// same mutex as add, so reports may arrive on another thread than the test's. take moves a cursor
// and returns only what is new, while calls, any and reachBefore look at the whole history.
struct Segment {
  std::string url;
  double seconds;
  int64_t itemid = 0;
};

// An internal item of video segments (and pre-rolls).
inline std::shared_ptr<DVCorePlayerItemInternal> makeItem(const std::vector<Segment>& videos,
                                                          const std::vector<Segment>& preAds = {}) {
  // Both lists go through the same conversion and keep the order given; without pre-rolls the item
  // gets an empty list.
  auto list = [](const std::vector<Segment>& segs) {
    DVCoreSchemeURLItemList out;
    for (const auto& s : segs) {
      auto u = DVCoreURLItem::create();
      u->setUrl(s.url);
      u->setSeconds(s.seconds);
      u->setItemid(s.itemid);
      out.push_back(u);
    }
    return out;
  };
  auto item = DVCorePlayerItemInternal::create();
  item->setVideoURLs(list(videos));
  item->setPreAdURLs(list(preAds));
  return item;
}

class RecordingSchemeDelegate : public DVCoreSchemePlayerDelegate {
 public:
  // Every call so far, in order.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // How far the play had got when call `index` came (see reported_reach.h).
  ReportedReach reachBefore(size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The namespace is needed: inside the class the plain name finds this member, which hides the
    // free function.
    return playertest::reachBefore(calls_, at_, index);
  }
  // The calls since the last take, joined by ";".
  std::string take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    // The separator depends on whether out is still empty, so none leads. With taken_ 1 and the
    // calls "prepared", "start 1 0", "time 0.5" the result is "start 1 0;time 0.5"; with nothing
    // new it is "".
    for (size_t i = taken_; i < calls_.size(); ++i) out += (out.empty() ? "" : ";") + calls_[i];
    taken_ = calls_.size();
    return out;
  }
  // pred runs while mutex_ is held, and the mutex is not recursive, so pred must not call back
  // into this object.
  bool any(const std::function<bool(const std::string&)>& pred) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& c : calls_)
      if (pred(c)) return true;
    return false;
  }
  bool hasPrefix(const std::string& prefix) {
    // Searching backwards from position 0 can match only at the start. End a prefix with a space
    // to match a whole word: "stop 100 " does not match "stop 1006 [1110,404,0]".
    return any([&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
  }

  void schemePlayerPrepareDone(DVCoreSchemePlayerFeature&) override { add("prepared"); }
  void schemePlayerStopWithErrorCode(DVCoreSchemePlayerFeature&, uint64_t code,
                                     const DVCoreExtraInfo& info) override {
    std::string s = "stop " + std::to_string(code);
    // Without extra information the line ends after the code; an empty list still writes " []".
    if (info) {
      s += " [";
      for (size_t i = 0; i < info->size(); ++i) s += (i ? "," : "") + std::to_string((*info)[i]);
      s += "]";
    }
    add(s);
  }
  void schemePlayerUpdateNetworkSpeed(DVCoreSchemePlayerFeature&, int64_t speed) override {
    add("speed " + std::to_string(speed));
  }
  void schemePlayerUpdateVideoLoadedTime(DVCoreSchemePlayerFeature&, double s) override { add("loaded " + num(s)); }
  void schemePlayerUpdateVideoCurrentTime(DVCoreSchemePlayerFeature&, double s) override { add("time " + num(s)); }
  void schemePlayerUpdateAdCutdownTime(DVCoreSchemePlayerFeature&, double s) override { add("cutdown " + num(s)); }
  void schemePlayerBeginLoading(DVCoreSchemePlayerFeature&, uint64_t type) override {
    add("loading " + std::to_string(type));
  }
  // Shares its first letters with the loaded-time lines; the prefix "loaded " with its space picks
  // out those alone.
  void schemePlayerEndLoading(DVCoreSchemePlayerFeature&) override { add("loaded-end"); }
  void schemePlayerPrepareNextVideoDone(DVCoreSchemePlayerFeature&) override { add("next-prepared"); }
  void schemePlayerSeekDone(DVCoreSchemePlayerFeature&) override { add("seek-done"); }
  void schemePlayerStartPlayVideoWithType(DVCoreSchemePlayerFeature&, uint64_t type, int64_t index) override {
    add("start " + std::to_string(type) + " " + std::to_string(index));
  }
  void schemePlayerFinishPlayVideoWithType(DVCoreSchemePlayerFeature&, uint64_t type, int64_t index) override {
    add("finish " + std::to_string(type) + " " + std::to_string(index));
  }
  void schemePlayerStartVideoClip(DVCoreSchemePlayerFeature&, const std::string& clip, const std::string& index) override {
    add("clip " + clip + " " + index);
  }
  void schemePlayerAdConnectDelay(DVCoreSchemePlayerFeature&, int64_t ms) override { add("ad-connect " + std::to_string(ms)); }
  void schemePlayerVideoConnectDelay(DVCoreSchemePlayerFeature&, int64_t ms) override {
    add("video-connect " + std::to_string(ms));
  }
  void schemePlayerAdHttp302Delay(DVCoreSchemePlayerFeature&, int64_t ms) override { add("ad-302 " + std::to_string(ms)); }
  void schemePlayerVideoHttp302Delay(DVCoreSchemePlayerFeature&, int64_t ms) override {
    add("video-302 " + std::to_string(ms));
  }
  void schemePlayerHardwareDecodeForegroundSeekBegin(DVCoreSchemePlayerFeature&) override { add("hw-reseek"); }
  void schemePlayerFinishSwitchVideo(DVCoreSchemePlayerFeature&) override { add("switch-done"); }
  void schemePlayerFailedSwitchVideo(DVCoreSchemePlayerFeature&) override { add("switch-failed"); }

 private:
  // Default stream output keeps six significant digits and drops trailing zeros: 12.345 stays
  // "12.345", 5.0 becomes "5" and 1234.5678 becomes "1234.57".
  static std::string num(double v) {
    std::ostringstream s;
    s << v;
    return s.str();
  }
  void add(std::string s) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Line and time are added under one lock, so at_[i] belongs to calls_[i]. The clock is read
    // inside the lock too, which keeps the times in the order of the calls.
    calls_.push_back(std::move(s));
    at_.push_back(std::chrono::steady_clock::now());
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::chrono::steady_clock::time_point> at_;  // when each call came
  // Index of the first call not yet taken; calls_ only grows, so it cannot pass the end.
  size_t taken_ = 0;
};

}  // namespace playertest
