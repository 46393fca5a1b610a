// A public-player delegate that writes each call it receives as one line of text ("prepared",
// "stop 1006", "start 1 0", "time 1.5", "will 1 0"), and a play item of the application's kind with
// segment lists per quality, for tests that compare what the player reported.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "reported_reach.h"
#include "sdk/dv_core_player.h"

namespace playertest {

// Plain storage with no logic: each getter returns what its setter last stored, and only the
// segment lists per quality are looked up. Nothing here takes a lock, unlike the delegate below.
class TestPlayerItem : public DVCorePlayerItem {
 public:
  std::map<DVCorePlayerQuality, DVCoreURLItemList> qualities;

  // A quality missing from the map gives nullopt, while one mapped to an empty list gives that
  // empty list, so a test can set up either case. Using find() instead of operator[] keeps a query
  // from inserting an entry.
  std::optional<DVCoreURLItemList> videoURLsWithQuality(DVCorePlayerQuality quality) override {
    auto it = qualities.find(quality);
    if (it == qualities.end()) return std::nullopt;
    return it->second;
  }
  DVCoreURLItemList preAdURLs() const override { return pre_; }
  void setPreAdURLs(DVCoreURLItemList urls) override { pre_ = std::move(urls); }
  DVCoreURLItemList midAdURLs() const override { return mid_; }
  void setMidAdURLs(DVCoreURLItemList urls) override { mid_ = std::move(urls); }
  DVCoreURLItemList postAdURLs() const override { return post_; }
  void setPostAdURLs(DVCoreURLItemList urls) override { post_ = std::move(urls); }
  double startTime() const override { return start_; }
  void setStartTime(double s) override { start_ = s; }
  double head() const override { return head_; }
  void setHead(double s) override { head_ = s; }
  double tail() const override { return tail_; }
  void setTail(double s) override { tail_ = s; }
  // Returns a reference to the member, so a later setAudioUrl changes what a holder of it sees.
  const std::optional<std::string>& audioUrl() const override { return audio_; }
  void setAudioUrl(std::optional<std::string> url) override { audio_ = std::move(url); }

