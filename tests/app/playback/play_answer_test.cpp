// The play answer from tap to screen: a long answer is decoded away from the main thread and keeps
// only what the app reads of it, and an answer that cannot be read opens a screen that says so.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "../main_thread_meter.h"
#include "app/services/base64.h"
#include "app/utils/hud_actions.h"
#include "app/playback/vr_play_item.h"
#include "platform/gl_layer.h"
#include "platform/log.h"
#include "platform/thread.h"
#include "playback_screen_fixture.h"

namespace playbacktest {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kSlower = 4;
constexpr size_t kLongAnswerBytes = (7'400'000 / 4) * 3 / 4;  // plain text; its Base64 is a quarter of 7.4 MB
#else
constexpr double kSlower = 1;
constexpr size_t kLongAnswerBytes = 7'400'000 * 3 / 4;  // plain text; its Base64 makes a 7.4 MB answer
#endif

loopback::Fault playAnswer(std::string plain) {
  loopback::Fault f;
  f.playAnswer = std::move(plain);
  return f;
}

class PlayAnswerTest : public PlaybackScreenTest {
 protected:
  // Asks for `vid`'s play answer as a list does and pushes the screen it opens; false when the
  // request failed.
  bool tapToScreen(const std::string& vid, std::shared_ptr<VideoPlayViewController>* screen) {
    bool done = false, ok = false;
    appplayback::requestVideoInfo(
        vid,
        [&](std::optional<Json>&& info, const std::string& id) {
          *screen = VideoPlayViewController::create(std::move(info), id, host_);
          nav_->pushViewController(*screen, true);
          done = ok = true;
        },
        [&](const appservices::HttpError&) { done = true; });
    return until([&] { return done; }, 120) && ok;
  }

  void closeScreen() {
    nav_->popToRootViewController(false);
    driver_->settle();
  }
};

// The catalogue's own answer for `vid` (through the backend's play face) with `change` made to it.
std::string answerWith(const Json& base, const std::function<void(Json&)>& change) {
  Json a = base;
  change(a);
  return a.dump();
}

// A long answer's bulk: `entry` repeated until it is a long answer's size.
Json longArrayOf(const Json& entry) {
  Json bulk = Json::array();
  bulk.get_ref<Json::array_t&>().assign(kLongAnswerBytes / 8, entry);
  return bulk;
}

// The answer's first segment repeated until the answer is a long one: tens of thousands of segments.
void manySegments(Json& a) {
  Json list = Json::array();
  const Json first = a["results"]["hd2"][0];
  const size_t n = kLongAnswerBytes / (first.dump().size() + 1);
  for (size_t i = 0; i < n; ++i) {
    Json seg = first;
    seg["id"] = i;
    list.push_back(std::move(seg));
  }
  a["results"]["hd2"] = std::move(list);
}

}  // namespace

// The meter the long-answer cases are judged by reads one piece of the main thread's work at a
// time. It used to end a stretch only when a marker from another thread got to run on the main
// thread, so work queued together (as on a loaded machine, where that thread waits for a core)
// read as one stretch: their sum. Twenty pieces of 10 ms queued at once read as 10 ms, not 200.
TEST(MainHoldMeter, WorkQueuedTogetherReadsAsItsLongestPieceNotItsSum) {
  constexpr int kPieces = 20;
  constexpr double kPiece = 0.010;
  apptest::MainHoldMeter hold;
  for (int i = 0; i < kPieces; ++i)
    platform::main_post([] {
      const double end = apptest::threadCpuSeconds() + kPiece;
      while (apptest::threadCpuSeconds() < end) {
      }
    });
  EXPECT_EQ(platform::drain_main_queue(), kPieces);
  EXPECT_GE(hold.longestSeconds(), kPiece);
  EXPECT_LT(hold.longestSeconds(), 3 * kPiece) << "seconds of main-thread processor time at a stretch";
}

// A 7.4 MB play answer held the main thread 1.6-1.9 s (+345 MB) between the tap and the screen:
// decryption, parsing and the copies ran in the answer's callback; then the tree the app keeps was
// still copied into the screen and into its play item, each segment's address made, and all of it
// freed on the main thread (0.3-1 s). The shapes: the bulk beside what the app reads, in many small
// members the app does not read inside the segments, in a member the app keeps as it came, and in
// tens of thousands of segments. With those segments, the player then held the main thread
// 0.27-0.45 s more on a quiet machine: each segment's record made at the hand-over, the playlist
// written line by line and copied four times, rewritten for the stream cache and read back for the
// pipeline's item table. Measured from the tap until the player has the item, and from the
// close until the screen is gone: the longest stretch of main-thread processor time, against the
// same for the catalogue's short answer (opening the screen and its player costs the same for
// both, and more on a loaded machine), and the resident memory at its peak.
namespace {

struct Shape {
  const char* name;  // the test's own name
  const char* what;  // as printed
  std::function<void(Json&)> change;
};

const Shape kShapes[] = {
    {"short", "short", [](Json&) {}},
    {"beside", "beside", [](Json& a) { a["beside"] = longArrayOf(Json{{"a", 1}}); }},
    {"insideTheSegments", "inside the segments",
     [](Json& a) { a["results"]["hd2"][0]["extra"] = longArrayOf(Json{{"b", 2}}); }},
    {"manySegments", "many segments", manySegments},
    {"inAMemberTheAppKeeps", "in a member the app keeps", [](Json& a) { a["trailers"] = longArrayOf(Json{{"b", 2}}); }},
};

// One shape a case, each after the short answer it is judged against: a play and a close of a long
// answer take a minute under the thread sanitizer.
class LongPlayAnswerTest : public PlayAnswerTest, public ::testing::WithParamInterface<size_t> {
 protected:
  struct Figures {
    double held = 0, closeHeld = 0, grown = 0;
  };

