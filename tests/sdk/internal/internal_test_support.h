// A scheme player of the tests' own, driven by hand (the test fires its events), an AirPlay player
// double that answers a play as told, and a delegate of the internal player that writes each call
// as one line of text ("begin 2", "stop 1008", "start 5 0").
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sdk/dv_core_player_internal.h"
#include "sdk/dv_core_scheme_player.h"

namespace internaltest {

// Lines under a lock: written from the engine's thread in some tests.
class Journal {
 public:
  // The caller builds the line before the lock is taken, so the lock covers little more than the
  // append.
  void add(std::string line) {
    std::lock_guard lk(mutex_);
    lines_.push_back(std::move(line));
  }
  // Returns a copy made under the lock, so it can be compared while another thread goes on adding.
  // It does not move the mark that take() uses.
  std::vector<std::string> lines() const {
    std::lock_guard lk(mutex_);
    return lines_;
  }
  // The lines since the last take, joined by ";".
  std::string take() {
    std::lock_guard lk(mutex_);
    std::string out;
    // With lines a, b, c and taken_ at 1 this gives "b;c" and then moves taken_ to 3, so a second
    // call returns an empty string. Nothing is erased: lines() and size() still cover the whole
    // run.
    for (size_t i = taken_; i < lines_.size(); ++i) out += (out.empty() ? "" : ";") + lines_[i];
    taken_ = lines_.size();
    return out;
  }
  size_t size() const {
    std::lock_guard lk(mutex_);
    return lines_.size();
  }

 private:
  // Mutable because the const readers lines() and size() must lock it too.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  // Index of the first line not yet handed out by take(). It cannot pass the end of lines_, since
  // lines are only appended.
  size_t taken_ = 0;
};

// Records what the internal player asks of it; its events are fired by the test through `fire`.
class ScriptedSchemePlayer : public DVCoreSchemePlayerFeature {
 public:
  // Not every call leaves a line: addPostAdURLItems(), setRate() and setVolume(), for example, are
  // accepted silently.
  Journal asked;
  // showType, position and total are the answers of currentShowType(), currentTime() and
  // duration(). They have no lock, so change them only while no other thread can read them.
  uint64_t showType = 1;
  double position = 0;
  double total = 100;
  std::shared_ptr<DVCoreSchemePlayerView> playerView = std::make_shared<DVCoreSchemePlayerView>();
  // Set by stop() and not cleared by play(). AirPlayerDouble::isAirPlaying() reads it, so after a
  // stop the double stays "not playing" until the test resets this flag. Atomic, so it may be set
  // and read on different threads.
  std::atomic<bool> stopped{false};

  // Calls `event` with the player's delegate, as the player's own thread would.
  void fire(const std::function<void(DVCoreSchemePlayerDelegate&, DVCoreSchemePlayerFeature&)>& event) {
    std::shared_ptr<DVCoreSchemePlayerDelegate> d;
    {
      // The lock is held only to get a strong pointer. The event must run without it, because a
      // delegate that calls delegate() or setDelegate() on this player would lock the same
      // non-recursive mutex again and deadlock.
      std::lock_guard lk(mutex_);
      d = delegate_.lock();
    }
    // With no delegate set, or one already destroyed, the event is dropped silently. Otherwise d
    // keeps the delegate alive until the event returns.
    if (d) event(*d, *this);
  }

