// The list screens' main-thread work: the preview's cut and combine of a 4096 x 2048 cover (against
// a plain copy of the same bytes, with the peak memory it adds), and a hot-list reload of 200 rows:
// each row's model from the store and the row's configuration, per frame of 2 visible rows and for
// all 200.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstring>

#include "app/lists/current_user.h"
#include "app/lists/models.h"
#include "app/lists/ui/video_rows.h"
#include "app/lists/videos_manager.h"
#include "bench_usage.h"
#include "platform/env.h"
#include "platform/ui/testing/driver.h"
#include "support/test_paths.h"

using apputils::Json;
using namespace platform::ui;

namespace {

std::shared_ptr<const Image> cover() {
  static std::shared_ptr<const Image> img = [] {
    const int w = 4096, h = 2048;
    std::vector<uint32_t> px(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) px[static_cast<size_t>(y) * w + x] = x < w / 2 ? 0xffff0000u : 0xff0000ffu;
    return Image::fromPixels(w, h, 1, std::move(px));
  }();
  return img;
}

long maxRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_PreviewCutAndCombine4096(benchmark::State& state) {
  auto img = cover();
  const long before = maxRssKiB();
  for (auto _ : state) {
    auto out = RecommendCell::swapHalves(img);
    benchmark::DoNotOptimize(out);
  }
  state.counters["peak_added_MiB"] = static_cast<double>(maxRssKiB() - before) / 1024.0;
  state.counters["MPixel/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 4096 * 2048 / 1e6, benchmark::Counter::kIsRate);
}
// Runs first, so the peak it reports is its own.
BENCHMARK(BM_PreviewCutAndCombine4096)->Unit(benchmark::kMillisecond);

// Reference: one copy of the cover's bytes into a new picture.
void BM_ReferenceCopy4096(benchmark::State& state) {
  auto img = cover();
  for (auto _ : state) {
    std::vector<uint32_t> px(img->pixels());
    auto out = Image::fromPixels(img->width(), img->height(), 1, std::move(px));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ReferenceCopy4096)->Unit(benchmark::kMillisecond);

Json video(int i) {
  const std::string id = "hot" + std::to_string(100000 + i);
  return Json{{"videoID", id},
              {"videoTitle", "全景视频 " + std::to_string(i)},
              {"intro", i % 3 ? "A 360-degree video of the loopback catalogue" : ""},
              {"playCount", 1000 + i},
              {"favorCount", i % 17},
              {"isFavorite", i % 2},
              {"duration", 60 + i},
              {"user", {{"id", "owner1"}, {"name", "Loopback"}}}};
}

struct Rows {
  std::unique_ptr<testing::Driver> driver;
  std::vector<std::string> ids;
  std::vector<std::shared_ptr<RecommendCell>> cells;
};

Rows& rows() {
  static Rows r = [] {
    Rows r;
    platform::set_env_override("ZIZEZER_HOME", testsupport::make_scratch_dir("bench-lists-ui"));
    applists::setCurrentUserIdProvider([] { return std::optional<std::string>("bench-user"); });
    r.driver = std::make_unique<testing::Driver>();
    Json list = Json::array();
    for (int i = 0; i < 200; ++i) list.push_back(video(i));
    VideosManager::shareManager().writeVideos(list);
    r.ids = VideosManager::vidsFromVideoList(list);
    VideosManager::shareManager().writeVids(r.ids, "recommend");
    // The rows a 667-point screen holds at once: 2 whole and 1 partly shown, plus one being reused.
    for (int i = 0; i < 4; ++i) {
      auto c = make<RecommendCell>("RecommendCell");
      c->setFrame({0, 0, 375, 311});
      r.cells.push_back(c);
    }
    return r;
  }();
  return r;
}

// One frame of scrolling: the rows that come into view get their model and configuration.
void BM_HotListFrame(benchmark::State& state) {
  auto& r = rows();
  size_t next = 0;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const std::string& id = r.ids[next % r.ids.size()];
      auto model = VideosManager::shareManager().videoModelForVid(id);
      r.cells[next % r.cells.size()]->loadWithVideoModel(model);
      ++next;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2);
}
BENCHMARK(BM_HotListFrame)->Unit(benchmark::kMicrosecond);

// A reload after an answer of 200 rows: the id list, every model and a configuration for each.
void BM_HotListReload200(benchmark::State& state) {
  auto& r = rows();
  for (auto _ : state) {
    auto ids = VideosManager::shareManager().readVidsForKey("recommend");
    size_t i = 0;
    for (const auto& id : *ids) {
      auto model = VideosManager::shareManager().videoModelForVid(id);
      r.cells[i++ % r.cells.size()]->loadWithVideoModel(model);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 200);
}
BENCHMARK(BM_HotListReload200)->Unit(benchmark::kMillisecond);

// Only the models, without the rows.
void BM_HotListModels200(benchmark::State& state) {
  auto& r = rows();
  for (auto _ : state) {
    for (const auto& id : r.ids) benchmark::DoNotOptimize(VideosManager::shareManager().videoModelForVid(id));
  }
}
BENCHMARK(BM_HotListModels200)->Unit(benchmark::kMicrosecond);

}  // namespace

ZZ_BENCHMARK_MAIN(
    "usage: bench_lists_ui [GOOGLE BENCHMARK OPTIONS]\n"
    "The list screens' main-thread work: the preview's cut and combine of a 4096 x 2048 cover against a\n"
    "plain copy of the same bytes, and a hot-list reload of 200 rows.\n")
