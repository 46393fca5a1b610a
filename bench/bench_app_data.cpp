// The list data layer's hot spots: a row's model from a store of 10,000 videos, and the offline
// cache's write and read of one 20-video first page (the work done on the main thread per answer).
#include <benchmark/benchmark.h>

#include "app/lists/current_user.h"
#include "app/lists/data_cache.h"
#include "app/lists/models.h"
#include "app/lists/videos_manager.h"
#include "bench_usage.h"
#include "platform/env.h"
#include "support/test_paths.h"

using apputils::Json;

namespace {

// The same i gives the same record, so repeated setups write identical data. Adding 100000 keeps
// the number at six digits, so ids stay unique and equally long: video(0) ends in 100000,
// video(9999) in 109999.
Json video(int i) {
  const std::string id = "XNjQ0MTk2" + std::to_string(100000 + i);
  return Json{{"videoID", id},
              {"videoTitle", "全景视频 " + std::to_string(i)},
              {"videoBigThumb", "http://127.0.0.1:8083/cover/" + id + ".png"},
              {"videoThumb", "http://127.0.0.1:8083/cover/" + id + ".jpg"},
              {"intro", "A 360-degree video of the loopback catalogue, number " + std::to_string(i)},
              {"shareUrl", "http://127.0.0.1:8080/share/" + id},
              {"sharePic", "http://127.0.0.1:8083/cover/" + id + ".jpg"},
              {"published", "2026-12-01"},
              {"isParanoma", 1},
              {"playCount", 1000 + i},
              {"favorCount", i % 17},
              {"isFavorite", i % 2},
              {"duration", 240},
              {"user", {{"id", "owner1"}, {"name", "Loopback"}, {"avatar", "http://127.0.0.1:8083/avatar/o.jpg"}}}};
}

// Each benchmark calls this first, since a filter may run any one of them alone and the library
// may enter a function several times. The plain static flag takes no lock, which suits benchmarks
// registered without threads.
void setUp() {
  static bool done = false;
  if (done) return;
  done = true;
  platform::set_env_override("ZIZEZER_HOME", testsupport::make_scratch_dir("bench-app-data"));
  applists::setCurrentUserIdProvider([] { return std::optional<std::string>("bench-user"); });
}

// Filling the store and collecting the ids happen before the state loop, so only the lookups are
// timed.
void BM_VideoModelForVid(benchmark::State& state) {
  setUp();
  auto& store = VideosManager::shareManager();
  Json all = Json::array();
  for (int i = 0; i < 10000; ++i) all.push_back(video(i));
  store.writeVideos(all);
  const auto ids = VideosManager::vidsFromVideoList(all);
  size_t i = 0;
  for (auto _ : state) {
    // The index wraps round, so the run can outlast the list: with 10,000 ids, iteration 10,000
    // reads ids[0] again. The modulo needs ids to be non-empty.
    auto m = store.videoModelForVid(ids[i++ % ids.size()]);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_VideoModelForVid);

Json page() {
  Json videos = Json::array();
  for (int i = 0; i < 20; ++i) videos.push_back(video(i));
  return Json{{"msg", "success"}, {"result", {{"pl", 20}, {"pn", 1}, {"total", 45}, {"videos", videos}}}};
}

void BM_DataCacheWritePage(benchmark::State& state) {
  setUp();
  // Built once ahead of the loop, so making the JSON doesn't count towards the write.
  const Json answer = page();
  for (auto _ : state) benchmark::DoNotOptimize(DataCache::shareManager().writeDictionary(answer, "recommand"));
}
BENCHMARK(BM_DataCacheWritePage)->Unit(benchmark::kMicrosecond);

void BM_DataCacheReadPage(benchmark::State& state) {
  setUp();
  // This untimed write gives the loop an entry to read even when the write benchmark hasn't run;
  // both must use the same key.
  DataCache::shareManager().writeDictionary(page(), "recommand");
  for (auto _ : state) {
    auto d = DataCache::shareManager().readDictionaryForKey("recommand");
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DataCacheReadPage)->Unit(benchmark::kMicrosecond);

}  // namespace

ZZ_BENCHMARK_MAIN(
    "usage: bench_app_data [GOOGLE BENCHMARK OPTIONS]\n"
    "The list data layer's hot spots: a row's model from a store of 10,000 videos, and the offline\n"
    "cache's write and read of one 20-video first page.\n")