 private:
  DVCoreURLItemList pre_, mid_, post_;
  double start_ = 0, head_ = 0, tail_ = 0;
  std::optional<std::string> audio_;
};

inline std::shared_ptr<DVCoreURLItem> urlItem(const std::string& url, double seconds, int64_t id = 0) {
  auto u = DVCoreURLItem::create();
  u->setUrl(url);
  u->setSeconds(seconds);
  u->setItemid(id);
  return u;
}

// Every callback formats its arguments and appends them through add(), and the readers take the
// same mutex, so a test may poll from one thread while calls arrive on another.
class RecordingCorePlayerDelegate : public DVCorePlayerDelegate {
 public:
  // Returns a copy, so the caller can walk it unlocked while new calls are appended.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // How far the play had got when call `index` came (see reported_reach.h).
  ReportedReach reachBefore(size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The namespace is spelled out because this method's own name hides the free function. Both
    // vectors are read under one lock, so they have equal length.
    return playertest::reachBefore(calls_, at_, index);
  }
  // The extra numbers of each stop report, in order.
  std::vector<DVCoreExtraInfo> stopInfos() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopInfos_;
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.size();
  }
  // The predicate runs with mutex_ held, and std::mutex is not recursive, so it must not call back
  // into this object.
  bool any(const std::function<bool(const std::string&)>& pred) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& c : calls_)
      if (pred(c)) return true;
    return false;
  }
  bool hasPrefix(const std::string& prefix) {
    // Takes no lock itself because any() does. The match is textual and anchored at the start:
    // "stop" also matches "stop-ad 1 0 5", while "stop " with the space does not.
    return any([&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
  }
  int count(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    // Each comparison adds 0 or 1. A prefix can end inside a number, so "start 1" counts "start 10
    // 0" too.
    for (const auto& c : calls_) n += c.rfind(prefix, 0) == 0;
    return n;
  }
  // The positions reported so far.
  std::vector<double> times() {
    std::vector<double> out;
    // Skips the five characters of "time ", so "time 1.5" yields 1.5. Values carry the rounding of
    // num().
    for (const auto& c : calls())
      if (c.rfind("time ", 0) == 0) out.push_back(std::stod(c.substr(5)));
    return out;
  }
  std::string joined() {
    std::string all;
    for (const auto& c : calls()) all += c + "\n";
    return all;
  }

  void corePlayerPrepareDone(DVCorePlayer&) override { add("prepared"); }
  void corePlayerStopWithErrorCode(DVCorePlayer&, uint64_t code, const DVCoreExtraInfo& info) override {
    {
      // This inner scope releases the mutex before add() locks it again; holding it across that
      // call would lock it twice on one thread. Storing the info first means that whoever sees the
      // "stop" line also finds its entry in stopInfos().
      std::lock_guard<std::mutex> lock(mutex_);
      stopInfos_.push_back(info);
    }
    add("stop " + std::to_string(code));
  }
  void corePlayerStopAdWithType(DVCorePlayer&, uint64_t type, int64_t index, uint64_t code,
                                const DVCoreExtraInfo&) override {
    // The extra info is not kept here, so stopInfos() has no entries for ad stops.
    add("stop-ad " + std::to_string(type) + " " + std::to_string(index) + " " + std::to_string(code));
  }
  void corePlayerUpdateNetworkSpeed(DVCorePlayer&, int64_t speed) override { add("speed " + std::to_string(speed)); }
  void corePlayerUpdateVideoLoadedTime(DVCorePlayer&, double s) override { add("loaded " + num(s)); }
  void corePlayerUpdateVideoCurrentTime(DVCorePlayer&, double s) override { add("time " + num(s)); }
  void corePlayerUpdateAdCutdownTime(DVCorePlayer&, double s) override { add("cutdown " + num(s)); }
  void corePlayerBeginLoading(DVCorePlayer&, uint64_t type) override { add("loading " + std::to_string(type)); }
  void corePlayerEndLoading(DVCorePlayer&) override { add("loading-end"); }
  void corePlayerSeekDone(DVCorePlayer&) override { add("seek-done"); }
  // The flag is left out of the text, so both values record the same line.
  void corePlayerPassiveSeekBegin(DVCorePlayer&, bool) override { add("passive-seek"); }
  void corePlayerSeekEnd(DVCorePlayer&) override { add("seek-end"); }
  void corePlayerWillSwitchToQuality(DVCorePlayer&, uint64_t q, uint64_t t) override {
    add("will " + std::to_string(q) + " " + std::to_string(t));
  }
  void corePlayerDidSwitchToQuality(DVCorePlayer&, uint64_t q, uint64_t t) override {
    add("did " + std::to_string(q) + " " + std::to_string(t));
  }
  void corePlayerFailSwitchToQuality(DVCorePlayer&, uint64_t q, uint64_t t) override {
    add("fail " + std::to_string(q) + " " + std::to_string(t));
  }
  void corePlayerWillSwitchToScheme(DVCorePlayer&, uint64_t s) override { add("will-scheme " + std::to_string(s)); }
  void corePlayerDidSwitchToScheme(DVCorePlayer&, uint64_t s) override { add("did-scheme " + std::to_string(s)); }
  void corePlayerStartPlayVideoWithType(DVCorePlayer&, uint64_t type, int64_t index) override {
    add("start " + std::to_string(type) + " " + std::to_string(index));
  }
  void corePlayerFinishPlayVideoWithType(DVCorePlayer&, uint64_t type, int64_t index) override {
    add("finish " + std::to_string(type) + " " + std::to_string(index));
  }
  void corePlayerStartVideoClip(DVCorePlayer&, const std::string& clip, const std::string& index) override {
    add("clip " + clip + " " + index);
  }
  void corePlayerAdConnectDelay(DVCorePlayer&, int64_t ms) override { add("ad-connect " + std::to_string(ms)); }
  void corePlayerVideoConnectDelay(DVCorePlayer&, int64_t ms) override { add("video-connect " + std::to_string(ms)); }
  void corePlayerAdHttp302Delay(DVCorePlayer&, int64_t ms) override { add("ad-302 " + std::to_string(ms)); }
  void corePlayerVideoHttp302Delay(DVCorePlayer&, int64_t ms) override { add("video-302 " + std::to_string(ms)); }

 private:
  // Default stream formatting keeps six significant digits and drops trailing zeros: 1.0 becomes
  // "1", and 1234.567 becomes "1234.57". std::to_string would write "1.000000", and expected
  // strings would no longer match.
  static std::string num(double v) {
    std::ostringstream s;
    s << v;
    return s.str();
  }
  // Text and time are appended under one lock, so index i means the same call in both vectors.
  // Reading the clock inside the lock keeps at_ in non-decreasing order.
  void add(std::string s) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(s));
    at_.push_back(std::chrono::steady_clock::now());
  }
  // Guards calls_, at_ and stopInfos_.
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::chrono::steady_clock::time_point> at_;  // when each call came
  std::vector<DVCoreExtraInfo> stopInfos_;
};

}  // namespace playertest
