// The fuzz targets run in the default build too: each seed of their corpus and a few thousand
// deterministic mutations of the seeds go through the same entry points libFuzzer calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Runs the fuzz targets as ordinary tests: runTarget loads one target's corpus, feeds it every
// seed unchanged, then feeds it mutations built from those seeds. A broken invariant aborts the
// process instead of returning, so the return values are not examined. The inputs follow from the
// sorted pool and a single Rng, which makes a run repeatable.
extern "C" int fuzzXml_reader(const std::uint8_t*, std::size_t);
extern "C" int fuzzXml_writer(const std::uint8_t*, std::size_t);
extern "C" int fuzzXml_converter(const std::uint8_t*, std::size_t);

namespace {

std::vector<std::string> seeds(const char* target) {
  std::vector<std::string> out;
  const std::filesystem::path dir = std::filesystem::path(ZZ_AIRPLAY_TEST_DIR) / "fuzz" / "corpus" / target;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream f(entry.path(), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    out.push_back(s.str());
  }
  // Directory iteration order is unspecified and mutate picks seeds by index, so sorting keeps the
  // same random numbers tied to the same seeds.
  std::sort(out.begin(), out.end());
  return out;
}

struct Rng {
  std::uint64_t s;
  // Xorshift step: the state must start nonzero, since zero would map to zero forever.
  std::uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  std::size_t below(std::size_t n) { return n ? next() % n : 0; }
};

// Byte flips, interesting bytes, insertions, deletions and splices with another seed.
std::string mutate(const std::vector<std::string>& pool, Rng& rng) {
  std::string s = pool[rng.below(pool.size())];
  const int rounds = 1 + static_cast<int>(rng.below(8));
  static const char kInteresting[] = "<>/!?-[]=\"'&;#x\0\xff\xc3\xa9 \n";
  for (int r = 0; r < rounds; ++r) {
    switch (rng.below(5)) {
      case 0:
        if (!s.empty()) s[rng.below(s.size())] ^= static_cast<char>(1u << rng.below(8));
        break;
      case 1:
        // sizeof minus one drops only the terminating null; the null inside the list stays a
        // candidate, where strlen would stop at it.
        if (!s.empty()) s[rng.below(s.size())] = kInteresting[rng.below(sizeof kInteresting - 1)];
        break;
      case 2:
        s.insert(rng.below(s.size() + 1), 1 + rng.below(4), kInteresting[rng.below(sizeof kInteresting - 1)]);
        break;
      case 3:
        if (!s.empty()) {
          const std::size_t at = rng.below(s.size());
          // The length stays within the bytes left: with size 10 and at 7, min gives 3 and 1 to 3
          // bytes go.
          s.erase(at, 1 + rng.below(std::min<std::size_t>(8, s.size() - at)));
        }
        break;
      default: {
        const std::string& other = pool[rng.below(pool.size())];
        const std::size_t from = rng.below(other.size() + 1);
        s.insert(rng.below(s.size() + 1), other.substr(from, rng.below(16)));
      }
    }
  }
  return s;
}

void runTarget(const char* target, int (*fn)(const std::uint8_t*, std::size_t), int mutations) {
  const std::vector<std::string> pool = seeds(target);
  // mutate indexes the pool, so an empty corpus must end the test here.
  ASSERT_FALSE(pool.empty());
  for (const std::string& s : pool) fn(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  // ZZ_FUZZ_MUTATIONS and ZZ_FUZZ_SEED widen a local run; the default run stays the same every time.
  if (const char* env = getenv("ZZ_FUZZ_MUTATIONS")) mutations = atoi(env);
  Rng rng{0x9E3779B97F4A7C15ull ^ (getenv("ZZ_FUZZ_SEED") ? strtoull(getenv("ZZ_FUZZ_SEED"), nullptr, 10) : 0)};
  for (int i = 0; i < mutations; ++i) {
    // Each mutation starts again from an original seed; mutated inputs never enter the pool.
    const std::string s = mutate(pool, rng);
    fn(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
}

TEST(FuzzCorpus, ReaderSurvivesSeedsAndMutations) { runTarget("reader", fuzzXml_reader, 4000); }
TEST(FuzzCorpus, WriterSurvivesSeedsAndMutations) { runTarget("writer", fuzzXml_writer, 4000); }
TEST(FuzzCorpus, ConverterSurvivesSeedsAndMutations) { runTarget("converter", fuzzXml_converter, 3000); }

}  // namespace
