// The HLS writer and its circle buffers, on MPEG-TS pieces made by the ffmpeg tool: segments dumped
// from the queues are checked with ffprobe and decoded by the ffmpeg tool.
#include "ffmpeg_additions/hls_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "ffmpeg_additions/circle_buffer.h"
#include "ffx_media.h"
#include "support/media.h"
#include "support/test_paths.h"

extern "C" {
#include <libavformat/avformat.h>
}

using namespace ffmpeg_additions;

namespace {

std::string write_text(const std::string& dir, const std::string& name, const std::string& text) {
  const std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// A segment list with one line per source of `seconds` each, as the backend's addresses carry them.
std::string list_text(int count, int seconds) {
  std::string t = "#EXTM3U\n";
  for (int i = 0; i < count; ++i) {
    t += "#EXTINF:" + std::to_string(seconds) + ",\n";
    t += "http://cdn.example/v/" + std::to_string(i) + ".ts?ts_start=" + std::to_string(i * seconds) +
         ".0&ts_end=" + std::to_string((i + 1) * seconds) + ".0&k=1\n";
  }
  return t;
}

std::string playlist_text(int count, int seconds) {
  std::string t = "#PLSEXTM3U\n#EXT-X-TARGETDURATION:" + std::to_string(count * seconds * 1000) + "\n";
  for (int i = 0; i < count; ++i) t += "#EXTINF:" + std::to_string(seconds) + "\nhttp://cdn.example/v/" + std::to_string(i) + ".ts\n";
  return t + "#EXT-X-ENDLIST\n";
}

// Feeds the packets of `sources[first..]` into the writer, in file order; with `restarting`, the
// first packet of every later source is marked as a new source segment.
void feed(HlsWriter& w, const std::vector<std::string>& sources, size_t first, bool restarting) {
  for (size_t i = first; i < sources.size(); ++i) {
    AVFormatContext* ic = nullptr;
    ASSERT_EQ(avformat_open_input(&ic, sources[i].c_str(), nullptr, nullptr), 0) << sources[i];
    ASSERT_GE(avformat_find_stream_info(ic, nullptr), 0);
    AVPacket* pkt = av_packet_alloc();
    bool first_packet = true;
    while (av_read_frame(ic, pkt) >= 0) {
      const int ret = w.writePacket(pkt, restarting && first_packet && i > first);
      first_packet = false;
      av_packet_unref(pkt);
      ASSERT_EQ(ret, 0) << "source " << i;
    }
    av_packet_free(&pkt);
    avformat_close_input(&ic);
  }
}

std::vector<const AVStream*> streams_of(const std::string& path, AVFormatContext** keep) {
  *keep = nullptr;
  if (avformat_open_input(keep, path.c_str(), nullptr, nullptr) != 0) return {};
  avformat_find_stream_info(*keep, nullptr);
  std::vector<const AVStream*> out;
  for (unsigned i = 0; i < (*keep)->nb_streams; ++i) out.push_back((*keep)->streams[i]);
  return out;
}

std::string read_queue(CircleBuffer& b) {
  std::string bytes;
  CircleChunk c;
  while (b.get(c) == 0) bytes.append(reinterpret_cast<const char*>(c.data), c.size);
  return bytes;
}

std::string dump_queue(CircleBufferFactory* f, const std::string& name, const std::string& dir) {
  auto q = f->lookup(name);
  if (!q) return "";
  EXPECT_TRUE(q->complete()) << name;
  q->rewind();
  return write_text(dir, name, read_queue(*q));
}

struct Written {
  std::string dir;
  CircleBufferFactory* factory = nullptr;
};

// Writes every source into folder `folder` and closes the last segment.
Written write_all(const std::string& folder, const std::vector<std::string>& sources, int piece, bool restarting,
                  int wrap = 0) {
  Written out;
  out.dir = testsupport::make_scratch_dir("hlsw-" + folder);
  out.factory = CircleBufferFactory::get(folder, true);
  out.factory->clearCircleQueues(true, nullptr);
  HlsWriterOptions o;
  o.hls_list_file = write_text(out.dir, "list.m3u8", list_text(static_cast<int>(sources.size()), piece));
  o.rw_play_list = playlist_text(static_cast<int>(sources.size()), piece);
  o.hls_wrap = wrap;
  AVFormatContext* ic = nullptr;
  auto streams = streams_of(sources[0], &ic);
  HlsWriter w;
  EXPECT_EQ(w.writeHeader("peltopipe://" + folder + "/.m3u8", streams, o), 0);
  avformat_close_input(&ic);
  feed(w, sources, 0, restarting);
  EXPECT_EQ(w.closeLastSegment(), 0);
  EXPECT_EQ(w.writeTrailer(), 0);
  return out;
}

const ffxtest::ProbedPacket* first_video(const ffxtest::ProbedFile& f) {
  for (const auto& p : f.packets) {
    if (p.stream_index == 0) return &p;
  }
  return nullptr;
}

}  // namespace

// Three 10 s sources with a key frame every second: cut at the source ends, each segment starts
// with a key frame at the right time, and the segments joined decode without an error. Pieces whose
// time lines restart (marked as new source segments) and pieces that keep the stream's times give
// the same cuts.
TEST(HlsWriter, CutsAtSourceEndsOnKeyFrames) {
  struct Case {
    ffxtest::Cut cut;
    bool restarting;
    const char* folder;
  } cases[] = {{ffxtest::Cut::kResetOnly, true, "cut-restart"}, {ffxtest::Cut::kToolDefaults, false, "cut-keep"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(ffxtest::cut_name(c.cut));
    auto sources = ffxtest::segments("ts", 30, 10, c.cut);
    ASSERT_EQ(sources.size(), 3u);
    Written out = write_all(c.folder, sources, 10, c.restarting);
    ASSERT_EQ(out.factory->count(), 3);
    std::string concat;
    double first_start = 0;
    for (int k = 0; k < 3; ++k) {
      const std::string path = dump_queue(out.factory, std::to_string(k) + ".ts", out.dir);
      ASSERT_FALSE(path.empty()) << k;
      auto probed = ffxtest::probe_file(path);
      const auto* v = first_video(probed);
      ASSERT_NE(v, nullptr) << k;
      EXPECT_TRUE(v->key) << "segment " << k << " starts without a key frame";
      if (k == 0) first_start = v->pts;
      EXPECT_NEAR(v->pts - first_start, 10.0 * k, 0.05) << "segment " << k;
      EXPECT_NEAR(probed.content_end() - v->pts, 10.0, 0.1) << "segment " << k;
      std::ifstream in(path, std::ios::binary);
      concat += std::string(std::istreambuf_iterator<char>(in), {});
    }
    const std::string joined = write_text(out.dir, "joined.ts", concat);
    int status = 0;
    const std::string errors =
        testsupport::run_command("ffmpeg -nostdin -v error -i '" + joined + "' -f null - 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(errors, "");
    auto whole = ffxtest::probe_file(joined);
    EXPECT_NEAR(whole.content_end() - first_start, 30.0, 0.1);
  }
}

// A seek request for segment 2 clears the folder and restarts writing at 2.ts, counting from the end
// of source 1 plus 1 us; a request outside the list is dropped and leaves the queues alone.
TEST(HlsWriter, SeekRestartsAtTheAskedSegment) {
  auto sources = ffxtest::segments("ts", 30, 10, ffxtest::Cut::kToolDefaults);
  ASSERT_EQ(sources.size(), 3u);
  const std::string dir = testsupport::make_scratch_dir("hlsw-seek");
  auto* factory = CircleBufferFactory::get("seek-job", true);
  factory->clearCircleQueues(true, nullptr);
  HlsWriterOptions o;
  o.hls_list_file = write_text(dir, "list.m3u8", list_text(3, 10));
  o.rw_play_list = playlist_text(3, 10);
  AVFormatContext* ic = nullptr;
  auto streams = streams_of(sources[0], &ic);
  HlsWriter w;
  ASSERT_EQ(w.writeHeader("peltopipe://seek-job/.m3u8", streams, o), 0);
  avformat_close_input(&ic);
  feed(w, sources, 0, false);
  ASSERT_EQ(factory->count(), 3);

  {
    std::lock_guard<std::mutex> l(factory->seekMutex());
    factory->seekState() = {1, 7, -1};
    EXPECT_EQ(w.seek(factory), AVERROR(EINVAL));
    EXPECT_EQ(factory->seekState().pending, 0);
  }
  EXPECT_EQ(factory->count(), 3);

  {
    std::lock_guard<std::mutex> l(factory->seekMutex());
    factory->seekState() = {1, 2, -1};
    ASSERT_EQ(w.seek(factory), 0);
    EXPECT_EQ(factory->seekState().time, 20000001);
  }
  EXPECT_EQ(factory->names(), std::vector<std::string>{"2.ts"});
  feed(w, sources, 2, false);
  ASSERT_EQ(w.closeLastSegment(), 0);
  EXPECT_EQ(factory->names(), std::vector<std::string>{"2.ts"});
  auto probed = ffxtest::probe_file(dump_queue(factory, "2.ts", dir));
  const auto* v = first_video(probed);
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(v->key);
  auto src = ffxtest::probe_file(sources[2]);
  EXPECT_NEAR(v->pts, first_video(src)->pts, 0.05);
}

// With a wrap of 3 the fourth segment is written as 0.ts again; the folder keeps one queue per name.
TEST(HlsWriter, WrapReusesSegmentNames) {
  auto sources = ffxtest::segments("ts", 8, 2, ffxtest::Cut::kToolDefaults);
  ASSERT_EQ(sources.size(), 4u);
  Written out = write_all("wrap-job", sources, 2, false, 3);
  EXPECT_EQ(out.factory->count(), 3);
  auto probed = ffxtest::probe_file(dump_queue(out.factory, "0.ts", out.dir));
  auto fourth = ffxtest::probe_file(sources[3]);
  ASSERT_NE(first_video(probed), nullptr);
  EXPECT_NEAR(first_video(probed)->pts, first_video(fourth)->pts, 0.05);
}

// Bad lists and playlists are refused with -1 before anything is written; an output name with
// format directives is taken literally.
TEST(HlsWriter, RefusesMalformedInput) {
  auto sources = ffxtest::segments("ts", 30, 10, ffxtest::Cut::kToolDefaults);
  ASSERT_FALSE(sources.empty());
  const std::string dir = testsupport::make_scratch_dir("hlsw-bad");
  struct Case {
    const char* what;
    std::string list;
    std::string playlist;
  } cases[] = {
      {"bound without '&'", "http://a/0.ts?ts_start=0&ts_end=10\n", playlist_text(1, 10)},
      {"end missing", "http://a/0.ts?ts_start=0&x=1&\n", playlist_text(1, 10)},
      {"reversed bounds", "http://a/0.ts?ts_start=10&ts_end=2&\n", playlist_text(1, 10)},
      {"not a number", "http://a/0.ts?ts_start=abc&ts_end=2&\n", playlist_text(1, 10)},
      {"huge number", "http://a/0.ts?ts_start=0&ts_end=1e300&\n", playlist_text(1, 10)},
      {"negative", "http://a/0.ts?ts_start=-5&ts_end=2&\n", playlist_text(1, 10)},
      {"playlist without entries", list_text(1, 10), "#PLSEXTM3U\n#EXT-X-ENDLIST\n"},
      {"empty playlist", list_text(1, 10), ""},
  };
  AVFormatContext* ic = nullptr;
  auto streams = streams_of(sources[0], &ic);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HlsWriterOptions o;
    o.hls_list_file = write_text(dir, "bad.m3u8", c.list);
    o.rw_play_list = c.playlist;
    HlsWriter w;
    EXPECT_EQ(w.writeHeader("peltopipe://bad-job/.m3u8", streams, o), -1);
  }
  {
    HlsWriterOptions o;
    o.hls_list_file = dir + "/missing.m3u8";
    o.rw_play_list = playlist_text(1, 10);
    HlsWriter w;
    EXPECT_EQ(w.writeHeader("peltopipe://bad-job/.m3u8", streams, o), -1);
  }
  EXPECT_EQ(CircleBufferFactory::get("bad-job", false), nullptr);

  HlsWriterOptions o;
  o.hls_list_file = write_text(dir, "list.m3u8", list_text(1, 10));
  o.rw_play_list = playlist_text(1, 10);
  HlsWriter w;
  ASSERT_EQ(w.writeHeader(dir + "/out%s%n.m3u8", streams, o), 0);
  EXPECT_FALSE(w.hasFolder());
  feed(w, {sources[0]}, 0, false);
  EXPECT_EQ(w.writeTrailer(), 0);
  avformat_close_input(&ic);
  std::ifstream literal(dir + "/out%s%n0.ts", std::ios::binary);
  EXPECT_TRUE(literal.good());
}

// The playlist entry to source segment mapping the header writes out.
TEST(HlsWriter, PlaylistEntriesMapToTheNearestSourceEnd) {
  SourceSegments sources;
  ASSERT_EQ(parse_segment_list(list_text(3, 10), sources), 0);  // ends 10, 20, 30 s
  struct Case {
    std::vector<int64_t> playlist_ends_s;
    std::vector<int> groups;
  } cases[] = {
      {{7, 17, 27}, {0, 1}},      // before the first end; 3 s short of 20 is nearer than 7 s past 10
      {{15, 25, 35}, {0, 1}},     // halfway: the earlier one
      {{12, 40}, {0}},            // 2 s past 10 is nearer than 8 s short of 20
      {{40, 50, 60}, {2, 2}},     // beyond every source: the last
      {{10}, {}},                 // the last entry is never mapped
  };
  for (const auto& c : cases) EXPECT_EQ(playlist_groups(sources, c.playlist_ends_s), c.groups);
  EXPECT_TRUE(playlist_groups(SourceSegments{}, {10, 20}).empty());
}

// What the writer prints: each source segment with its bounds as the list writes them, the
// mapping, a template that names no segment, and a list without bounds (nothing to cut at).
TEST(HlsWriter, ConsoleTextsOfTheHeaderAndThePackets) {
  auto sources = ffxtest::segments("ts", 10, 10, ffxtest::Cut::kToolDefaults);
  ASSERT_FALSE(sources.empty());
  const std::string dir = testsupport::make_scratch_dir("hlsw-texts");
  AVFormatContext* ic = nullptr;
  auto streams = streams_of(sources[0], &ic);
  {
    HlsWriterOptions o;
    o.hls_list_file = write_text(dir, "list.m3u8", list_text(2, 10));
    o.rw_play_list = "#PLSEXTM3U\n#EXTINF:7\nhttp://a/p.ts\n#EXTINF:10\nhttp://a/0.ts\n#EXTINF:10\nhttp://a/1.ts\n";
    HlsWriter w;
    testing::internal::CaptureStdout();
    const int ret = w.writeHeader(dir + "/seg.m3u8", streams, o);
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(ret, 0);
    EXPECT_NE(out.find(" 0: start = 0.0,end: 10.0 endpts: 10000000 \nduration: 10000000 \n"), std::string::npos) << out;
    EXPECT_NE(out.find(" 1: start = 10.0,end: 20.0 endpts: 20000000 \nduration: 10000000 \n"), std::string::npos) << out;
    EXPECT_NE(out.find("group 0: 0\ngroup 1: 1\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("group 2:"), std::string::npos) << out;
    EXPECT_EQ(w.writeTrailer(), 0);
  }
  for (const char* name : {"peltopipe://.m3u8", ".m3u8"}) {
    SCOPED_TRACE(name);
    HlsWriterOptions o;
    o.hls_list_file = write_text(dir, "list.m3u8", list_text(1, 10));
    o.rw_play_list = playlist_text(1, 10);
    HlsWriter w;
    testing::internal::CaptureStdout();
    const int ret = w.writeHeader(name, streams, o);
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ret, AVERROR(EINVAL));
    const std::string tmpl = std::string(name).substr(0, std::string(name).rfind('.')) + "%d.ts";
    EXPECT_NE(out.find("Invalid segment filename template '" + tmpl + "'\n"), std::string::npos) << out;
  }
  {
    HlsWriterOptions o;
    o.hls_list_file = write_text(dir, "nobounds.m3u8", "#EXTM3U\n#EXTINF:10,\nhttp://a/0.ts\n");
    o.rw_play_list = playlist_text(1, 10);
    HlsWriter w;
    ASSERT_EQ(w.writeHeader(dir + "/plain.m3u8", streams, o), 0);
    testing::internal::CaptureStdout();
    feed(w, {sources[0]}, 0, false);
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    const size_t first = out.find("Not enough parameter.\n");
    EXPECT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find("Not enough parameter.", first + 1), std::string::npos) << "once per segment";
    EXPECT_EQ(w.writeTrailer(), 0);
  }
  avformat_close_input(&ic);
}

TEST(HlsWriter, FolderNames) {
  struct Case {
    const char* tmpl;
    bool pipe;
    const char* folder;
  } cases[] = {{"peltopipe://7/%d.ts", true, "7"},
               {"peltopipe://a/b/12/%d.ts", true, "12"},
               {"peltopipe://%d.ts", true, ""},
               {"/tmp/x/%d.ts", false, ""},
               {"http://7/%d.ts", false, ""}};
  for (const auto& c : cases) {
    std::string folder = "?";
    EXPECT_EQ(hls_folder_name(c.tmpl, folder), c.pipe) << c.tmpl;
    EXPECT_EQ(folder, c.folder) << c.tmpl;
  }
}

// --- circle buffers --------------------------------------------------------------------------------

TEST(CircleBuffer, RewindGivesTheSameChunksAgain) {
  auto b = createCircleBuffer();
  EXPECT_TRUE(b->isEmpty());
  for (int i = 0; i < 50; ++i) {
    std::string chunk(static_cast<size_t>(i * 37 + 1), static_cast<char>('a' + i % 26));
    ASSERT_EQ(b->put(chunk.data(), chunk.size()), 0);
  }
  EXPECT_EQ(b->count(), 50);
  EXPECT_EQ(b->completeSize(), 0);
  b->setComplete();
  EXPECT_EQ(b->put("x", 1), -1);
  const std::string first = read_queue(*b);
  CircleChunk c;
  EXPECT_EQ(b->get(c), -1);
  b->rewind();
  EXPECT_EQ(read_queue(*b), first);
  EXPECT_EQ(b->completeSize(), static_cast<int64_t>(first.size()));
}

TEST(CircleBufferFactory, QueueNamesLongerThan15AreRefused) {
  auto* f = CircleBufferFactory::get("names", true);
  f->clearCircleQueues(true, nullptr);
  EXPECT_NE(f->createCircleQueue("123456789012.ts"), nullptr);  // 15 characters
  EXPECT_EQ(f->createCircleQueue("1234567890123.ts"), nullptr);
  EXPECT_EQ(f->createCircleQueue(""), nullptr);
  EXPECT_EQ(f->count(), 1);
  EXPECT_EQ(CircleBufferFactory::get("", true), nullptr);
  EXPECT_EQ(CircleBufferFactory::get("never-made", false), nullptr);
  EXPECT_EQ(CircleBufferFactory::get("names", false), f);
}

// The 21st live queue waits until one of the 20 is released; a waiting creator gives up when its
// interrupt answers.
TEST(CircleBufferFactory, TwentyFirstQueueWaitsForARelease) {
  auto* f = CircleBufferFactory::get("capacity", true);
  f->clearCircleQueues(true, nullptr);
  for (int i = 0; i < 20; ++i) ASSERT_NE(f->createCircleQueue(std::to_string(i) + ".ts"), nullptr);
  std::atomic<bool> made{false};
  std::thread creator([&] { made = f->createCircleQueue("20.ts") != nullptr; });
  for (int i = 0; i < 20000 && f->waitingCreators() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(f->waitingCreators(), 1);
  EXPECT_EQ(f->count(), 20);
  EXPECT_FALSE(made.load());
  EXPECT_TRUE(f->releaseCircleBuffer("3.ts"));
  creator.join();
  EXPECT_TRUE(made.load());
  EXPECT_EQ(f->count(), 20);
  EXPECT_EQ(f->names().front(), "20.ts");

  std::atomic<bool> stop{false};
  std::shared_ptr<CircleBuffer> refused = std::make_shared<CircleBuffer>();
  std::thread waiter([&] { refused = f->createCircleQueue("21.ts", [&] { return stop.load(); }); });
  for (int i = 0; i < 20000 && f->waitingCreators() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop = true;
  waiter.join();
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(f->waitingCreators(), 0);
}

// Clearing keeps the named queue, and without "all" only the complete ones go; a reader that holds a
// queue keeps its bytes after the folder let it go.
TEST(CircleBufferFactory, ClearKeepsWhatItMustAndReadersKeepTheirBytes) {
  auto* f = CircleBufferFactory::get("clear", true);
  f->clearCircleQueues(true, nullptr);
  auto a = f->createCircleQueue("0.ts");
  auto b = f->createCircleQueue("1.ts");
  auto c = f->createCircleQueue("2.ts");
  a->put("abc", 3);
  a->setComplete();
  c->setComplete();
  EXPECT_EQ(f->clearCircleQueues(false, "2.ts"), 1);
  EXPECT_EQ(f->names(), (std::vector<std::string>{"2.ts", "1.ts"}));
  EXPECT_EQ(f->clearCircleQueues(true, nullptr), 2);
  EXPECT_EQ(f->count(), 0);
  EXPECT_EQ(read_queue(*a), "abc");
  EXPECT_FALSE(f->releaseCircleBuffer("0.ts"));
  // Capacity came back for every cleared queue.
  for (int i = 0; i < 20; ++i) ASSERT_NE(f->createCircleQueue(std::to_string(i) + ".ts"), nullptr);
  f->clearCircleQueues(true, nullptr);
}
