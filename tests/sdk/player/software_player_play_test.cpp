// The software player playing segments that nginx serves, made by the ffmpeg tool, into its view in
// the driver's window: the delegate sequence of a whole play, a missing segment, and captures of the
// picture on screen checked with ffprobe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/controller/pelto_player.h"
#include "engine/quvix_test_support.h"
#include "platform/ui/object.h"
#include "platform/ui/screen.h"
#include "recording_scheme_delegate.h"
#include "sdk/dv_core_software_player.h"
#include "sdk/view/view_test_support.h"
#include "support/media.h"
#include "support/test_paths.h"

namespace {
namespace software_player_play_test {

using playertest::RecordingSchemeDelegate;

// Plays clips of one plain colour through a real player and checks the recorded delegate calls,
// the files and pixels of captures, and the frames shown. Play sets up the delegate and the view
// before prepare, and play is called only once "prepared" has been recorded. The tests wait by
// running the driver until the recorder holds the line they need, then judge the history. A clip's
// colour and length make up its file name, so different clips do not share a file.
std::string segment(const std::string& colour, int seconds) {
  return quvixtest::serveMedia("sdk_player_" + colour + std::to_string(seconds) + ".mp4",
                               "-f lavfi -i color=c=" + colour + ":s=256x128:r=25:d=" + std::to_string(seconds) +
                                   " -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p");
}

// A player in the driver's window with a recording delegate; released on the main thread.
struct Play {
  // Only a reference: the tests declare the driver before the Play, so the Play is destroyed first
  // and the window is still there when the player goes.
  platform::ui::testing::Driver& d;
  std::shared_ptr<RecordingSchemeDelegate> rec = std::make_shared<RecordingSchemeDelegate>();
  std::shared_ptr<DVCoreSoftwarePlayer> player;

