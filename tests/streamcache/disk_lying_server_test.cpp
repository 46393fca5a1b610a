// A media server that lies in its answers, or replaces its file between two range requests: each
// play (a process of its own, through the rwstream function interface, with a disk cache) serves
// only bytes of one version of the file, or fails with its reason; it never draws more than a few
// requests a second once the lies begin, and it ends. The play after it, with the server gone,
// replays from the disk cache nothing but bytes of one version either.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk_play.h"
#include "streamcache/error_tags.h"
#include "streamcache/http_client.h"
#include "streamcache/rwstream.h"
#include "support/http_faults.h"
#include "support/media.h"
#include "support/network_drop.h"
#include "support/test_paths.h"

namespace fs = std::filesystem;
using namespace streamcache;
using testsupport::LyingRangeServer;
using Lie = testsupport::LyingRangeServer::Lie;
using Validators = testsupport::LyingRangeServer::Validators;

namespace {
namespace disk_lying_server_test {

std::string random_bytes(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// Two blocks, the second one partly filled; the honest first answer brings the first block.
constexpr size_t kFileSize = 400000;
constexpr long long kHonestPart = 262144;
// After the first lying answer, no second of the play may see more requests than this: the
// stream's own bound on requests to a failing server (an honest part ending where it said is
// followed at once, but the file needs few of those).
constexpr int kMaxRequestsPerSecond = 3;
// The open time-out of the lying plays, which also bounds how long reads that bring nothing go on.
constexpr int kOpenTimeoutMs = 3000;
// Generous: the slowest case needs a few seconds.
constexpr int64_t kPlayBoundUs = 60'000'000;

class LyingServerTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = testsupport::make_scratch_dir("lying"); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Whether `p` read a beginning of `old_` or of `new_` (the probe reads from 0 on).
  bool one_version(const disktest::Play& p) const {
    if (p.bytes < 0 || p.bytes > static_cast<int64_t>(kFileSize)) return false;
    if (p.bytes == 0) return true;  // the probe prints no digest then
    for (const std::string* v : {&old_, &new_}) {
      if (p.sha == testsupport::sha256_hex(v->data(), static_cast<size_t>(p.bytes))) return true;
    }
    return false;
  }

  std::string root_;
  const std::string old_ = random_bytes(kFileSize, 53);
  const std::string new_ = random_bytes(kFileSize, 54);
};

// Whether every request asked for the file as HTTP has it: the coding it can store, and "If-Range"
// only with a strong entity tag, or a strong date when the answers carried no entity tag: one at
// least a minute before the "Date" of the answer that carried it, sent then in every request after
// the first.
void expect_sound_requests(const LyingRangeServer& server, Validators validators, Lie lie) {
  bool first = true;
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.header("Accept-Encoding"), "identity") << r.raw;
    const std::string if_range = r.header("If-Range");
    if (validators == Validators::kOldDateOnly && !first) {
      EXPECT_EQ(if_range, LyingRangeServer::origin_date()) << r.raw;
      continue;
    }
    first = false;
    if (if_range.empty()) continue;
    // A server that names its version late names the old file's strong tag.
    if (validators == Validators::kStrongTagAndDate || lie == Lie::kNamedLate || lie == Lie::kNamedLateThenChanged ||
        lie == Lie::kNamedLateTagOnly || lie == Lie::kNamedLateBadDate) {
      EXPECT_EQ(if_range, LyingRangeServer::old_etag()) << r.raw;
    } else {
      ADD_FAILURE() << "no \"If-Range\" may be sent for a weak tag, a weak date or none (" << static_cast<int>(lie)
                    << "): " << r.raw;
    }
  }
}