  void deinit() override { asked.add("deinit"); }
  void prepare() override { asked.add("prepare"); }
  void play() override { asked.add("play"); }
  void pause() override { asked.add("pause"); }
  bool pause2() override {
    asked.add("pause2");
    return true;
  }
  void stop() override {
    asked.add("stop");
    // Only the flag and the journal change; no stop is reported to the delegate. A test that needs
    // that report sends it through fire().
    stopped = true;
  }
  // The three state queries answer true at the same time and do not follow play(), pause() or
  // stop().
  bool isPlaying() override { return true; }
  bool isSeeking() override { return true; }
  bool isPausing() override { return true; }
  void pauseVideoRender() override { asked.add("pauseVideoRender"); }
  void continueVideoRender() override { asked.add("continueVideoRender"); }
  double duration() override { return total; }
  double currentTime() override { return position; }
  double loadedTime() override { return 7; }
  // The cast drops the fraction, so a seek to 12.9 is recorded as "seek 12".
  void seekToTime(double seconds) override { asked.add("seek " + std::to_string(static_cast<int>(seconds))); }
  void seekToTime(double seconds, std::function<void(bool)> handler) override {
    asked.add("seek-with-handler " + std::to_string(static_cast<int>(seconds)));
    // Answers inside the call and with true, without moving position. The check is needed because
    // calling an empty std::function throws.
    if (handler) handler(true);
  }
  void setEnableLoadData(bool on) override { asked.add(on ? "load-data on" : "load-data off"); }
  bool appResignActiveNotify(const platform::Notification&) override {
    asked.add("resign");
    return true;
  }
  bool appBecomeActiveNotify(const platform::Notification&) override {
    asked.add("become");
    return true;
  }
  void skipCurrentVideo() override { asked.add("skip"); }
  bool addPostAdURLItems(const DVCoreSchemeURLItemList&) override { return true; }
  bool addMidAdURLItems(const DVCoreSchemeURLItemList& items) override {
    asked.add("mid-ads " + std::to_string(items.size()));
    return true;
  }
  void playMidAdFromVideoPlayedTime(double, int64_t) override { asked.add("play-mid"); }
  int64_t currentReadSize() override { return 0; }
  void setHttpUserAgent(const std::string&) override {}
  std::shared_ptr<DVCoreSchemePlayerView> view() override { return playerView; }
  std::shared_ptr<DVCoreSchemePlayerDelegate> delegate() override {
    std::lock_guard lk(mutex_);
    return delegate_.lock();
  }
  void setDelegate(std::weak_ptr<DVCoreSchemePlayerDelegate> d) override {
    std::lock_guard lk(mutex_);
    delegate_ = std::move(d);
  }
  float rate() override { return 1; }
  void setRate(float) override {}
  float volume() override { return 1; }
  void setVolume(float) override {}
  bool spheer() override { return false; }
  std::shared_ptr<platform::ui::GestureRecognizer> gestureRecognizer() override { return nullptr; }
  bool spheerNormalized() override { return false; }
  bool lockScreen() override { return false; }
  bool needSightEnhance() override { return false; }
  bool needSightEnhanceStatus() override { return false; }
  bool yellowLine() override { return false; }
  bool localPlay() override { return false; }
  void setLocalPlay(bool) override {}
  bool backgroundAudioPlaying() override { return false; }
  void setBackgroundAudioPlaying(bool on) override { asked.add(on ? "bg-audio on" : "bg-audio off"); }
  uint64_t currentShowType() override { return showType; }

 private:
  std::mutex mutex_;
  // Held weakly, so the delegate lives only as long as its owner keeps it.
  std::weak_ptr<DVCoreSchemePlayerDelegate> delegate_;
};

// The AirPlay player double: answers a play with `accept`, records what it was asked.
class AirPlayerDouble : public DVCoreInternalAirPlayer {
 public:
  // The answer is fixed for the life of the double: each playWithUrlItem() gets the same one.
  explicit AirPlayerDouble(bool accept) : accept_(accept) {}
  // Handed out by player() and dereferenced by isAirPlaying(), so it must not be set to null.
  std::shared_ptr<ScriptedSchemePlayer> scheme = std::make_shared<ScriptedSchemePlayer>();
  Journal asked;
  bool playing = false;

  std::shared_ptr<DVCoreSchemePlayerFeature> player() override { return scheme; }
  void playWithUrlItem(const std::shared_ptr<DVCoreSchemeURLItem>& item, const std::optional<std::string>& device,
                       double start, double end, std::function<void(bool)> successBlock) override {
    // A null item and an item without a url both show as "nil", and the times lose their
    // fractions: 1.5 to 30 reads "from 1 to 30".
    asked.add("play " + (item && item->url() ? *item->url() : std::string("nil")) + " on " + device.value_or("nil") +
              " from " + std::to_string(static_cast<int>(start)) + " to " + std::to_string(static_cast<int>(end)));
    // Set before the block runs, so a block that asks isAirPlaying() already sees the outcome. A
    // refused play also clears the flag left by an earlier accepted one. The block runs inside
    // this call and must not be empty.
    playing = accept_;
    successBlock(accept_);
  }
  void playWithUrl(const std::optional<std::string>& url, const std::optional<std::string>& ip, int64_t port, double,
                   double) override {
    asked.add("play-url " + url.value_or("nil") + " " + ip.value_or("nil") + ":" + std::to_string(port));
    // accept_ plays no part here and there is no block to answer, so this kind of play counts as
    // accepted even on a refusing double.
    playing = true;
  }
  void sendAuthenticate(const std::string& password) override { asked.add("auth " + password); }
  // A receiver plays from an accepted play until it is told to stop.
  bool isAirPlaying() override { return playing && !scheme->stopped; }

