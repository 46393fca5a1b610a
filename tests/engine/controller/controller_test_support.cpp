/*
 * Records the codes a player sends, wires that player to a headless view, builds media addresses
 * and playlist texts, and counts engine threads by name. Codes arrive through the listener call,
 * are stored under one mutex with their arrival time, and wake the waiting test. A test composes a
 * text from the entry builders and hands it to the rig's open, then waits on the recorder before
 * each next step.
 */
#include "controller_test_support.h"

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "engine/quvix_test_support.h"
#include "platform/clock.h"

namespace ctltest {

// The callback runs before the lock is taken, so it may call the recorder's own methods; a waiter
// sees the code only after the callback has returned.
void Recorder::notify(int msg, int p1, int p2) {
  if (onCode) onCode(msg, p1, p2);
  std::lock_guard<std::mutex> lock(mMutex);
  mCodes.push_back({msg, p1, p2, platform::now_ms()});
  mCond.notify_all();
}

bool Recorder::waitFor(int msg, int timeoutMs, int count) {
  return waitUntil(
      [&](const std::vector<Code>& codes) {
        // Counts from the first code on: one that arrived earlier satisfies the wait at once, and
        // a second 1011 needs count 2.
        return std::count_if(codes.begin(), codes.end(), [&](const Code& c) { return c.msg == msg; }) >= count;
      },
      timeoutMs);
}

// The predicate runs with the mutex held, so it must use the vector it is given and not call back
// into the recorder.
bool Recorder::waitUntil(const std::function<bool(const std::vector<Code>&)>& pred, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mMutex);
  return mCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pred(mCodes); });
}

int Recorder::count(int msg) {
  std::lock_guard<std::mutex> lock(mMutex);
  return static_cast<int>(std::count_if(mCodes.begin(), mCodes.end(), [&](const Code& c) { return c.msg == msg; }));
}

std::vector<Code> Recorder::codes() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mCodes;
}

std::vector<int> Recorder::sequence(const std::vector<int>& wanted) {
  std::vector<int> out;
  for (const Code& c : codes())
    if (std::find(wanted.begin(), wanted.end(), c.msg) != wanted.end()) out.push_back(c.msg);
  return out;
}

PlayerRig::PlayerRig() {
  // Runs once per process; later rigs check the same stored result.
  static const int init = PeltoPlayer::initStreamCache("", 32, 64);
  EXPECT_EQ(init, 0);
  view = std::make_unique<URenderHeadlessView>(256, 128);
  player = std::make_unique<PeltoPlayer>();
  player->setListener(&recorder);
  player->setVideoInfoListener(view.get());
  PeltoPlayer* p = player.get();
  view->setDrawFunction([p] { p->renderFrame(); });
}

PlayerRig::~PlayerRig() {
  // The player goes first because it was given plain pointers to the view and the recorder.
  player.reset();
  view.reset();
}

bool PlayerRig::open(const std::string& text) {
  return player->setDataSourceCommon(text.c_str(), 0) == 0 && player->prepareAsync() == 0;
}

std::string adUrl(int n) {
  const std::string name = "ctl_ad" + std::to_string(n) + ".mp4";
  return quvixtest::serveMedia(name,
                               "-f lavfi -i color=c=red:s=256x128:r=25:d=1 "
                               "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=1 "
                               "-c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a aac -ac 2 -shortest");
}

std::string segmentUrl(int i, const char* quality) {
  const std::string size = std::string(quality) == "hi" ? "256x128" : "128x64";
  const std::string name = "ctl_seg" + std::to_string(i) + "_" + quality + ".mp4";
  const std::string d = std::to_string(kSegmentSeconds);
  // At 25 frames per second, a group of 25 with scene cuts off puts a key frame at each full
  // second in both qualities.
  return quvixtest::serveMedia(name, "-f lavfi -i testsrc2=size=" + size + ":rate=25:duration=" + d +
                                         " -f lavfi -i sine=frequency=1000:sample_rate=44100:duration=" + d +
                                         " -c:v libx264 -preset veryfast -g 25 -keyint_min 25 -sc_threshold 0"
                                         " -pix_fmt yuv420p -c:a aac -ac 2 -shortest");
}

std::string mediaMissingUrl() { return quvixtest::mediaServer().url("/media/ctl_missing.mp4"); }

std::string videoEntries(const char* quality) {
  std::string s;
  for (int i = 0; i < 3; ++i) s += "#EXTINF:" + std::to_string(kSegmentSeconds) + "\n" + segmentUrl(i, quality) + "\n";
  return s;
}

std::string playlist(const std::string& entries, int totalSeconds) {
  // The header takes milliseconds, the entries seconds: 18 becomes 18000.
  return "#PLSEXTM3U\n#EXT-X-TARGETDURATION:" + std::to_string(totalSeconds * 1000) +
         "\n#EXT-X-VERSION:2\n#EXT-X-DISCONTINUITY\n" + entries + "#EXT-X-ENDLIST\n";
}

std::string adEntry(const std::string& url, int seconds, const char* tag) {
  return "#EXTINF:" + std::to_string(seconds) + " " + tag + "\n" + url + "\n";
}

int engineThreads(std::string* names) {
  // Linux keeps 15 characters of a thread name, so a longer one must be listed cut, as "video
  // decoder i" is.
  static const std::set<std::string> kNames = {"msgThread",     "render",        "audioqueue",   "uparser",
                                              "audio decoder", "video decoder", "ScreenShoter", "quvix prepare",
                                              "video decoder i"};
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      // A thread that ended since the directory was read yields an empty name and is not counted.
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (kNames.count(name)) {
        ++n;
        if (names) *names += name + " ";
      }
    }
    closedir(d);
  }
  return n;
}

}  // namespace ctltest