TEST_F(LyingServerTest, EveryPlayServesAndStoresOneVersionOrFailsWithItsReasonAndEnds) {
  struct Case {
    const char* name;
    Lie lie;
    int honest_requests;
    int want_result;  // 0: the whole old file is read
    int want_last_error;
    Validators validators = Validators::kStrongTagAndDate;
    // The play reads a transforming proxy's whole answer live (LyingRangeServer::transformed) and
    // keeps none of it: the replay has nothing to read.
    bool proxy_body = false;
  };
  const Case cases[] = {
      {"changed, If-Range ignored", Lie::kNewVersionIgnoringIfRange, 1, kRwsResourceChanged, kHCHG},
      {"changed, If-Range honoured", Lie::kNewVersionHonouringIfRange, 1, kRwsResourceChanged, kHCHG},
      {"changed, only the date tells", Lie::kNewDateOnly, 1, kRwsResourceChanged, kHCHG},
      {"changed under the same weak tag, a whole answer to a stale If-Range", Lie::kNewVersionSameTag, 1,
       kRwsResourceChanged, kHCHG, Validators::kWeakTagAndDate},
      {"changed under the same weak tag, If-Range ignored", Lie::kNewVersionSameTagIgnoringIfRange, 1,
       kRwsResourceChanged, kHCHG, Validators::kWeakTagAndDate},
      // A strong tag names one version whatever the dates say (nodes of one service stamp the same
      // bytes differently); a weak one proves nothing without the date.
      {"the same strong tag under another date (honest)", Lie::kSameTagNewDate, 1, 0, 0},
      {"the same weak tag under another date", Lie::kSameTagNewDate, 1, kRwsResourceChanged, kHCHG,
       Validators::kWeakTagAndDate},
      {"a strong tag that differs, the same date", Lie::kNewVersionSameDate, 1, kRwsResourceChanged, kHCHG},
      {"changed, a whole answer without validators to If-Range", Lie::kNewVersionWholeBare, 1,
       kRwsResourceChanged, kHCHG},
      {"no validators first, the new version names some", Lie::kNewVersionIgnoringIfRange, 1, kRwsResourceChanged,
       kHCHG, Validators::kNone},
      // A stream whose first answer named no version takes it from the first that names one.
      {"no validators first, then the same file names some (honest)", Lie::kNamedLate, 1, 0, 0, Validators::kNone},
      {"no validators first, then some, then others", Lie::kNamedLateThenChanged, 1, kRwsResourceChanged, kHCHG,
       Validators::kNone},
      // Answers that bring nothing of what they declare are asked again while they come and go; one
      // that keeps coming ends the play with its reason.
      {"a part's header and nothing, four times (honest)", Lie::kEmptyPartsFourTimes, 1, 0, 0},
      {"a part's header and nothing, for ever", Lie::kEmptyParts, 1, kHSHT, kHSHT},
      {"Content-Range ends early, junk behind", Lie::kPartEndsEarlyWithJunk, 1, 0, 0},
      {"body longer than Content-Length", Lie::kLengthShortWithJunk, 1, 0, 0},
      {"Content-Range starts 4 KiB later", Lie::kStartsLater, 1, kHRNG, kHRNG},
      {"Content-Range starts 60 KiB earlier (honest)", Lie::kStartsEarlier, 1, 0, 0},
      {"Content-Range starts 60 KiB earlier, weak tag (honest)", Lie::kStartsEarlier, 1, 0, 0,
       Validators::kWeakTagAndDate},
      {"Content-Range names no first byte", Lie::kRangeWithoutStart, 1, kHRNG, kHRNG},
      {"multipart/byteranges part", Lie::kMultipart, 1, kHRNG, kHRNG},
      {"gzip-encoded part under the same tag", Lie::kGzip, 1, kHENC, kHENC},
      {"half the body, then closed", Lie::kHalfBodyThenClose, 1, 0, 0},
      {"half the body, then closed, no validators (honest)", Lie::kHalfBodyThenClose, 1, 0, 0, Validators::kNone},
      // Honest servers that ignore ranges: the whole file again, under the validators held.
      {"Range ignored from the first request", Lie::kIgnoresRange, 0, 0, 0},
      {"Range ignored later, strong tag", Lie::kIgnoresRange, 1, 0, 0},
      {"Range ignored later, weak tag", Lie::kIgnoresRange, 1, 0, 0, Validators::kWeakTagAndDate},
      {"Range ignored later, no validators", Lie::kIgnoresRange, 1, 0, 0, Validators::kNone},
      {"redirect loop at the open", Lie::kRedirectLoop, 0, kRwsNoSize, kHORD},
      {"redirect loop later", Lie::kRedirectLoop, 1, kHORD, kHORD},
      // A date goes into "If-Range" only when it is strong, a minute or more before the "Date" of
      // the answer that carried it; without one, a whole answer is a server that ignores ranges.
      {"a date only, years old (honest)", Lie::kNone, 1, 0, 0, Validators::kOldDateOnly},
      {"a date only, a second old (honest)", Lie::kNone, 1, 0, 0, Validators::kFreshDateOnly},
      {"a date only, a second old, Range ignored later (honest)", Lie::kIgnoresRange, 1, 0, 0,
       Validators::kFreshDateOnly},
      {"a date only, years old, changed", Lie::kNewDateOnly, 1, kRwsResourceChanged, kHCHG, Validators::kOldDateOnly},
      {"a date only, a second old, changed", Lie::kNewDateOnly, 1, kRwsResourceChanged, kHCHG,
       Validators::kFreshDateOnly},
      // A transforming proxy's answer (203) is never joined with other bytes nor kept; alone it plays.
      {"203 of a transformed file after the origin's first part", Lie::kTransformed203, 1, kRwsResourceChanged, kHCHG},
      {"203 of a transformed file from the first request", Lie::kTransformed203, 0, 0, 0,
       Validators::kStrongTagAndDate, true},
      // Late validators of the same size are refused only on evidence of a change.
      {"no validators first, then a strong tag alone (honest)", Lie::kNamedLateTagOnly, 1, 0, 0, Validators::kNone},
      {"no validators first, then a date that cannot be read (honest)", Lie::kNamedLateBadDate, 1, 0, 0,
       Validators::kNone},
      // A status the stream does not take ends the read, when it keeps coming, with a named tag.
      {"304 for ever", Lie::kNotModified, 1, kHEIO, kHEIO},
  };
  const std::string proxy_body = LyingRangeServer::transformed(old_);
  const std::string proxy_sha = testsupport::sha256_hex(proxy_body.data(), proxy_body.size());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LyingRangeServer server(old_, new_, c.lie, c.honest_requests, kHonestPart, "127.0.0.1", c.validators);
    ASSERT_TRUE(server.start());
    const std::string key = "Ly" + std::to_string(n);
    const std::string url = server.url("/media/fileid/" + key + "/a.bin");
    const std::string home = root_ + "/home" + std::to_string(n++);

    disktest::Play first = disktest::play(home, url, 120000, kOpenTimeoutMs);
    EXPECT_TRUE(c.proxy_body || one_version(first)) << first.line;
    EXPECT_LT(first.total_us, kPlayBoundUs) << first.line;
    if (c.proxy_body) {
      EXPECT_TRUE(first.ok) << first.line;
      EXPECT_EQ(first.sha, proxy_sha) << first.line;
    } else if (c.want_result == 0) {
      EXPECT_TRUE(first.ok) << first.line;
      EXPECT_EQ(first.bytes, static_cast<int64_t>(kFileSize)) << first.line;
      EXPECT_EQ(first.sha, testsupport::sha256_hex(old_.data(), old_.size()));
    } else {
      EXPECT_FALSE(first.ok) << first.line;
      EXPECT_EQ(first.result, c.want_result) << tag_text(first.result) << ": " << first.line;
    }
    EXPECT_EQ(first.last_error, c.want_last_error) << tag_text(first.last_error) << ": " << first.line;
    expect_sound_requests(server, c.validators, c.lie);

    const auto times = server.request_times_ms();
    const size_t first_lie = static_cast<size_t>(c.honest_requests);
    std::printf("[   INFO   ] %s: %zu requests, %lld ms, %lld bytes, result %s, last error %s\n", c.name,
                times.size(), static_cast<long long>(first.total_us / 1000), static_cast<long long>(first.bytes),
                tag_text(first.result).c_str(), tag_text(first.last_error).c_str());
    ASSERT_GT(times.size(), first_lie);
    if (c.lie == Lie::kRedirectLoop) {
      // One attempt: the redirects it may follow and the one that ends it.
      EXPECT_LE(times.size(), first_lie + http_client_t::kMaxRedirects + 1);
    } else if (c.lie == Lie::kPartEndsEarlyWithJunk || c.lie == Lie::kLengthShortWithJunk) {
      // Answers that end where they say are parts, whatever follows them on the connection (it is
      // never read): each is followed at once, and there are as many as the rest of the file needs.
      const size_t parts = static_cast<size_t>((static_cast<long long>(kFileSize) - kHonestPart +
                                                LyingRangeServer::kJunkDeclared - 1) / LyingRangeServer::kJunkDeclared);
      EXPECT_LE(times.size(), first_lie + parts);
    } else {
      EXPECT_LE(testsupport::busiest_second(times, first_lie), kMaxRequestsPerSecond) << times.size() << " requests";
    }

    // With the server gone, the disk cache replays nothing but the old file's bytes (a play whose
    // entry holds a part only waits for the server's return: a few seconds of that are enough).
    server.stop();
    disktest::Play replay = disktest::play(home, url, c.want_result == 0 ? 20000 : 3000, 1500);
    EXPECT_TRUE(one_version(replay)) << replay.line;
    if (c.proxy_body) {
      // Nothing of the proxy's bytes was kept.
      EXPECT_FALSE(replay.ok) << replay.line;
      EXPECT_EQ(replay.bytes, 0) << replay.line;
    } else if (c.want_result == 0) {
      EXPECT_TRUE(replay.ok) << replay.line;
      EXPECT_EQ(replay.sha, testsupport::sha256_hex(old_.data(), old_.size())) << replay.line;
      EXPECT_EQ(replay.received_kb, 0) << replay.line;
    }
    if (c.want_result == kRwsResourceChanged) {
      // The entry was dropped: nothing of either version is left to replay.
      EXPECT_EQ(replay.bytes, 0) << replay.line;
    }
  }
}