  // The screen opened from the tap until it has handed its item to the player, then closed and
  // let go: the longest stretch of main-thread work on each way, and the memory at its peak.
  void measure(const Shape& c, const Json& base, Figures* out) {
    SCOPED_TRACE(c.what);
    const auto& video = backend_->catalogue()[0];
    std::string plain = answerWith(base, c.change);
    if (&c != &kShapes[0]) {
      ASSERT_GT(plain.size(), kLongAnswerBytes * 9 / 10);
    }
    backend_->setFault("/common/v3/play", playAnswer(plain));
    std::shared_ptr<VideoPlayViewController> screen;
    {
      apptest::PeakGrowth growth;
      apptest::MainHoldMeter hold;
      ASSERT_TRUE(tapToScreen(video.id, &screen));
      ASSERT_TRUE(until([&] { return screen->playItem() && screen->playStarted(); }, 120));
      driver_->settle();
      out->held = hold.longestSeconds();
      out->grown = growth.mb();
    }
    ASSERT_TRUE(screen && screen->videoInfo());
    EXPECT_FALSE(screen->videoInfo()->contains("beside"));
    EXPECT_EQ((*screen->videoInfo())["title"], base["title"]);
    // The item plays what the whole answer names.
    {
      const auto segments = screen->playItem()->videoURLsWithQuality(VideoPlayViewController::kPlayQuality);
      const auto whole = VRPlayItem(Json::parse(plain)).videoURLsWithQuality(VideoPlayViewController::kPlayQuality);
      ASSERT_TRUE(segments && whole);
      ASSERT_EQ(segments->size(), whole->size());
      ASSERT_FALSE(segments->empty());
      for (size_t i = 0; i < segments->size(); ++i) {
        EXPECT_EQ((*segments)[i]->url(), (*whole)[i]->url());
        EXPECT_EQ((*segments)[i]->seconds(), (*whole)[i]->seconds());
      }
    }
    {
      apptest::MainHoldMeter hold;
      closeScreen();
      screen.reset();
      ASSERT_TRUE(until([] { return platform::ui::liveCount<VideoPlayViewController>() == 0; }));
      driver_->settle();
      out->closeHeld = hold.longestSeconds();
    }
    backend_->clearFaults();
    std::printf("%s (%zu bytes): main thread held %.3f s at most to play, %.3f s to close; resident memory grew "
                "%.0f MB at the peak\n",
                c.what, plain.size(), out->held, out->closeHeld, out->grown);
  }
};

}  // namespace

TEST_P(LongPlayAnswerTest, HoldsTheMainThreadNoLongerThanAShortOne) {
  const auto& video = backend_->catalogue()[0];
  auto base = videoInfoFor(video.id);
  ASSERT_TRUE(base);
  Figures shortOne, longOne;
  ASSERT_NO_FATAL_FAILURE(measure(kShapes[0], *base, &shortOne));
  ASSERT_NO_FATAL_FAILURE(measure(kShapes[GetParam()], *base, &longOne));
  EXPECT_LT(longOne.held, shortOne.held + 0.1 * kSlower)
      << "seconds of main-thread processor time at a stretch, from tap to play";
  EXPECT_LT(longOne.closeHeld, shortOne.closeHeld + 0.1 * kSlower)
      << "seconds of main-thread processor time at a stretch, closing";
  EXPECT_LT(longOne.grown, 300) << "MB grown at the peak";
}

INSTANTIATE_TEST_SUITE_P(Shapes, LongPlayAnswerTest, ::testing::Range<size_t>(1, std::size(kShapes)),
                         [](const ::testing::TestParamInfo<size_t>& info) { return std::string(kShapes[info.param].name); });