 private:
  bool accept_;
};

// Writes each report as a line in calls, so a test can check their order as text. Lines for
// loaded, current and cutdown time carry no value, and the extra info of a stop is left out, so
// neither can be checked here.
class RecordingInternalDelegate : public DVCorePlayerInternalDelegate {
 public:
  Journal calls;
  // Optional hook that runs inside the stop callback, on the thread that reports the stop. It has
  // no lock, so set it before a stop can arrive.
  std::function<void(DVCorePlayerInternal&, uint64_t)> onStop;

  void corePlayerPrepareDone(DVCorePlayerInternal&) override { calls.add("prepared"); }
  void corePlayerStopWithErrorCode(DVCorePlayerInternal& p, uint64_t code,
                                   const DVCoreExtraInfo&) override {
    calls.add("stop " + std::to_string(code));
    // The stop line is already in the journal, so anything the hook causes to be reported is
    // listed after it.
    if (onStop) onStop(p, code);
  }
  void corePlayerUpdateNetworkSpeed(DVCorePlayerInternal&, int64_t s) override { calls.add("speed " + std::to_string(s)); }
  void corePlayerUpdateVideoLoadedTime(DVCorePlayerInternal&, double) override { calls.add("loaded"); }
  void corePlayerUpdateVideoCurrentTime(DVCorePlayerInternal&, double) override { calls.add("time"); }
  void corePlayerUpdateAdCutdownTime(DVCorePlayerInternal&, double) override { calls.add("cutdown"); }
  void corePlayerBeginLoading(DVCorePlayerInternal&, uint64_t t) override { calls.add("begin " + std::to_string(t)); }
  void corePlayerEndLoading(DVCorePlayerInternal&) override { calls.add("end"); }
  void corePlayerSeekDone(DVCorePlayerInternal&) override { calls.add("seek-done"); }
  void corePlayerHardwareDecodeForegroundSeekBegin(DVCorePlayerInternal&) override { calls.add("hw-seek"); }
  void corePlayerStartPlayVideoWithType(DVCorePlayerInternal&, uint64_t t, int64_t i) override {
    calls.add("start " + std::to_string(t) + " " + std::to_string(i));
  }
  void corePlayerFinishPlayVideoWithType(DVCorePlayerInternal&, uint64_t t, int64_t i) override {
    calls.add("finish " + std::to_string(t) + " " + std::to_string(i));
  }
  void corePlayerFinishSwitchVideo(DVCorePlayerInternal&) override { calls.add("switched"); }
  void corePlayerFailedSwitchVideo(DVCorePlayerInternal&) override { calls.add("switch-failed"); }
  void corePlayerStartVideoClip(DVCorePlayerInternal&, const std::string& c, const std::string& i) override {
    calls.add("clip " + c + " " + i);
  }
  void corePlayerAdConnectDelay(DVCorePlayerInternal&, int64_t ms) override { calls.add("ad-connect " + std::to_string(ms)); }
  void corePlayerVideoConnectDelay(DVCorePlayerInternal&, int64_t ms) override {
    calls.add("video-connect " + std::to_string(ms));
  }
  void corePlayerAdHttp302Delay(DVCorePlayerInternal&, int64_t ms) override { calls.add("ad-302 " + std::to_string(ms)); }
  void corePlayerVideoHttp302Delay(DVCorePlayerInternal&, int64_t ms) override {
    calls.add("video-302 " + std::to_string(ms));
  }
  bool corePlayerAirPlayDeviceUpdate(DVCorePlayerInternal&) override { return note("air-device"); }
  bool corePlayerAirPlayPausePlay(DVCorePlayerInternal&) override { return note("air-pause"); }
  bool corePlayerAirPlayContinuePlay(DVCorePlayerInternal&) override { return note("air-continue"); }
  bool corePlayerAirPlayPreparePlay(DVCorePlayerInternal&) override { return note("air-prepare"); }
  bool corePlayerAirPlayStartPlay(DVCorePlayerInternal&) override { return note("air-start"); }
  bool corePlayerAirPlayEndPlay(DVCorePlayerInternal&) override { return note("air-end"); }

 private:
  // Lets the AirPlay callbacks record and answer in one expression. The answer is a fixed true, so
  // a test that needs false must override the callback.
  bool note(const char* s) {
    calls.add(s);
    return true;
  }
};

}  // namespace internaltest
