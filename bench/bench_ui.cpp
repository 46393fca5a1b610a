// The headless view layer: a snapshot of a 750 x 1334 screen (scale 2) holding about 100 views
// with text (goal: under 10 ms a frame), and a tap dispatched through a 20-deep tree with a
// recognizer on every level.
#include <benchmark/benchmark.h>

#include "bench_usage.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/label.h"
#include "platform/ui/snapshot_renderer.h"
#include "platform/ui/testing/driver.h"

using namespace platform::ui;

namespace {

// Adds a title bar with its label and 14 rows of 7 views straight to the window: 2 + 14 * 7 = 100
// views. Changing a row's make-up changes the workload, and so the figure being compared.
void buildList(testing::Driver& d) {
  auto bar = make<View>(Rect(0, 0, 375, 64));
  bar->setBackgroundColor(Color::rgb(0x1e, 0x90, 0xff));
  auto title = make<Label>(Rect(0, 20, 375, 44));
  title->setText("全景视频");
  title->setAlignment(TextAlignment::Center);
  title->setTextColor(Color::white());
  bar->addSubview(title);
  d.window()->addSubview(bar);
  // 14 rows of 7 views: a cell, a thumbnail, a title, a subtitle, a badge, a separator, a dimmer.
  for (int r = 0; r < 14; ++r) {
    // Rows tile without gaps below the 64-point bar: the last one starts at 64 + 43 * 13 = 623 and
    // ends at 666.
    auto cell = make<View>(Rect(0, 64 + 43.0 * r, 375, 43));
    cell->setBackgroundColor(r % 2 ? Color::white() : Color::rgb(0xf4, 0xf4, 0xf4));
    auto thumb = make<View>(Rect(8, 4, 60, 35));
    // The modulus keeps the red component in range: it cycles through 0, 40, up to 200.
    thumb->setBackgroundColor(Color::rgb(40 * (r % 6), 90, 160));
    thumb->layer()->setCornerRadius(4);
    cell->addSubview(thumb);
    auto t = make<Label>(Rect(80, 2, 230, 20));
    t->setText("第 " + std::to_string(r + 1) + " 个视频：南极冰川 360°");
    t->setFontSize(15);
    cell->addSubview(t);
    auto s = make<Label>(Rect(80, 22, 230, 18));
    s->setText("04:12 · 4K · 12万次播放");
    s->setFontSize(12);
    s->setTextColor(Color::rgb(0x88, 0x88, 0x88));
    cell->addSubview(s);
    auto badge = make<Label>(Rect(320, 11, 44, 22));
    badge->setText("VR");
    badge->setAlignment(TextAlignment::Center);
    badge->setBackgroundColor(Color::rgb(0xff, 0x45, 0x00));
    badge->setTextColor(Color::white());
    cell->addSubview(badge);
    auto sep = make<View>(Rect(80, 42, 295, 1));
    sep->setBackgroundColor(Color::rgb(0xdd, 0xdd, 0xdd));
    cell->addSubview(sep);
    auto dim = make<View>(Rect(8, 4, 60, 35));
    // Covers the same rectangle as the thumbnail and is added after it, so its 20 % black has to
    // be blended over the picture.
    dim->setBackgroundColor({0, 0, 0, 0.2});
    cell->addSubview(dim);
    d.window()->addSubview(cell);
  }
}

void BM_SnapshotListScreen(benchmark::State& state) {
  testing::Driver d;
  buildList(d);
  size_t views = 0;
  // A std::function rather than auto, because the lambda calls itself by name. It counts the view
  // it is given too, so the counter reads 101: the window and its 100 descendants.
  std::function<void(const View&)> count = [&](const View& v) {
    ++views;
    for (const auto& s : v.subviews()) count(*s);
  };
  count(*d.window());
  for (auto _ : state) {
    auto img = SnapshotRenderer::render(*d.window(), 2);
    benchmark::DoNotOptimize(img);
  }
  state.counters["views"] = static_cast<double>(views);
}
BENCHMARK(BM_SnapshotListScreen)->Unit(benchmark::kMillisecond);

void BM_TapThrough20DeepTree(benchmark::State& state) {
  testing::Driver d;
  std::shared_ptr<View> parent = d.window();
  int fired = 0;
  for (int i = 0; i < 20; ++i) {
    // Each level sits 1 point inside its parent on every side. The innermost is 262 x 562 with its
    // corner at (20, 20) in the window, so the tap at (100, 100) falls inside all 20.
    auto v = make<View>(Rect(1, 1, 300 - i * 2.0, 600 - i * 2.0));
    v->addGestureRecognizer(make<TapGestureRecognizer>([&fired](GestureRecognizer&) { ++fired; }));
    parent->addSubview(v);
    parent = v;
  }
  for (auto _ : state) {
    d.app().touchDown(0, {100, 100});
    d.app().touchUp(0, {100, 100});
  }
  // Summed over the whole run, not per tap: divide by the iterations to see how many recognizers
  // fired for each tap.
  state.counters["taps_fired"] = fired;
}
BENCHMARK(BM_TapThrough20DeepTree)->Unit(benchmark::kMicrosecond);

}  // namespace

ZZ_BENCHMARK_MAIN(
    "usage: bench_ui [GOOGLE BENCHMARK OPTIONS]\n"
    "The headless view layer: a snapshot of a 750 x 1334 screen of about 100 views with text, and a tap\n"
    "dispatched through a 20-deep tree with a recognizer on every level.\n")
