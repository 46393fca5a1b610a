// The internal player's rules, driven through a scheme player of the tests' own whose events the
// test fires: the prepared gate, loading reported once, the application going to the background,
// standard advertisements, the loading state around pre-rolls and stop codes, and the AirPlay
// hand-over with a receiver double that accepts or refuses.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ffmpeg_additions/shared_state.h"
#include "internal_test_support.h"
#include "platform/device.h"
#include "sdk/dv_core_player_internal.h"
#include "sdk/player/recording_scheme_delegate.h"

namespace {

using internaltest::AirPlayerDouble;
using internaltest::RecordingInternalDelegate;
using internaltest::ScriptedSchemePlayer;
using Feature = DVCoreSchemePlayerFeature;
using Delegate = DVCoreSchemePlayerDelegate;

// An internal player over a scripted scheme player, with a recording delegate.
struct Scripted {
  // Both doubles are built before the constructor's body runs, which needs them to make the player
  // and set its delegate.
  std::shared_ptr<ScriptedSchemePlayer> scheme = std::make_shared<ScriptedSchemePlayer>();
  std::shared_ptr<RecordingInternalDelegate> rec = std::make_shared<RecordingInternalDelegate>();
  std::shared_ptr<DVCorePlayerInternal> player;

  // The scripted player is used whatever the number, so the number affects only the internal
  // player's own rules, such as the one for the background.
  explicit Scripted(uint64_t schemeNumber = DVCorePlayerSchemeHardwareDecoding) {
    player = DVCorePlayerInternal::createWithSchemePlayer(
        playertest::makeItem({{"http://127.0.0.1:9/v.mp4", 100}}), scheme, schemeNumber);
    player->setDelegate(rec);
  }
  // Runs even when an ASSERT leaves the test early. Some tests call deinit themselves, so it must
  // bear being called again.
  ~Scripted() { player->deinit(); }
  // Opens the prepared gate, then empties both recorders so that a test sees only what it causes
  // itself.
  void prepared() {
    scheme->fire([](Delegate& d, Feature& p) { d.schemePlayerPrepareDone(p); });
    rec->calls.take();
    scheme->asked.take();
  }
  void begin(uint64_t type = 1) { scheme->fire([type](Delegate& d, Feature& p) { d.schemePlayerBeginLoading(p, type); }); }
  void end() { scheme->fire([](Delegate& d, Feature& p) { d.schemePlayerEndLoading(p); }); }
  void start(uint64_t type, int64_t i) {
    scheme->fire([=](Delegate& d, Feature& p) { d.schemePlayerStartPlayVideoWithType(p, type, i); });
  }
  void finish(uint64_t type, int64_t i) {
    scheme->fire([=](Delegate& d, Feature& p) { d.schemePlayerFinishPlayVideoWithType(p, type, i); });
  }
  void stop(uint64_t code) {
    scheme->fire([code](Delegate& d, Feature& p) { d.schemePlayerStopWithErrorCode(p, code, std::nullopt); });
  }
};

// Installs the AirPlay double for one test.
struct AirPlayDoubleInstalled {
  std::shared_ptr<AirPlayerDouble> air;
  explicit AirPlayDoubleInstalled(bool accept) : air(std::make_shared<AirPlayerDouble>(accept)) {
    // The factory hands out this same double each time, so a test can inspect the receiver that
    // the player really uses. Declare this before the player: it is then in place from the start
    // and removed last.
    DVCorePlayerInternal::setAirPlayerFactory([a = air] { return a; });
  }
  // Null brings back the production AirPlay player, which a later test depends on.
  ~AirPlayDoubleInstalled() { DVCorePlayerInternal::setAirPlayerFactory(nullptr); }
};

// Plays one device class for one test.
struct DeviceIdiom {
  // The device facts are shared by the whole process. Only the idiom is changed in the copy, and
  // the destructor resets them so that the next test is not affected.
  explicit DeviceIdiom(bool tablet) {
    platform::DeviceFacts f = platform::device_facts();
    f.phone_idiom = !tablet;
    platform::set_device_facts(f);
  }
  ~DeviceIdiom() { platform::reset_device_facts(); }
};

TEST(PlayerInternalSequences, PlayWhileLoadingWaitsForTheEndOfLoadingUnlessPausedInBetween) {
  struct Case {
    bool pauseInBetween;
    const char* askedAtEnd;
  };
  // A play during loading is remembered and carried out when loading ends. A pause after it wins,
  // and the scheme player is then asked to pause instead.
  for (const Case c : {Case{false, "play"}, Case{true, "pause"}}) {
    Scripted s;
    s.prepared();
    s.begin();
    // The beginning of loading pauses the scheme player without the user having asked for it.
    EXPECT_EQ(s.scheme->asked.take(), "pause");
    s.player->play();
    EXPECT_EQ(s.scheme->asked.take(), "") << "play during loading must leave the scheme player paused";
    if (c.pauseInBetween) {
      s.player->pause();
      // What the pause asked is thrown away, so the next check covers the end of loading alone.
      s.scheme->asked.take();
    }
    s.end();
    EXPECT_EQ(s.scheme->asked.take(), c.askedAtEnd) << c.pauseInBetween;
    EXPECT_EQ(s.rec->calls.take(), "begin 1;end") << c.pauseInBetween;
  }
}

TEST(PlayerInternalSequences, LoadingIsReportedOnceAndAnEndWithoutABeginIsDropped) {
  Scripted s;
  s.prepared();
  // No loading is open yet, so this end has nothing to close and the delegate must not hear it.
  s.end();
  EXPECT_EQ(s.rec->calls.take(), "");
  s.begin();
  // The second begin has another type but is dropped while the first is open, so the delegate
  // hears "begin 1" and no "begin 2".
  s.begin(2);
  EXPECT_EQ(s.rec->calls.take(), "begin 1");
  s.end();
  s.end();
  EXPECT_EQ(s.rec->calls.take(), "end");
  EXPECT_EQ(s.player->playstate() & DVCorePlayerInternal::kLoading, 0u);
}

TEST(PlayerInternalSequences, BeforePreparationSeeksAreDroppedAndTheHandlerHearsNoAtOnce) {
  Scripted s;
  std::vector<bool> answers;
  // The handler is answered inside the call, so a caller waiting for it is not left hanging by a
  // player that is not ready.
  s.player->seekToTime(5, [&](bool ok) { answers.push_back(ok); });
  EXPECT_EQ(answers, std::vector<bool>{false});
  s.player->seekToTime(5);
  s.player->setEnableLoadData(false);
  s.player->play();
  s.player->pause();
  // Not one of the five requests may reach the scheme player before it is prepared.
  EXPECT_EQ(s.scheme->asked.take(), "");
  s.prepared();
  s.player->seekToTime(6, [&](bool ok) { answers.push_back(ok); });
  s.player->seekToTime(7);
  s.player->setEnableLoadData(true);
  // The pause before preparation is remembered: play clears it and plays.
  s.player->play();
  // The seeks to 5 from before the preparation are lost and not replayed: the list starts with 6.
  // The handler for 6 comes back with true, after the earlier false.
  EXPECT_EQ(s.scheme->asked.take(), "seek-with-handler 6;seek 7;load-data on;play");
  EXPECT_EQ(answers, (std::vector<bool>{false, true}));
}

TEST(PlayerInternalSequences, TheBackgroundPausesExceptOnATabletWithSchemeThreeOrDuringAirPlay) {
  struct Case {
    uint64_t scheme;
    bool tablet;
    bool airplay;
    const char* atResign;  // what the local scheme player is asked
    const char* atBecome;
  };
  // Only the tablet with scheme 3 keeps its local player running in the background, yet it too
  // gets a play on the way back. During AirPlay the local player is neither paused nor played, as
  // the receiver has the picture.
  const Case cases[] = {
      {1, false, false, "pause;resign", "play;become"},
      {1, true, false, "pause;resign", "play;become"},
      {3, false, false, "pause;resign", "play;become"},
      {3, true, false, "resign", "play;become"},
      {1, false, true, "resign", "become"},
  };
  // The same note goes to both methods, so the difference in the results comes from the method
  // called and not from the name inside the note.
  const platform::Notification note{"UIApplicationWillResignActiveNotification", nullptr, {}};
  for (const auto& c : cases) {
    const std::string label = "scheme " + std::to_string(c.scheme) + (c.tablet ? " tablet" : " phone") +
                              (c.airplay ? " airplay" : "");
    // The device class and the AirPlay double are in place before the player is made, and they
    // outlive it.
    DeviceIdiom idiom(c.tablet);
    AirPlayDoubleInstalled airDouble(true);
    Scripted s(c.scheme);
    s.prepared();
    if (c.airplay) {
      s.player->startAirPlayOnDevice("TV", 10, nullptr);
      // The hand-over has just paused the local player; that request is dropped here so that it is
      // not taken for the background's pause.
      s.scheme->asked.take();
    }
    s.player->appResignActiveNotify(note);
    EXPECT_EQ(s.scheme->asked.take(), c.atResign) << label;
    EXPECT_EQ(airDouble.air->scheme->asked.take(), "") << label;
    EXPECT_NE(s.player->playstate() & DVCorePlayerInternal::kBackgroundMode, 0u) << label;
    // Playing is refused in the background (except to the receiver).
    s.player->play();
    EXPECT_EQ(s.scheme->asked.take(), "") << label;
    EXPECT_EQ(airDouble.air->scheme->asked.take(), c.airplay ? "play" : "") << label;
    s.player->appBecomeActiveNotify(note);
    // The play refused in the background is not queued, so a single play is asked on the return.
    EXPECT_EQ(s.scheme->asked.take(), c.atBecome) << label;
    EXPECT_EQ(s.player->playstate() & DVCorePlayerInternal::kBackgroundMode, 0u) << label;
  }
}

TEST(PlayerInternalSequences, BecomingActivePlaysOnlyWhenNeitherPausedNorLoading) {
  const platform::Notification note{"UIApplicationDidBecomeActiveNotification", nullptr, {}};
  struct Case {
    const char* name;
    std::function<void(Scripted&)> before;
    const char* atBecome;
  };
  // Resuming would override the user's pause in the second row and start playing in the middle of
  // loading in the third. The first row shows the play that the other two leave out.
  const Case cases[] = {
      {"plain", [](Scripted&) {}, "play;become"},
      {"paused", [](Scripted& s) { s.player->pause(); }, "become"},
      {"loading", [](Scripted& s) { s.begin(); }, "become"},
  };
  for (const auto& c : cases) {
    DeviceIdiom idiom(false);
    Scripted s;
    s.prepared();
    // The state is set before the application goes to the background, because it has to survive
    // until the return.
    c.before(s);
    s.player->appResignActiveNotify(note);
    s.scheme->asked.take();
    s.player->appBecomeActiveNotify(note);
    EXPECT_EQ(s.scheme->asked.take(), c.atBecome) << c.name;
  }
}

TEST(PlayerInternalSequences, AStandardAdvertisementIsReportedAsFiveAndALaterMidRollAsThree) {
  Scripted s;
  s.prepared();
  auto ad = DVCoreURLItem::create();
  ad->setUrl("http://127.0.0.1:9/ad.mp4");
  EXPECT_TRUE(s.player->addStandarAdURLItems({ad}));
  s.player->playStandardAdVideoPlayedTime(10, 12);
  // Standard advertisements travel by the same way as mid-rolls: a list of one, then the request
  // to play it. A flag in the internal player tells the two apart.
  EXPECT_EQ(s.scheme->asked.take(), "mid-ads 1;play-mid");
  // A loading state stays open across the start of a standard advertisement.
  s.begin();
  // The scheme player reports type 3 here, and the delegate hears 5. No "end" comes before the
  // start, although loading is open.
  s.start(DVCoreShowTypeMidAd, 0);
  s.finish(DVCoreShowTypeMidAd, 0);
  EXPECT_EQ(s.rec->calls.take(), "begin 1;start 5 0;finish 5 0");
  s.end();
  s.rec->calls.take();
  // A new mid-roll list clears the flag, so the same events are reported as 3 again.
  EXPECT_TRUE(s.player->addMidAdURLItems({ad}));
  s.start(DVCoreShowTypeMidAd, 1);
  s.finish(DVCoreShowTypeMidAd, 1);
  EXPECT_EQ(s.rec->calls.take(), "start 3 1;finish 3 1");
  // The flag is cleared by the standard advertisement's end, not only by a new mid-roll list.
  EXPECT_TRUE(s.player->addStandarAdURLItems({ad}));
  // The first finish still counts as the standard advertisement and clears the flag, so the second
  // one is an ordinary mid-roll. The indexes 2 and 3 pass through unchanged.
  s.finish(DVCoreShowTypeMidAd, 2);
  s.finish(DVCoreShowTypeMidAd, 3);
  EXPECT_EQ(s.rec->calls.take(), "finish 5 2;finish 3 3");
}

TEST(PlayerInternalSequences, ANetworkStopDuringThePreRollOpensLoadingOnlyThere) {
  struct Case {
    uint64_t showType;
    uint64_t code;
    bool nextReady;
    bool deinitOnStop;
    const char* want;
  };
  // Loading opens for 1002, 1008 and 1009, only during show type 2 and only while the next video
  // is not ready. 1001 and 1010 check both edges of that set. The stop is reported first and the
  // loading after it.
  const Case cases[] = {
      {2, 1008, false, false, "stop 1008;begin 2"},
      {2, 1002, false, false, "stop 1002;begin 2"},
      {2, 1009, false, false, "stop 1009;begin 2"},
      {1, 1008, false, false, "stop 1008"},
      {3, 1008, false, false, "stop 1008"},
      {2, 1008, true, false, "stop 1008"},
      {2, 1001, false, false, "stop 1001"},
      {2, 1010, false, false, "stop 1010"},
      {2, 100, false, false, "stop 100"},
      {2, 2201, false, false, "stop 2201"},
      // The public player ends the playback on the report: nothing is opened afterwards.
      {2, 1008, false, true, "stop 1008"},
  };
  for (const auto& c : cases) {
    Scripted s;
    s.prepared();
    s.scheme->showType = c.showType;
    if (c.nextReady) s.scheme->fire([](Delegate& d, Feature& p) { d.schemePlayerPrepareNextVideoDone(p); });
    // The delegate shuts the player down from inside the stop report. The internal player
    // therefore has to look at its state again after the call instead of going on with the
    // loading.
    if (c.deinitOnStop) s.rec->onStop = [](DVCorePlayerInternal& p, uint64_t) { p.deinit(); };
    s.stop(c.code);
    const std::string label = std::to_string(c.showType) + "/" + std::to_string(c.code);
    EXPECT_EQ(s.rec->calls.take(), c.want) << label;
    const bool loading = (s.player->playstate() & DVCorePlayerInternal::kLoading) != 0;
    // The loading bit has to agree with what the delegate was told: it is set exactly in the rows
    // that expect a "begin".
    EXPECT_EQ(loading, std::string(c.want).find("begin") != std::string::npos) << label;
  }
}

TEST(PlayerInternalSequences, APreRollEndingBeforeTheVideoIsReadyShowsLoadingUntilTheVideoStarts) {
  for (bool nextReady : {false, true}) {
    Scripted s;
    s.prepared();
    s.scheme->showType = DVCoreShowTypePreAd;
    s.start(DVCoreShowTypePreAd, 0);
    if (nextReady) s.scheme->fire([](Delegate& d, Feature& p) { d.schemePlayerPrepareNextVideoDone(p); });
    // With the next video ready, nothing comes between the two. Otherwise this finish opens
    // loading of type 2 so that the viewer sees a wait.
    s.finish(DVCoreShowTypePreAd, 0);
    // The start of the video closes the open loading first, so the delegate hears "end" before
    // "start 1 0".
    s.start(DVCoreShowTypeVideo, 0);
    EXPECT_EQ(s.rec->calls.take(), nextReady ? "start 2 0;finish 2 0;start 1 0"
                                             : "start 2 0;finish 2 0;begin 2;end;start 1 0")
        << nextReady;
  }
}

TEST(PlayerInternalSequences, EveryOtherEventPassesOnUnchanged) {
  Scripted s;
  // The events are fired without a preparation first: the prepared gate holds back requests going
  // down, not events coming up.
  s.scheme->fire([](Delegate& d, Feature& p) {
    d.schemePlayerUpdateNetworkSpeed(p, 42);
    d.schemePlayerUpdateVideoLoadedTime(p, 1);
    d.schemePlayerUpdateVideoCurrentTime(p, 1);
    d.schemePlayerUpdateAdCutdownTime(p, 1);
    d.schemePlayerSeekDone(p);
    d.schemePlayerStartVideoClip(p, "127.0.0.1", "3");
    d.schemePlayerAdConnectDelay(p, 1);
    d.schemePlayerVideoConnectDelay(p, 2);
    d.schemePlayerAdHttp302Delay(p, 3);
    d.schemePlayerVideoHttp302Delay(p, 4);
    d.schemePlayerHardwareDecodeForegroundSeekBegin(p);
    d.schemePlayerFinishSwitchVideo(p);
    d.schemePlayerFailedSwitchVideo(p);
    // This event carries an answer, which has to travel back through the internal player to
    // whoever raised it.
    EXPECT_TRUE(d.schemeWirelessPlayerPreparePlay(p));
    d.schemeWirelessPlayerStartPlay(p);
    d.schemeWirelessPlayerEndPlay(p);
    d.schemeWirelessPlayerDeviceUpdate(p);
    d.schemeWirelessPlayerPausePlay(p);
    d.schemeWirelessPlayerContinuePlay(p);
    d.schemePlayerPrepareDone(p);
  });
  EXPECT_EQ(s.rec->calls.take(),
            "speed 42;loaded;time;cutdown;seek-done;clip 127.0.0.1 3;ad-connect 1;video-connect 2;ad-302 3;"
            "video-302 4;hw-seek;switched;switch-failed;air-prepare;air-start;air-end;air-device;air-pause;"
            "air-continue;prepared");
  // After deinit nothing reaches the delegate.
  s.player->deinit();
  // Repeated on purpose, and the fixture's destructor calls it once more.
  s.player->deinit();
  s.begin();
  s.stop(1008);
  s.scheme->fire([](Delegate& d, Feature& p) { d.schemePlayerPrepareDone(p); });
  EXPECT_EQ(s.rec->calls.take(), "");
}

TEST(PlayerInternalSequences, AirPlayHandOverAcceptedOrRefused) {
  struct Case {
    bool accept;
    // A start above 0 is used as given. With 0 or a negative number the receiver starts where the
    // local player is.
    double start;
    const char* asked;
  };
  const Case cases[] = {
      {true, 0, "play http://127.0.0.1:9/v.mp4 on Living Room from 12 to 100"},
      {true, 30, "play http://127.0.0.1:9/v.mp4 on Living Room from 30 to 100"},
      {false, -1, "play http://127.0.0.1:9/v.mp4 on Living Room from 12 to 100"},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(c.accept ? "accept" : "refuse") + " from " + std::to_string(c.start);
    AirPlayDoubleInstalled airDouble(c.accept);
    Scripted s;
    s.prepared();
    // The local position of 12.5 reaches the receiver as 12 in the rows with start 0 and -1; the
    // row with 30 ignores it.
    s.scheme->position = 12.5;
    // The whole state word is kept, so the checks below show that accepting adds the one AirPlay
    // bit and that refusing changes nothing.
    const uint32_t before = s.player->playstate();
    std::vector<bool> outcome;
    s.player->startAirPlayOnDevice("Living Room", c.start, [&](bool ok) { outcome.push_back(ok); });
    EXPECT_EQ(airDouble.air->asked.take(), c.asked) << label;
    EXPECT_EQ(outcome, std::vector<bool>{c.accept}) << label;
    if (c.accept) {
      EXPECT_EQ(s.player->playstate(), before | DVCorePlayerInternal::kAirplaying) << label;
      EXPECT_EQ(s.player->currentPlayer(), airDouble.air->scheme) << label;
      // The local player is paused only once the receiver has accepted; after a refusal it is
      // asked nothing and plays on.
      EXPECT_EQ(s.scheme->asked.take(), "pause") << label;
      EXPECT_TRUE(s.player->isAirPlaying()) << label;
      EXPECT_EQ(s.player->view()->schemePlayerView(), airDouble.air->scheme->playerView) << label;
      // Back home: the local player seeks to the receiver's position and plays on.
      airDouble.air->scheme->position = 47;
      s.player->stopAirplay(true);
      EXPECT_EQ(s.player->currentPlayer(), s.scheme) << label;
      EXPECT_EQ(airDouble.air->scheme->asked.take(), "stop") << label;
      // The seek comes before the play, so the local player doesn't go on from its old place
      // first.
      EXPECT_EQ(s.scheme->asked.take(), "seek 47;play") << label;
      EXPECT_EQ(s.rec->calls.take(), "air-end") << label;
      EXPECT_EQ(s.player->view()->schemePlayerView(), s.scheme->playerView) << label;
    } else {
      EXPECT_EQ(s.player->playstate(), before) << label;
      EXPECT_EQ(s.player->currentPlayer(), s.scheme) << label;
      EXPECT_EQ(s.scheme->asked.take(), "") << label;
      EXPECT_FALSE(s.player->isAirPlaying()) << label;
      EXPECT_EQ(s.player->view()->schemePlayerView(), s.scheme->playerView) << label;
    }
    EXPECT_EQ(s.player->playstate() & DVCorePlayerInternal::kAirplaying, 0u) << label;
    // The receiver still gets the authentication after a stop or a refusal, so the internal player
    // keeps hold of it in both cases.
    s.player->sendAuthenticate("secret");
    EXPECT_EQ(airDouble.air->asked.take(), "auth secret") << label;
  }
}

TEST(PlayerInternalSequences, StoppingAirPlayWithoutReturningReportsAStopWith100) {
  AirPlayDoubleInstalled airDouble(true);
  Scripted s;
  s.prepared();
  s.player->startAirPlayOnDevice("TV", 5, nullptr);
  s.scheme->asked.take();
  // False means that playback does not come home: the delegate hears a stop instead of "air-end",
  // and the local player gets neither a seek nor a play.
  s.player->stopAirplay(false);
  EXPECT_EQ(s.rec->calls.take(), "stop 100");
  EXPECT_EQ(s.scheme->asked.take(), "");

  // Straight from an address, with no local player to return to (a receiver of its own).
  AirPlayDoubleInstalled directDouble(true);
  // Made without an item, this player has no scheme player and no view, yet it can still send an
  // address to a receiver.
  auto direct = DVCorePlayerInternal::create();
  auto rec = std::make_shared<RecordingInternalDelegate>();
  direct->setDelegate(rec);
  EXPECT_EQ(direct->view(), nullptr);
  direct->startAirplayWithUrl("http://127.0.0.1:9/v.m3u8", "127.0.0.1", 7000, 0, 60);
  EXPECT_NE(direct->playstate() & DVCorePlayerInternal::kAirplaying, 0u);
  EXPECT_TRUE(direct->isAirPlaying());
  // True asks for a return to the local player, but there is none here, so it ends with a stop
  // just as false would.
  direct->stopAirplay(true);
  EXPECT_EQ(rec->calls.take(), "stop 100");
  EXPECT_FALSE(direct->isAirPlaying());
  direct->deinit();
}

TEST(PlayerInternalSequences, WithoutAReceiverTheProductionAirPlayerRefuses) {
  // No double is installed, so this runs against the production AirPlay player.
  Scripted s;
  s.prepared();
  std::vector<bool> outcome;
  s.player->startAirPlayOnDevice("Nowhere", 0, [&](bool ok) { outcome.push_back(ok); });
  // The refusal is answered within the call, exactly once, and the local player stays the current
  // one.
  EXPECT_EQ(outcome, std::vector<bool>{false});
  EXPECT_EQ(s.player->currentPlayer(), s.scheme);
  EXPECT_FALSE(s.player->isAirPlaying());
}

TEST(PlayerInternalSequences, TheUserAgentAndTheAdvertisementCacheRefuseUnsafeText) {
  Scripted s;
  // A known agent is set directly first, so a refused text shows as this value staying in place.
  ff_http_set_user_agent("zizezer-test/1");
  // An empty text, a line break, a tab and the DEL character (0x7f). The line break matters most:
  // the agent goes into an HTTP header, and whatever followed the break would be read as a header
  // of its own.
  for (const char* bad : {"", "a\r\nX-Injected: 1", "tab\there", "nul\x7f"}) {
    s.player->setCorePlayerInternalHttpUserAgent(std::string(bad));
    EXPECT_EQ(ff_http_get_user_agent(), "zizezer-test/1") << bad;
  }
  s.player->setCorePlayerInternalHttpUserAgent(std::nullopt);
  EXPECT_EQ(ff_http_get_user_agent(), "zizezer-test/1");
  // Spaces, slashes and brackets are ordinary in an agent and have to be accepted.
  s.player->setCorePlayerInternalHttpUserAgent(std::string("zizezer-player/2 (Linux)"));
  EXPECT_EQ(ff_http_get_user_agent(), "zizezer-player/2 (Linux)");

  struct Case {
    std::optional<std::string> id, path;
  };
  // Each row pairs one unacceptable value with an ordinary one: missing or empty text, an id with
  // path parts or a line break, a path with a line break, and an id of 300 characters. The id has
  // to be a bare name, so "a/b", ".." and "." are turned away.
  const Case refused[] = {
      {std::nullopt, "/tmp/x"}, {"abc", std::nullopt}, {"", "/tmp/x"}, {"abc", ""},
      {"../etc", "/tmp/x"},     {"a/b", "/tmp/x"},     {"..", "/tmp/x"}, {".", "/tmp/x"},
      {"a\nb", "/tmp/x"},       {"abc", "/tmp/x\n"},   {std::string(300, 'a'), "/tmp/x"},
  };
  for (const auto& c : refused) {
    // value_or only serves the failure message, where a missing value is printed as nil; the call
    // itself gets the empty optional.
    EXPECT_FALSE(s.player->cacheVideoAdWithFileID(c.id, c.path)) << c.id.value_or("nil") << " " << c.path.value_or("nil");
  }
  // A bare key that the cache does not hold.
  EXPECT_FALSE(s.player->cacheVideoAdWithFileID("0123456789abcdef", "/nonexistent-dir/ad.mp4"));
}

}  // namespace
