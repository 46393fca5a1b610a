// Lists on the headless view layer: a frame of scrolling through 1,000 rows with cell reuse and
// pictures from the loader's memory cache (layout only, and layout plus a snapshot), and the image
// loader fetching 200 pictures from a loopback nginx against the `curl` tool fetching the same files.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "bench_usage.h"
#include "platform/ui/image_loader.h"
#include "platform/ui/snapshot_renderer.h"
#include "platform/ui/table_view.h"
#include "platform/ui/testing/driver.h"
#include "support/nginx_server.h"

using namespace platform::ui;

namespace {

constexpr int kPictures = 200;

// nginx with 200 small PNG pictures, started once and stopped at exit (a static object, so that no
// nginx outlives the benchmark).
struct PictureServer {
  testsupport::NginxServer nginx;
  PictureServer() {
    for (int i = 0; i < kPictures; ++i) {
      // Opaque pixels in a colour of the picture's own. The largest product, 199 * 0x010203 =
      // 0xc89055, stays below the alpha byte.
      std::vector<uint32_t> px(160 * 90, 0xff000000u | uint32_t(i) * 0x010203u);
      const std::string path = nginx.root() + "/p/" + std::to_string(i) + ".png";
      // The empty file has to come first: writePng then fills the same path, and the reverse order
      // would leave an empty picture.
      nginx.write_file("p/" + std::to_string(i) + ".png", "");
      Image::fromPixels(160, 90, 1, std::move(px))->writePng(path);
    }
    nginx.start();
  }
};

// The first call writes the pictures and starts nginx, so callers make it before their timed loop.
testsupport::NginxServer& pictureServer() {
  static PictureServer server;
  return server.nginx;
}

// The constructor leaves both pointers null; the factory registered in scrollFrames fills them,
// and cellForRow uses them unchecked.
class Row : public TableViewCell {
 public:
  using TableViewCell::TableViewCell;
  std::shared_ptr<ImageView> picture;
  std::shared_ptr<Label> title;
};

struct Rows : TableViewDataSource {
  // Borrowed, and needed before the table asks for its first cell.
  ImageLoader* loader = nullptr;
  long numberOfRows(TableView&, long) override { return 1000; }
  std::shared_ptr<TableViewCell> cellForRow(TableView& t, IndexPath ip) override {
    // The unchecked cast holds only while "row" is registered with a factory that makes a Row.
    auto cell = std::static_pointer_cast<Row>(t.dequeueReusableCell("row"));
    cell->title->setText("第 " + std::to_string(ip.row + 1) + " 个视频");
    // Only 20 addresses are used, the ones scrollFrames loads beforehand: row 25 shows /p/5.png. A
    // larger modulus would bring downloads into the frames.
    loader->setImage(cell->picture, pictureServer().url("/p/" + std::to_string(ip.row % 20) + ".png"));
    return cell;
  }
};

void scrollFrames(benchmark::State& state, bool render) {
  testing::Driver d;
  ImageLoader loader;
  // Fill the memory cache first, so that frames measure reuse and layout, not the network.
  for (int i = 0; i < 20; ++i) {
    bool done = false;
    // The flag is set through the main queue, which is where runUntil waits for it.
    loader.load(pictureServer().url("/p/" + std::to_string(i) + ".png"), 0,
                [&](std::shared_ptr<const Image>, const std::string&) { platform::main_post([&] { done = true; }); });
    d.runUntil([&] { return done; }, 20);
  }
  auto rows = std::make_shared<Rows>();
  rows->loader = &loader;
  auto table = make<TableView>(Rect(0, 0, 375, 667));
  table->setRowHeight(80);
  table->registerClass("row", [](const std::string& id) {
    auto c = make<Row>(id);
    c->setFrame({0, 0, 375, 80});
    c->picture = make<ImageView>(Rect(8, 5, 124, 70));
    c->title = make<Label>(Rect(140, 20, 220, 40));
    c->addSubview(c->picture);
    c->addSubview(c->title);
    return c;
  });
  table->setDataSource(rows);
  d.window()->addSubview(table);
  table->reloadData();
  double y = 0;
  for (auto _ : state) {
    // With rows 80 points high, a new row comes into view every fifth frame, so most frames only
    // move cells.
    y += 16;  // about a fast fling's step per frame
    if (y > table->maxOffset().y) y = 0;
    table->setContentOffset({0, y});
    if (render) benchmark::DoNotOptimize(SnapshotRenderer::render(*d.window(), 1));
  }
  // Read while the table is still alive; a number far below 1000 shows that cells are reused.
  state.counters["live_cells"] = double(liveCount<Row>());
  state.counters["memory_hits"] = double(loader.stats().memoryHits);
  // Includes the 20 downloads that filled the cache; anything above that means frames reached the
  // network.
  state.counters["downloads"] = double(loader.stats().downloads);
}

void BM_ScrollThousandRows(benchmark::State& state) { scrollFrames(state, false); }
BENCHMARK(BM_ScrollThousandRows)->Unit(benchmark::kMicrosecond);

void BM_ScrollThousandRowsWithSnapshot(benchmark::State& state) { scrollFrames(state, true); }
BENCHMARK(BM_ScrollThousandRowsWithSnapshot)->Unit(benchmark::kMillisecond);

void BM_ImageLoaderFetches200(benchmark::State& state) {
  auto& server = pictureServer();
  for (auto _ : state) {
    ImageLoader loader;  // empty caches every round
    std::mutex m;
    std::condition_variable cv;
    // Set to the full count before the first load, since callbacks may arrive while later requests
    // are still being made.
    int left = kPictures, failed = 0;
    for (int i = 0; i < kPictures; ++i) {
      loader.load(server.url("/p/" + std::to_string(i) + ".png"), 0,
                  [&](std::shared_ptr<const Image> img, const std::string&) {
                    std::lock_guard<std::mutex> l(m);
                    if (!img) ++failed;
                    // Failures count down too, or the wait would never end. Notifying under the
                    // lock keeps the waiter from destroying cv during the call.
                    if (--left == 0) cv.notify_all();
                  });
    }
    std::unique_lock<std::mutex> l(m);
    // Blocks without running the main queue, so the callbacks must come from other threads. The
    // predicate covers the case where all have finished already.
    cv.wait(l, [&] { return left == 0; });
    if (failed) state.SkipWithError("pictures failed");
  }
  state.counters["pictures"] = kPictures;
}
// Real time, because the main thread mostly sleeps here and its CPU time would hide the cost.
BENCHMARK(BM_ImageLoaderFetches200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlToolFetches200(benchmark::State& state) {
  auto& server = pictureServer();
  const std::string config = server.dir() + "/curl-200.conf";
  {
    // The inner scope closes the stream, so the whole list is on disk before curl reads it.
    std::ofstream out(config);
    for (int i = 0; i < kPictures; ++i)
      out << "url = \"" << server.url("/p/" + std::to_string(i) + ".png") << "\"\noutput = \"/dev/null\"\n";
  }
  // One process fetches all 200 files, one after another; its start-up is part of the time. The
  // --noproxy option keeps a proxy set in the environment out of the loopback requests.
  const std::string command = "curl -s --noproxy '*' -K '" + config + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.counters["pictures"] = kPictures;
}
BENCHMARK(BM_CurlToolFetches200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

ZZ_BENCHMARK_MAIN(
    "usage: bench_ui_lists [GOOGLE BENCHMARK OPTIONS]\n"
    "Lists on the headless view layer: a scroll frame through 1,000 rows with cell reuse (layout, and\n"
    "layout plus a snapshot), and the image loader fetching 200 pictures from a loopback nginx against\n"
    "the curl tool fetching the same files.\n")
