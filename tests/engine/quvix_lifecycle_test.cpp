// The pipeline's life: prepare failures and their codes, starts whose threads the system refuses,
// every order of the public operations, seeking across playlist items, freezing, and the
// per-pipeline events.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "engine/pipeline/quvix.h"
#include "quvix_test_support.h"
#include "support/media.h"

using namespace quvixtest;

namespace {
namespace quvix_lifecycle_test {

int nextId() {
  static std::atomic<int> id{500};
  return ++id;
}

const char* kAvArgs =
    "-f lavfi -i testsrc2=size=320x240:rate=25:duration=4 -f lavfi -i sine=frequency=440:duration=4:sample_rate=44100 "
    "-c:v libx264 -profile:v high -bf 3 -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k -ac 2";

std::string clip() { return serveMedia("h264-aac-320x240-4s.mp4", kAvArgs); }

struct PipelineRun {
  std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
  std::unique_ptr<Quvix> q;
  explicit PipelineRun(int id = nextId()) : q(std::make_unique<Quvix>(id)) {
    q->setListener(std::make_unique<RecordingListener>(log));
  }
  ~PipelineRun() {
    if (q) {
      q->stop();
      q->release();
    }
  }
};

// Waits (bounded) until `pred` holds.
bool eventually(const std::function<bool()>& pred, int timeoutMs = 30000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

bool contains(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

TEST(QuvixPrepare, FailuresMapToTheirCodes) {
  std::string good = clip();
  auto& server = mediaServer();
  server.write_file("media/not-media.mp4", std::string(4096, 'x'));
  std::string subs = testsupport::ensure_file(
      "subtitles-only.mp4",
      "printf '1\\n00:00:00,000 --> 00:00:02,000\\nhello\\n\\n' > {out}.srt && ffmpeg -nostdin -y -v error -i "
      "{out}.srt -c:s mov_text -f mp4 {out} && rm -f {out}.srt");
  ASSERT_FALSE(subs.empty());
  if (!std::filesystem::exists(server.root() + "/media/subtitles-only.mp4")) server.add_file("media/subtitles-only.mp4", subs);
  struct Case {
    const char* what;
    std::string text;
    int wantMsg;
    int wantError;
  };
  const Case cases[] = {
      {"an item answered 404", playlistText({{server.url("/media/missing.mp4"), 4}}), MEDIA_INFO_HTTP_ERROR,
       QUVIX_ERR_HTTP},
      {"an item that is no media", playlistText({{server.url("/media/not-media.mp4"), 4}}), MEDIA_INFO_DATA_SOURCE_ERROR,
       QUVIX_ERR_OPEN_FAILED},
      {"a text that is no playlist", "#PLSEXTM3U", MEDIA_INFO_DATA_SOURCE_ERROR, QUVIX_ERR_OPEN_FAILED},
      {"an item with only subtitles", playlistText({{server.url("/media/subtitles-only.mp4"), 2}}),
       MEDIA_INFO_PREPARE_ERROR, QUVIX_ERR_NO_STREAM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PipelineRun r;
    ASSERT_EQ(r.q->setDataSource(c.text.c_str(), false), 0);
    ASSERT_EQ(r.q->prepareAsync(), 0);
    ASSERT_TRUE(r.log->waitFor(c.wantMsg));
    EXPECT_EQ(r.q->getErrorCode(), c.wantError);
    EXPECT_TRUE(eventually([&] { return r.q->getState() == QUVIX_ERROR; }));
    auto msgs = r.log->messages();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back(), c.wantMsg);
    EXPECT_EQ(std::count_if(msgs.begin(), msgs.end(), [](int m) { return m >= 1002 && m <= 1112 && m != 1101; }), 1);
  }
  {
    SCOPED_TRACE("empty text, and a second data source");
    PipelineRun r;
    EXPECT_EQ(r.q->setDataSource("", false), -1);
    EXPECT_EQ(r.q->getState(), QUVIX_ERROR);
    PipelineRun r2;
    std::string text = playlistText({{good, 4}});
    EXPECT_EQ(r2.q->setDataSource(text.c_str(), false), 0);
    EXPECT_EQ(r2.q->setDataSource(text.c_str(), false), -1);
    EXPECT_EQ(r.log->messages(), std::vector<int>{MEDIA_INFO_DATA_SOURCE_ERROR});
    EXPECT_EQ(r2.log->messages(), std::vector<int>{MEDIA_INFO_DATA_SOURCE_ERROR});
  }
  {
    SCOPED_TRACE("prepare twice");
    PipelineRun r;
    ASSERT_TRUE(prepareAndWait(*r.q, *r.log, playlistText({{good, 4}})));
    EXPECT_EQ(r.q->prepare(), -1);
    EXPECT_EQ(r.q->getErrorCode(), QUVIX_ERR_BAD_STATE);
    EXPECT_TRUE(r.log->waitFor(MEDIA_INFO_PREPARE_ERROR));
  }
}

// A prepare whose source never answers, abandoned by stop: it ends without any notification and
// release returns (the blocked open gave up through the interrupt slot).
TEST(QuvixPrepare, AbandonedPrepareEndsSilently) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/silent.mp4";
  PipelineRun r;
  std::string text = playlistText({{url, 4}});
  ASSERT_EQ(r.q->setDataSource(text.c_str(), false), 0);
  ASSERT_EQ(r.q->prepareAsync(), 0);
  // The open has reached the server (the connection is queued) and waits for an answer.
  int conn = ::accept(fd, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  r.q->stop();
  r.q->release();
  EXPECT_TRUE(r.log->messages().empty());
  EXPECT_EQ(r.q->getState(), QUVIX_IDLE);
  ::close(conn);
  ::close(fd);
}

// Every order of the public operations the pipeline allows, with the states and events it
// reports, and no thread left behind.
TEST(QuvixLifecycle, EveryAllowedOrderEndsCleanly) {
  std::string text = playlistText({{clip(), 4}});
  struct Step {
    const char* op;
    int want;  // result of the call, -99 when not checked
    int state;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"prepare, release", {{"prepare", 0, QUVIX_PREPARED}, {"release", -99, QUVIX_IDLE}}},
      {"prepare, stop, release",
       {{"prepare", 0, QUVIX_PREPARED}, {"stop", -99, QUVIX_STOPPED}, {"release", -99, QUVIX_IDLE}}},
      {"start, stop, release",
       {{"prepare", 0, QUVIX_PREPARED},
        {"start", QUVIX_PREPARED, QUVIX_STARTED},
        {"start", QUVIX_STARTED, QUVIX_STARTED},
        {"stop", -99, QUVIX_STOPPED},
        {"release", -99, QUVIX_IDLE}}},
      {"pause, resume, seek, pause, stop",
       {{"prepare", 0, QUVIX_PREPARED},
        {"start", QUVIX_PREPARED, QUVIX_STARTED},
        {"pause", 1, QUVIX_PAUSED},
        {"pause", 0, QUVIX_PAUSED},
        {"start", QUVIX_PAUSED, QUVIX_STARTED},
        {"seek", 0, QUVIX_STARTED},
        {"pause", 1, QUVIX_PAUSED},
        {"stop", -99, QUVIX_STOPPED},
        {"release", -99, QUVIX_IDLE}}},
      {"release while started", {{"prepare", 0, QUVIX_PREPARED}, {"start", QUVIX_PREPARED, QUVIX_STARTED}, {"release", -99, QUVIX_IDLE}}},
      {"stop and release before prepare", {{"stop", -99, QUVIX_STOPPED}, {"release", -99, QUVIX_IDLE}}},
      {"start before prepare", {{"start", QUVIX_INITIALIZED, QUVIX_INITIALIZED}, {"release", -99, QUVIX_IDLE}}},
      {"stop during prepare", {{"prepareAsync", 0, -1}, {"stop", -99, -1}, {"release", -99, QUVIX_IDLE}}},
  };
  clip();
  (void)mediaServer();
  // A sanitizer runtime starts a helper thread of its own at the first thread creation; let that
  // happen before counting.
  std::thread([] {}).join();
  const int baseline = threadCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      PipelineRun r;
      ASSERT_EQ(r.q->setDataSource(text.c_str(), false), 0);
      for (const auto& s : c.steps) {
        SCOPED_TRACE(s.op);
        int got = -99;
        std::string op = s.op;
        if (op == "prepare") {
          got = r.q->prepareAsync() == 0 && r.log->waitFor(MEDIA_INFO_PREPARED) ? 0 : -1;
        } else if (op == "prepareAsync") {
          got = r.q->prepareAsync();
        } else if (op == "start") {
          got = r.q->start();
        } else if (op == "pause") {
          got = r.q->pause();
          if (got == 1) {
            // Paused: the render and audio threads get nothing.
            VideoFrameInfo info;
            EXPECT_EQ(r.q->getVideoFrame(&info, false), nullptr);
            EXPECT_EQ(r.q->getAudioFrame(nullptr, false), nullptr);
          }
        } else if (op == "seek") {
          got = r.q->seekTo(2000);
          EXPECT_TRUE(r.log->waitFor(MEDIA_INFO_SEEK_COMPLETE));
        } else if (op == "stop") {
          r.q->stop();
        } else if (op == "release") {
          r.q->release();
        }
        if (s.want != -99) {
          EXPECT_EQ(got, s.want);
        }
        if (s.state >= 0) {
          EXPECT_EQ(r.q->getState(), s.state);
        }
      }
      auto msgs = r.log->messages();
      if (contains(msgs, MEDIA_INFO_VIDEO_START)) {
        ASSERT_GE(msgs.size(), 4u);
        EXPECT_EQ(msgs[0], MEDIA_INFO_INDEX_AND_CDN_IP);
        EXPECT_EQ(msgs[1], MEDIA_INFO_HTTP_VIDEO_302_DELAY);
        EXPECT_EQ(msgs[2], MEDIA_INFO_PREPARED);
        EXPECT_EQ(msgs[3], MEDIA_INFO_VIDEO_SIZE);
        EXPECT_EQ(msgs[4], MEDIA_INFO_VIDEO_START);
        std::lock_guard<std::mutex> lock(r.log->mutex);
        EXPECT_EQ(r.log->events[3].p1, 320);
        EXPECT_EQ(r.log->events[3].p2, 240);
      }
      // Only a start before prepare is an error.
      EXPECT_EQ(contains(msgs, MEDIA_INFO_PLAYERROR), std::string(c.name) == "start before prepare");
    }
    // Detached name lookups of the HTTP layer end by themselves.
    EXPECT_TRUE(eventually([&] { return threadCount() <= baseline; })) << threadCount() << " > " << baseline;
  }
}

// Seeks to targets across both items of a playlist: each completes, clears its target and
// decoding resumes at the key frame at or before the target.
TEST(QuvixSeek, TargetsAcrossItemsResumeAtTheKeyFrameBefore) {
  std::string a = clip();
  PipelineRun r;
  ASSERT_TRUE(prepareAndWait(*r.q, *r.log, playlistText({{a, 4}, {a, 4}})));
  ASSERT_EQ(r.q->start(), QUVIX_PREPARED);
  PullOptions o;
  o.videoFrames = 10;
  ASSERT_EQ(pullFrames(*r.q, o).video.size(), 10u);
  const int targets[] = {6000, 1500, 4000, 7480, 300, 5040, 2000};
  int done = 0;
  for (int t : targets) {
    SCOPED_TRACE(t);
    ASSERT_EQ(r.q->seekTo(t), 0);
    EXPECT_EQ(r.q->mSeekTarget.load(), t);
    ASSERT_TRUE(r.log->waitFor(MEDIA_INFO_SEEK_COMPLETE, 60000, ++done));
    EXPECT_EQ(r.q->mSeekTarget.load(), -1);
    EXPECT_FALSE(r.q->isSeeking());
    Pulled got = pullFrames(*r.q, o);
    ASSERT_EQ(got.video.size(), 10u);
    const int keyBefore = t / 1000 * 1000 % 4000 + (t >= 4000 ? 4000 : 0);
    EXPECT_NEAR(got.video[0].timeMs, keyBefore, 45) << "first frame after the seek";
    for (size_t i = 1; i < got.video.size(); ++i) EXPECT_GT(got.video[i].timeMs, got.video[i - 1].timeMs);
  }
  EXPECT_EQ(r.log->count(MEDIA_INFO_SEEK_ERROR), 0);
}

// A seek whose item can no longer be opened reports the error, and the target is dropped so the
// controller leaves its seeking state; the pipeline goes on.
TEST(QuvixSeek, FailedSourceSeekClearsTheTarget) {
  auto& server = mediaServer();
  std::string src = mediaPath("h264-aac-320x240-4s.mp4");
  clip();
  server.add_file("media/gone-soon.mp4", src);
  std::string second = server.url("/media/gone-soon.mp4");
  PipelineRun r;
  ASSERT_TRUE(prepareAndWait(*r.q, *r.log, playlistText({{clip(), 4}, {second, 4}})));
  std::filesystem::remove(server.root() + "/media/gone-soon.mp4");
  ASSERT_EQ(r.q->start(), QUVIX_PREPARED);
  r.q->seekTo(6000);
  ASSERT_TRUE(r.log->waitFor(MEDIA_INFO_SEEK_ERROR));
  EXPECT_EQ(r.q->mSeekTarget.load(), -1);
  EXPECT_EQ(r.q->getErrorCode(), QUVIX_ERR_SEEK);
  EXPECT_TRUE(eventually([&] { return !r.q->isSeeking(); }));
  // Still usable: a seek into the first item works.
  r.q->seekTo(1000);
  EXPECT_TRUE(r.log->waitFor(MEDIA_INFO_SEEK_COMPLETE));
}

// A start position asked for before prepare: the first pictures come from there.
TEST(QuvixSeek, SeekBeforePrepareStartsThere) {
  PipelineRun r;
  r.q->seekTo(-1);
  r.q->seekTo(5000);
  std::string a = clip();
  ASSERT_TRUE(prepareAndWait(*r.q, *r.log, playlistText({{a, 4}, {a, 4}})));
  ASSERT_EQ(r.q->start(), QUVIX_PREPARED);
  PullOptions o;
  o.videoFrames = 3;
  Pulled got = pullFrames(*r.q, o);
  ASSERT_EQ(got.video.size(), 3u);
  EXPECT_NEAR(got.video[0].timeMs, 5000, 45);
}

// Two pipelines at once (a preload next to the playing one): each one's segment-open events go
// to its own listener, one per item it opened.
TEST(QuvixEvents, SegmentOpensGoToTheirOwnPipeline) {
  std::string a = clip();
  PipelineRun two, one;
  ASSERT_TRUE(prepareAndWait(*two.q, *two.log, playlistText({{a, 4}, {a, 4}})));
  ASSERT_TRUE(prepareAndWait(*one.q, *one.log, playlistText({{a, 4}})));
  ASSERT_EQ(two.q->start(), QUVIX_PREPARED);
  ASSERT_EQ(one.q->start(), QUVIX_PREPARED);
  // The end comes once the decoders emptied the packet queues, so the frames are taken.
  PullOptions o;
  o.videoFrames = 200;
  o.untilCompleted = two.log.get();
  EXPECT_EQ(pullFrames(*two.q, o).video.size(), 200u);
  o.videoFrames = 100;
  o.untilCompleted = one.log.get();
  EXPECT_EQ(pullFrames(*one.q, o).video.size(), 100u);
  ASSERT_TRUE(two.log->waitFor(MEDIA_INFO_COMPLETED));
  ASSERT_TRUE(one.log->waitFor(MEDIA_INFO_COMPLETED));
  EXPECT_EQ(two.log->count(MEDIA_INFO_INDEX_AND_CDN_IP), 2);
  EXPECT_EQ(one.log->count(MEDIA_INFO_INDEX_AND_CDN_IP), 1);
}

// The URL table holds every item of the text in the reader's order, cached and direct alike, so
// an item index names its own URL.
TEST(QuvixUrlTable, ItemIndicesMatchForMixedItems) {
  Quvix q(nextId());
  const std::string text =
      "#PLSEXTM3U\n#EXT-X-TARGETDURATION:9000\n#EXTINF:3\nrwstream://[[:url=\"http://127.0.0.1/a.mp4\":]]\n"
      "#EXTINF:3\nhttp://127.0.0.1/b.mp4\n#EXTINF:3\n  rwstream://[[:url=\"http://127.0.0.1/c.mp4\":]]\n"
      "#EXT-X-ENDLIST\n";
  ASSERT_EQ(q.setDataSource(text.c_str(), false), 0);
  const std::vector<std::string> want = {"rwstream://[[:url=\"http://127.0.0.1/a.mp4\":]]", "http://127.0.0.1/b.mp4",
                                         "rwstream://[[:url=\"http://127.0.0.1/c.mp4\":]]"};
  EXPECT_EQ(q.urlTable(), want);
  // With an item address rule the table names each item by the address it is opened by.
  q.setItemAddress([](const std::string& line) { return "cached:" + line; });
  std::vector<std::string> cached;
  for (const auto& w : want) cached.push_back("cached:" + w);
  EXPECT_EQ(q.urlTable(), cached);
}

// The buffer test of a pipeline without video measures its sound.
TEST(QuvixBuffer, SoundOnlyPipelineMeasuresItsSound) {
  std::string url = serveMedia("flac-65535.mkv",
                               "-f lavfi -i sine=frequency=300:duration=4:sample_rate=44100 -ac 2 -c:a flac -frame_size 65535");
  PipelineRun r;
  ASSERT_TRUE(prepareAndWait(*r.q, *r.log, playlistText({{url, 4}})));
  EXPECT_EQ(r.q->isBufferEnough(2), -1);
  ASSERT_EQ(r.q->start(), QUVIX_PREPARED);
  EXPECT_TRUE(eventually([&] { return r.q->isBufferEnough(2) == 1; }));
  EXPECT_GT(r.q->getReadKB(), 0);
  EXPECT_GT(r.q->getReadPosition(), 0);
}

// Pipelines whose ids are 1,024 apart share an interrupt slot: the later prepare wins.
TEST(QuvixInterrupt, SharedSlotGoesToTheLaterPrepare) {
  std::string text = playlistText({{clip(), 4}});
  PipelineRun first(7), second(7 + kQuvixInterruptSlots);
  ASSERT_TRUE(prepareAndWait(*first.q, *first.log, text));
  EXPECT_FALSE(Quvix::isInterrupted(7));
  ASSERT_TRUE(prepareAndWait(*second.q, *second.log, text));
  EXPECT_TRUE(Quvix::isInterrupted(7));
  EXPECT_FALSE(Quvix::isInterrupted(7 + kQuvixInterruptSlots));
}

// Freezing stops reading and clears the slot; unfreezing gives it back and reading goes on.
TEST(QuvixFreeze, FreezeStopsReadingAndUnfreezeResumes) {
  std::string a = clip();
  PipelineRun r;
  ASSERT_TRUE(prepareAndWait(*r.q, *r.log, playlistText({{a, 4}, {a, 4}})));
  r.q->freeze();
  ASSERT_EQ(r.q->start(), QUVIX_PREPARED);
  EXPECT_TRUE(eventually([&] { return Quvix::isInterrupted(r.q->id()); }));
  EXPECT_EQ(r.q->getReadKB(), 0);
  r.q->unfreeze();
  EXPECT_FALSE(Quvix::isInterrupted(r.q->id()));
  PullOptions o;
  o.videoFrames = 200;
  o.untilCompleted = r.log.get();
  EXPECT_EQ(pullFrames(*r.q, o).video.size(), 200u);
  EXPECT_TRUE(r.log->waitFor(MEDIA_INFO_COMPLETED));
  EXPECT_GT(r.q->getReadKB(), 0);
}

// Each stage thread of a start (parser, audio decoder, video decoder, capture thread, made in that
// order) refused in turn, as by a system out of threads: the start answers QUVIX_ERROR, the
// pipeline is failed with an error event, hands out nothing, and refuses a second start at once.
// Before, it answered QUVIX_PREPARED, the value of a start that worked, kept the threads made so far
// running, and a second start waited for ever to join them.
TEST(QuvixStart, AStageThreadTheSystemRefusesFailsTheStart) {
  const std::string path = testsupport::ensure_media("h264-aac-320x240-4s.mp4", kAvArgs);
  ASSERT_FALSE(path.empty());
  const char* const stages[] = {"uparser", "audio decoder", "video decoder", "ScreenShoter"};
  for (const char* refused : stages) {
    SCOPED_TRACE(refused);
    auto log = std::make_shared<EventLog>();
    Quvix q(nextId());
    q.setListener(std::make_unique<RecordingListener>(log));
    q.setAllowLocalFiles(true);
    const std::string text = "#PLSEXTM3U\n#EXT-X-TARGETDURATION:4000\n#EXT-X-VERSION:2\n#EXT-X-DISCONTINUITY\n"
                             "#EXTINF:4\n" + path + "\n#EXT-X-ENDLIST\n";
    ASSERT_TRUE(prepareAndWait(q, *log, text));
    std::atomic<int> refusals{0};
    {
      ScopedThreadRefusal refuse([&](const std::string& name, int) {
        if (name != refused) return false;
        refusals.fetch_add(1);
        return true;
      });
      EXPECT_EQ(q.start(), QUVIX_ERROR) << "the start answered as if it started";
    }
    EXPECT_EQ(refusals.load(), 1);
    EXPECT_EQ(q.getState(), QUVIX_ERROR);
    EXPECT_TRUE(log->waitFor(MEDIA_INFO_PLAYERROR, 20000)) << "no error event";
    EXPECT_EQ(log->count(MEDIA_INFO_VIDEO_START), 0);
    // A second start is refused at once: a thread still running would have been restarted (joined).
    EXPECT_EQ(q.start(), QUVIX_ERROR);
    VideoFrameInfo info;
    if (ULink* frame = q.getVideoFrame(&info, false)) {
      q.putVideoFrame(frame);
      ADD_FAILURE() << "a failed pipeline hands out pictures";
    }
    if (ULink* frame = q.getAudioFrame(nullptr, false)) {
      q.putAudioFrame(frame);
      ADD_FAILURE() << "a failed pipeline hands out sound";
    }
    q.stop();
    q.release();
  }
}

}  // namespace quvix_lifecycle_test
}  // namespace