  Play(platform::ui::testing::Driver& driver, const std::shared_ptr<DVCorePlayerItemInternal>& item, uint64_t scheme)
      : d(driver) {
    // A function static, so the cache is set up once per process however many Plays are built;
    // later ones check the stored result again.
    static const int init = PeltoPlayer::initStreamCache("", 32, 64);
    EXPECT_EQ(init, 0);
    player = DVCoreSoftwarePlayer::create(item, scheme);
    // A refused item leaves player null, so a test must assert it before use; the destructor
    // allows for it.
    if (!player) return;
    // Set before prepare, so that reports made while preparing are recorded too.
    player->setDelegate(rec);
    player->view()->setFrame({0, 0, 256, 128});
    d.window()->addSubview(player->view());
  }
  ~Play() {
    if (player) player->deinit();
    player.reset();
  }
  bool waitFor(const std::string& prefix, double seconds = 60) {
    // Looks through the whole history, so a line recorded before the wait began satisfies it as
    // well.
    return d.runUntil([&] { return rec->hasPrefix(prefix); }, seconds);
  }
  bool prepareAndPlay() {
    player->prepare();
    // When "prepared" does not come in time, play is not called and the caller gets false.
    if (!waitFor("prepared")) return false;
    player->play();
    return true;
  }
};

std::vector<std::string> stops(const std::vector<std::string>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls)
    if (c.rfind("stop ", 0) == 0) out.push_back(c);
  return out;
}

TEST(SoftwarePlayerPlay, AWholePlayReportsPreparedStartRisingPositionsAndTheEnd) {
  platform::ui::testing::Driver d(viewtest::driverOptions());
  Play p(d, playertest::makeItem({{segment("red", 2), 2}, {segment("blue", 2), 2}}), DVCorePlayerSchemeHardwareDecoding);
  ASSERT_TRUE(p.player);
  ASSERT_TRUE(p.prepareAndPlay());
  // An error stop ends this wait too, so a failed play shows up in the comparison below with its
  // code instead of as a timeout.
  ASSERT_TRUE(p.waitFor("stop ", 120));
  const std::vector<std::string> calls = p.rec->calls();
  std::string all;
  for (const auto& c : calls) all += c + "\n";
  // Comparing the whole list demands exactly one stop, the normal end, and no error stop before or
  // after it.
  ASSERT_EQ(stops(calls), std::vector<std::string>{"stop 100 [1019,0,0]"}) << all;
  // Connection reports may come before the prepared event; the video starts only after it.
  const auto prepared = std::find(calls.begin(), calls.end(), "prepared");
  const auto start = std::find(calls.begin(), calls.end(), "start 1 0");
  ASSERT_NE(start, calls.end()) << all;
  // If "prepared" was missing, its iterator would be the end, which lies after start, and this
  // would fail as well.
  EXPECT_LT(prepared, start) << all;
  // The search begins at start, so a finish counts only when it follows the start.
  EXPECT_NE(std::find(start, calls.end(), "finish 1 0"), calls.end()) << all;
  std::vector<double> times;
  for (const auto& c : calls)
    if (c.rfind("time ", 0) == 0) times.push_back(std::stod(c.substr(5)));
  ASSERT_GE(times.size(), 3u) << all;
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end())) << all;
  // Two segments of 2 s make 4 s; the extra 0.1 s is tolerance.
  EXPECT_LE(times.back(), 4.1) << all;
  // Reports may come late on a loaded machine: the last position and the time from its report to
  // the end's tell how far the play went.
  const auto finish = std::find(calls.begin(), calls.end(), "finish 1 0");
  // The index is found in the copy but holds in the recorder too, which only appends. If the last
  // position is 2.8 and the finish comes 1.1 s later, the reach is 3.9.
  const playertest::ReportedReach reach = p.rec->reachBefore(static_cast<size_t>(finish - calls.begin()));
  EXPECT_GE(reach.reach(), 3.0) << "last position " << reach.position << ", then " << reach.seconds << " s until the end\n"
                                << all;
  // The second segment was announced with its index and the server's address.
  EXPECT_TRUE(p.rec->hasPrefix("clip 127.0.0.1 1")) << all;
  // The calls alone would not show that a picture was drawn; this needs at least one presented
  // frame.
  EXPECT_GT(std::dynamic_pointer_cast<DVCoreSoftwarePlayerView>(p.player->view())->eaglLayer()->presentedFrames(), 0u);
}

TEST(SoftwarePlayerPlay, AMissingSegmentStopsWith1006) {
  platform::ui::testing::Driver d(viewtest::driverOptions());
  Play p(d, playertest::makeItem({{quvixtest::mediaServer().url("/no-such-segment.mp4"), 4}}),
         DVCorePlayerSchemeSoftwareDecoding);
  ASSERT_TRUE(p.player);
  // play is not called: the stop has to come out of preparing alone.
  p.player->prepare();
  ASSERT_TRUE(p.waitFor("stop "));
  const std::vector<std::string> calls = p.rec->calls();
  const std::vector<std::string> s = stops(calls);
  ASSERT_FALSE(s.empty());
  // Only the code is compared, because several engine codes become stop 1006 and the numbers in
  // the brackets differ with them.
  EXPECT_EQ(s.front().rfind("stop 1006 [", 0), 0u) << s.front();
  EXPECT_FALSE(p.rec->hasPrefix("prepared"));
}

// Shift 16 gives red, 8 green and 0 blue: for 0xFF208030 that is 32, 128 and 48.
uint32_t channel(uint32_t argb, int shift) { return (argb >> shift) & 0xFF; }
// ffmpeg's "green" is (0,128,0), not full green; the limits leave room for what video and JPEG
// coding change.
bool greenish(uint32_t argb) { return channel(argb, 8) > 90 && channel(argb, 16) < 60 && channel(argb, 0) < 60; }
bool whitish(uint32_t argb) { return channel(argb, 16) > 200 && channel(argb, 8) > 200 && channel(argb, 0) > 200; }

// Returns "width,height" such as "160,80". The line end is stripped, or the comparison would fail;
// when ffprobe fails, its output is returned instead and appears in the test's message.
std::string probeSize(const std::string& path) {
  int status = 0;
  std::string out = testsupport::run_command(
      "ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 '" + path + "'", &status);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return status == 0 ? out : "ffprobe failed: " + out;
}