// Handed a long answer's segments, the player logged every line of its playlist as it made each
// address one of the stream cache: some 67 thousand log lines, each redacted and written on the
// main thread, most of a second of it. From the tap until the player has the item, the long answer
// logs about as much as the short one. The longest main-thread stretch is shown beside the count;
// the test above judges it.
TEST_F(PlayAnswerTest, ALongPlayAnswerIsNotLoggedSegmentBySegment) {
  const auto& video = backend_->catalogue()[0];
  auto base = videoInfoFor(video.id);
  ASSERT_TRUE(base);
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
  };
  const Case cases[] = {{"short", [](Json&) {}}, {"many segments", manySegments}};
  size_t shortLines = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool isShort = &c == &cases[0];
    backend_->setFault("/common/v3/play", playAnswer(answerWith(*base, c.change)));
    std::atomic<size_t> lines{0};  // the engine's threads log too
    platform::set_log_sink([&lines](std::string_view) { ++lines; });
    std::shared_ptr<VideoPlayViewController> screen;
    double held = 0;
    {
      apptest::MainHoldMeter hold;
      const bool opened = tapToScreen(video.id, &screen) &&
                          until([&] { return screen->playItem() && screen->playStarted(); }, 120);
      driver_->settle();
      held = hold.longestSeconds();
      platform::set_log_sink(nullptr);
      ASSERT_TRUE(opened);
    }
    const auto segments = screen->playItem()->videoURLsWithQuality(VideoPlayViewController::kPlayQuality);
    ASSERT_TRUE(segments);
    std::printf("%s (%zu segments): %zu log lines from tap to play, main thread held %.3f s at most\n", c.what,
                segments->size(), lines.load(), held);
    if (isShort) {
      shortLines = lines.load();
    } else {
      ASSERT_GT(segments->size(), 2000u);  // thousands under the sanitizers, tens of thousands else
      // Lines of the pipelines' threads vary with the machine's load; a line per segment is tens of
      // thousands more.
      EXPECT_LT(lines.load(), shortLines + 1000) << "log lines from tap to play";
    }
    closeScreen();
    screen.reset();
    ASSERT_TRUE(until([] { return platform::ui::liveCount<VideoPlayViewController>() == 0; }));
  }
  backend_->clearFaults();
}

// A play answer that cannot be read opens the screen all the same; the player finds nothing to
// play, and the screen tells the user so (the player's error used to go to the log only).
TEST_F(PlayAnswerTest, AnAnswerThatCannotBeReadOpensAScreenThatSaysSo) {
  const auto& video = backend_->catalogue()[0];
  struct Case {
    const char* what;
    loopback::Fault fault;
  };
  loopback::Fault wrongKey;
  wrongKey.answerKey = "0000000000000000";
  loopback::Fault shortData;  // 17 bytes: not whole cipher blocks
  shortData.body = Json{{"data", Base64::encode(std::string(17, 'x'))}}.dump();
  loopback::Fault badPadding;
  badPadding.body = R"({"data":"QUJD=RA="})";
  const Case cases[] = {
      {"wrong length", shortData},
      {"bad Base64 padding", badPadding},
      {"under another key", wrongKey},
      {"not JSON", playAnswer("this is not JSON at all")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    backend_->setFault("/common/v3/play", c.fault);
    std::shared_ptr<VideoPlayViewController> screen;
    ASSERT_TRUE(tapToScreen(video.id, &screen));
    driver_->settle();
    EXPECT_FALSE(screen->videoInfo());
    ASSERT_TRUE(until([&] { return screen->lastStopCode().has_value(); }, 120));
    driver_->settle();
    EXPECT_TRUE(DVCorePlayerErrorCodeIsError(*screen->lastStopCode())) << *screen->lastStopCode();
    EXPECT_EQ(driver_->hudTexts(screen->view()), std::vector<std::string>{VideoPlayViewController::kCannotPlayText});
    EXPECT_EQ(driver_->top(), screen);
    closeScreen();
    screen.reset();
    driver_->advance(3);
    ASSERT_TRUE(until([] { return platform::ui::liveCount<VideoPlayViewController>() == 0; }));
  }
  backend_->clearFaults();
}

// The GL driver loads while the play answer is decoded, on a thread of its own, not once the
// screen's player is made: a long answer took as long to decode as the driver takes to load, and
// the first picture waited for both, one after the other.
TEST_F(PlayAnswerTest, APlayAnswerLoadsTheGlDriverWhileItIsDecoded) {
  std::mutex mutex;
  std::vector<std::string> loaders;  // the threads that asked for the display
  platform::GlLayer::setDisplayPreparationHook([&] {
    std::lock_guard<std::mutex> lock(mutex);
    loaders.push_back(platform::current_thread_name());
  });
  bool answered = false;
  appplayback::requestVideoInfo(
      backend_->catalogue()[0].id, [&](std::optional<Json>&&, const std::string&) { answered = true; },
      [&](const appservices::HttpError&) { answered = true; });
  EXPECT_TRUE(until([&] { return answered; }, 120));
  EXPECT_TRUE(until(
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !loaders.empty();
      },
      120))
      << "no screen was made, and nothing else loads the driver";
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(loaders, std::vector<std::string>{"gl-display"});
  }
  platform::GlLayer::setDisplayPreparationHook({});
}

}  // namespace playbacktest