// An entry stored by an earlier run of the application, played again against a server whose file
// changed while the application was closed, or with an "info" of an older form or damaged: the
// next play serves bytes of one version only (the stored ones joined only with bytes shown to be of
// their version), or fails with its reason; so does the replay from disk with the server gone.
TEST_F(LyingServerTest, AStoredEntryIsJoinedOnlyWithBytesOfItsOwnVersion) {
  enum class Info {
    kKept,
    kSizeAlone,        // as stored before validators were kept
    kOldValidators,    // "VAL1" validators without a checksum, as stored before "info" had one
    kCutShort,
    kFlippedSizeBit,   // one bit of the size: 256 bytes more than the file
  };
  struct Case {
    const char* name;
    Validators validators;  // what the server sent when the entry was stored
    Lie lie;                // what it serves on the next play (kNone: the same file)
    Info info;
    bool server_back;       // the server answers the next play; else the entry alone is read
    int want_result;        // 0: the next play reads the whole file
    bool want_new;          // ... of the new version
  };
  const Case cases[] = {
      {"unchanged, strong tag", Validators::kStrongTagAndDate, Lie::kNone, Info::kKept, true, 0, false},
      {"unchanged, weak tag and date", Validators::kWeakTagAndDate, Lie::kNone, Info::kKept, true, 0, false},
      {"unchanged, no validators", Validators::kNone, Lie::kNone, Info::kKept, true, 0, false},
      {"unchanged, Range ignored now", Validators::kStrongTagAndDate, Lie::kIgnoresRange, Info::kKept, true, 0, false},
      {"changed, new tag", Validators::kStrongTagAndDate, Lie::kNewVersionIgnoringIfRange, Info::kKept, true,
       kRwsResourceChanged, false},
      {"changed under the same weak tag", Validators::kWeakTagAndDate, Lie::kNewVersionSameTag, Info::kKept, true,
       kRwsResourceChanged, false},
      {"changed under the same weak tag, If-Range ignored", Validators::kWeakTagAndDate,
       Lie::kNewVersionSameTagIgnoringIfRange, Info::kKept, true, kRwsResourceChanged, false},
      {"unchanged under the same strong tag, new date", Validators::kStrongTagAndDate, Lie::kSameTagNewDate,
       Info::kKept, true, 0, false},
      {"changed, a new strong tag under the same date", Validators::kStrongTagAndDate, Lie::kNewVersionSameDate,
       Info::kKept, true, kRwsResourceChanged, false},
      {"stored without validators, the new version names some", Validators::kNone, Lie::kNewVersionIgnoringIfRange,
       Info::kKept, true, kRwsResourceChanged, false},
      {"size alone, changed", Validators::kStrongTagAndDate, Lie::kNewVersionIgnoringIfRange, Info::kSizeAlone,
       true, 0, true},
      {"unchecked validators, unchanged", Validators::kStrongTagAndDate, Lie::kNone, Info::kOldValidators, true, 0,
       false},
      {"size alone, server gone", Validators::kStrongTagAndDate, Lie::kNone, Info::kSizeAlone, false,
       kRwsNoSize, false},
      {"info cut short, server gone", Validators::kStrongTagAndDate, Lie::kNone, Info::kCutShort, false,
       kRwsNoSize, false},
      {"one bit of the size flipped, server gone", Validators::kStrongTagAndDate, Lie::kNone,
       Info::kFlippedSizeBit, false, kRwsNoSize, false},
      {"one bit of the size flipped", Validators::kStrongTagAndDate, Lie::kNone, Info::kFlippedSizeBit, true, 0,
       false},
  };
  const std::string old_sha = testsupport::sha256_hex(old_.data(), old_.size());
  const std::string new_sha = testsupport::sha256_hex(new_.data(), new_.size());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "St" + std::to_string(n);
    const std::string path = "/media/fileid/" + key + "/a.bin";
    const std::string home = root_ + "/stored" + std::to_string(n++);
    const std::string dir = home + "/" + key + "_MV";
    {
      LyingRangeServer before(old_, new_, Lie::kNone, 0, kHonestPart, "127.0.0.1", c.validators);
      ASSERT_TRUE(before.start());
      disktest::Play first = disktest::play(home, before.url(path));
      ASSERT_TRUE(first.ok) << first.line;
      ASSERT_EQ(first.sha, old_sha);
    }
    // The second block was recycled while the application was closed: the next play asks for it.
    if (c.server_back) {
      ASSERT_TRUE(fs::remove(dir + "/1"));
    }
    std::string info;
    {
      std::ifstream in(dir + "/info", std::ios::binary);
      info.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_GE(info.size(), 8u);
    switch (c.info) {
      case Info::kKept: break;
      case Info::kSizeAlone: info.resize(8); break;
      case Info::kOldValidators: {
        info.resize(8);
        info += "VAL1";
        for (const std::string v : {LyingRangeServer::old_etag(), LyingRangeServer::old_date()}) {
          const uint16_t length = static_cast<uint16_t>(v.size());
          info.append(reinterpret_cast<const char*>(&length), sizeof length);
          info += v;
        }
        break;
      }
      case Info::kCutShort: info.resize(info.size() - 3); break;
      case Info::kFlippedSizeBit: info[1] = static_cast<char>(info[1] ^ 0x01); break;
    }
    std::ofstream(dir + "/info", std::ios::binary | std::ios::trunc).write(info.data(), static_cast<std::streamsize>(info.size()));

    disktest::Play next;
    std::string url = "http://127.0.0.1:1" + path;  // no server: the entry alone is read
    if (c.server_back) {
      LyingRangeServer after(old_, new_, c.lie, 0, kHonestPart, "127.0.0.1", c.validators);
      ASSERT_TRUE(after.start());
      url = after.url(path);
      next = disktest::play(home, url, 20000, kOpenTimeoutMs);
      expect_sound_requests(after, c.validators, c.lie);
    } else {
      next = disktest::play(home, url, 20000, 1500);
    }
    std::printf("[   INFO   ] %s: next play %lld bytes, %lld KB received, result %s, last error %s\n", c.name,
                static_cast<long long>(next.bytes), static_cast<long long>(next.received_kb),
                tag_text(next.result).c_str(), tag_text(next.last_error).c_str());
    EXPECT_TRUE(one_version(next)) << next.line;
    if (c.want_result == 0) {
      EXPECT_TRUE(next.ok) << next.line;
      EXPECT_EQ(next.sha, c.want_new ? new_sha : old_sha) << next.line;
      EXPECT_GT(next.received_kb, 0) << next.line;
    } else {
      EXPECT_FALSE(next.ok) << next.line;
      EXPECT_EQ(next.result, c.want_result) << tag_text(next.result) << ": " << next.line;
      // An entry of no known size is dropped: nothing of it is read.
      if (c.want_result == kRwsNoSize) {
        EXPECT_EQ(next.bytes, 0) << next.line;
      }
    }

    // With the server gone, the disk cache replays one version only: the whole file the next play
    // read, nothing of a dropped entry.
    disktest::Play replay = disktest::play(home, url, 20000, 1500);
    EXPECT_TRUE(one_version(replay)) << replay.line;
    if (c.want_result == 0) {
      EXPECT_TRUE(replay.ok) << replay.line;
      EXPECT_EQ(replay.sha, c.want_new ? new_sha : old_sha) << replay.line;
      EXPECT_EQ(replay.received_kb, 0) << replay.line;
    } else {
      EXPECT_EQ(replay.bytes, 0) << replay.line;
    }
  }
}

}  // namespace disk_lying_server_test
}  // namespace