TEST(SoftwarePlayerPlay, CapturesWriteThePictureAtTheAskedSizeWithAndWithoutALogo) {
  platform::ui::testing::Driver d(viewtest::driverOptions());
  Play p(d, playertest::makeItem({{segment("green", 8), 8}}), DVCorePlayerSchemeHardwareDecoding);
  ASSERT_TRUE(p.player);
  ASSERT_TRUE(p.prepareAndPlay());
  // Waits until playback has reached half a second, so there is a picture to capture; the 8 s clip
  // leaves time for the captures that follow.
  ASSERT_TRUE(d.runUntil(
      [&] { return p.rec->any([](const std::string& c) { return c.rfind("time ", 0) == 0 && std::stod(c.substr(5)) >= 0.5; }); },
      60));
  const std::string dir = testsupport::make_scratch_dir("sdk_player_capture");
  const std::string logo = testsupport::ensure_media("sdk_player_logo.png", "-f lavfi -i color=c=white:s=40x20 -frames:v 1");
  ASSERT_FALSE(logo.empty());

  struct Case {
    const char* name;
    bool withLogo;
  };
  for (const Case c : {Case{"plain.jpg", false}, Case{"logo.jpg", true}}) {
    // 160 x 80 keeps the clip's 2:1 shape but is not its own 256 x 128, so the right size shows
    // that the request was followed.
    DVCoreCaptureOptions o{{KDVCoreVideoFrame_DestinationImagePath, dir + "/" + c.name},
                           {KDVCoreVideoFrame_DestinationImageWidth, int64_t{160}},
                           {KDVCoreVideoFrame_DestinationImageHeight, int64_t{80}}};
    // The two cases differ only in this option, so the same pixel must be white with the logo and
    // green without it.
    if (c.withLogo) o[KDVCoreVideoFrame_LogoPath] = logo;
    auto image = p.player->captureVideoFrame(o);
    ASSERT_TRUE(image) << c.name;
    EXPECT_EQ(probeSize(dir + "/" + c.name), "160,80") << c.name;
    ASSERT_EQ(image->width(), 160) << c.name;
    EXPECT_TRUE(greenish(image->pixel(40, 60))) << c.name << " " << std::hex << image->pixel(40, 60);
    // The logo (half its 40 x 20 pixels) sits 81 points left of the right edge, 48 points down.
    const double scale = platform::ui::Screen::scale();
    // The added 10 and 5 lead from the logo's corner to the middle of its 20 x 10 pixels. At scale
    // 1 the corner is (79,48) and the pixel (89,53); at scale 2 the pixel is (129,29). The point
    // (40,60) checked above lies outside the logo in both.
    const int lx = static_cast<int>(160 - 81.0 / scale) + 10, ly = static_cast<int>(48.0 / scale) + 5;
    if (c.withLogo)
      EXPECT_TRUE(whitish(image->pixel(lx, ly))) << std::hex << image->pixel(lx, ly);
    else
      EXPECT_TRUE(greenish(image->pixel(lx, ly))) << std::hex << image->pixel(lx, ly);
  }
  // Without a size the video's own is taken.
  auto own = p.player->captureVideoFrame({{KDVCoreVideoFrame_DestinationImagePath, dir + "/own.jpg"}});
  ASSERT_TRUE(own);
  EXPECT_EQ(probeSize(dir + "/own.jpg"), "256,128");
  // The whole map is compared, so a further key would fail the test as well.
  EXPECT_EQ(p.player->getVideoInformation(),
            (std::map<std::string, int64_t>{{"VIDEO_HEIGHT_INPIXEL", 128}, {"VIDEO_WIDTH_INPIXEL", 256}}));
  // Nothing asked, nothing captured.
  EXPECT_FALSE(p.player->captureVideoFrame({}));
}

}  // namespace software_player_play_test
}  // namespace
