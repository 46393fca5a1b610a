// A sample screen on the headless view layer, driven like a person would: a coloured bar with a
// Chinese title, labels, a picture, and a GL layer into which llvmpipe drew a test picture on a
// render thread of its own. A tap and a pinch go through real hit-testing and the recognizers;
// snapshots land under demo-output/ui/ and the render time per frame goes into the report.
// Then screens: a navigation push and an alert, and a table of 200 rows whose pictures come from a
// loopback HTTP server through the image loader, scrolled by a fling.
#include <GLES2/gl2.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "demo_step.h"
#include "platform/gl_layer.h"
#include "platform/curl_multi.h"
#include "platform/ui/alert_controller.h"
#include "platform/ui/gesture_recognizer.h"
#include "platform/ui/image_loader.h"
#include "platform/ui/navigation_controller.h"
#include "platform/ui/table_view.h"
#include "platform/ui/gl_view_layer.h"
#include "platform/ui/image_view.h"
#include "platform/ui/label.h"
#include "platform/ui/snapshot_renderer.h"
#include "platform/ui/testing/driver.h"

namespace {

using namespace platform::ui;

// Eight vertical colour bars, drawn by llvmpipe on a thread that plays the render thread.
std::shared_ptr<GlViewLayer> drawTestPicture(int w, int h) {
  // Set on the render thread and read after join(), so it needs no lock. It stays null if no GL
  // context could be made, which the caller tests.
  std::shared_ptr<GlViewLayer> layer;
  std::thread render([&] {
    std::shared_ptr<platform::GlLayer> gl(platform::GlLayer::create(w, h).release());
    if (!gl) return;
    layer = std::make_shared<GlViewLayer>(gl);
    gl->bindDrawable();
    const float bars[8][3] = {{1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0}, {1, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0, 0, 0}};
    // glClear obeys the scissor rectangle, so bars can be painted with clears alone, without
    // shaders or vertices.
    glEnable(GL_SCISSOR_TEST);
    for (int i = 0; i < 8; ++i) {
      // The width is the distance to the next bar's left edge, so rounding leaves no gap: with w =
      // 100 the first bar covers 0 to 12 and the second 12 to 25, 13 wide. GL counts y from the
      // bottom, so the bars stand above the strip painted next, which is h / 4 high.
      glScissor(i * w / 8, h / 4, (i + 1) * w / 8 - i * w / 8, h - h / 4);
      glClearColor(bars[i][0], bars[i][1], bars[i][2], 1);
      glClear(GL_COLOR_BUFFER_BIT);
    }
    glScissor(0, 0, w, h / 4);
    glClearColor(0.1f, 0.1f, 0.3f, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
    layer->present();
    // A context can be current on one thread at a time; letting go of it before this thread ends
    // leaves it free for another.
    gl->releaseCurrent();
  });
  render.join();
  return layer;
}

std::shared_ptr<const Image> gradient(int w, int h) {
  std::vector<uint32_t> px(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Red grows from left to right and blue from top to bottom, over a fixed green of 0x60.
      // Dividing by w - 1 and h - 1 makes the last column and row reach exactly 255, and asks for
      // sizes of at least 2. For w = 240, x = 120 gives 30600 / 239 = 128.
      const uint32_t r = static_cast<uint32_t>(255 * x / (w - 1)), b = static_cast<uint32_t>(255 * y / (h - 1));
      px[static_cast<size_t>(y) * w + x] = 0xff000000u | (r << 16) | (0x60u << 8) | b;
    }
  }
  return Image::fromPixels(w, h, 2, std::move(px));
}

int ui_screen(demo::Context& ctx) {
  const std::string dir = ctx.step_dir();
  std::vector<std::string> failures;
  testing::DriverOptions o;
  o.screen = {375, 667};
  o.scale = 2;
  // Problems found by the driver are collected rather than ending the step; a single one makes it
  // fail at the end.
  o.fail = [&](const std::string& m) { failures.push_back(m); };
  testing::Driver d(o);

  auto bar = make<View>(Rect(0, 0, 375, 64));
  bar->setBackgroundColor(Color::rgb(0x1e, 0x90, 0xff));
  auto title = make<Label>(Rect(0, 20, 375, 44));
  title->setText("全景视频 · 今日推荐");
  title->setBold(true);
  title->setTextColor(Color::white());
  title->setAlignment(TextAlignment::Center);
  bar->addSubview(title);
  d.window()->addSubview(bar);

  // Begins where the 64-point bar ends; 375 x 211 is 16:9 to the nearest point, the shape of the
  // 640 x 360 test picture.
  auto video = make<View>(Rect(0, 64, 375, 211));
  video->setBackgroundColor(Color::black());
  auto gl = drawTestPicture(640, 360);
  if (!gl) {
    ctx.note("no GL context (EGL surfaceless)");
    return 1;
  }
  gl->setFrame(Rect(0, 0, 375, 211));
  video->layer()->addSublayer(gl);
  d.window()->addSubview(video);
  double zoom = 1;
  auto zoomLabel = make<Label>(Rect(10, 280, 200, 24));
  zoomLabel->setText("缩放 1.00");
  d.window()->addSubview(zoomLabel);
  auto pinch = make<PinchGestureRecognizer>([&zoom, weak = std::weak_ptr<Label>(zoomLabel)](GestureRecognizer& g) {
    zoom = static_cast<PinchGestureRecognizer&>(g).scale();
    char text[32];
    std::snprintf(text, sizeof text, "缩放 %.2f", zoom);
    if (auto l = weak.lock()) l->setText(text);
  });
  video->addGestureRecognizer(pinch);

  auto picture = make<ImageView>(Rect(10, 320, 120, 90));
  // 240 x 180 pixels are two per point in the 120 x 90 view, which matches the driver's scale of
  // 2.
  picture->setImage(gradient(240, 180));
  picture->layer()->setCornerRadius(8);
  picture->setClipsToBounds(true);
  d.window()->addSubview(picture);
  const char* lines[] = {"南极冰川 360°", "时长 04:12 · 4K", "上传者：极地探索"};
  for (int i = 0; i < 3; ++i) {
    auto l = make<Label>(Rect(140, 320 + 30.0 * i, 225, 26));
    l->setText(lines[i]);
    l->setFontSize(i == 0 ? 18 : 14);
    l->setTextColor(i == 0 ? Color::black() : Color::rgb(0x66, 0x66, 0x66));
    d.window()->addSubview(l);
  }
  auto play = make<Label>(Rect(100, 440, 175, 44));
  play->setText("▶ 播放");
  play->setAlignment(TextAlignment::Center);
  play->setTextColor(Color::white());
  play->setBackgroundColor(Color::rgb(0xff, 0x45, 0x00));
  // Half of the height of 44, so the ends of the button are full half circles.
  play->layer()->setCornerRadius(22);
  play->setUserInteractionEnabled(true);
  int taps = 0;
  // The label holds the recognizer and the recognizer holds this function, so a strong pointer to
  // the label would close a circle and none of them would be freed.
  play->addGestureRecognizer(make<TapGestureRecognizer>([&taps, weak = std::weak_ptr<Label>(play)](GestureRecognizer&) {
    ++taps;
    if (auto l = weak.lock()) l->setText("已点击 ▶");
  }));
  d.window()->addSubview(play);

  // From here on the call stands to the left of "&& ok", so the later actions and snapshots are
  // still carried out after one has failed.
  bool ok = d.snapshotTo(dir + "/01-screen.png");
  ok = d.tap(play) && ok;
  ok = d.snapshotTo(dir + "/02-after-tap.png") && ok;
  ok = d.pinch(video, 60, 150, 10) && ok;
  ok = d.snapshotTo(dir + "/03-after-pinch.png") && ok;
  ctx.note("tap on \"▶ 播放\": %d action(s), label now \"%s\"", taps, play->text().c_str());
  ctx.note("pinch 60 -> 150 pt on the video: scale %.2f, label \"%s\"", zoom, zoomLabel->text().c_str());
  ctx.note("texts on screen: %zu; GL frames presented: %llu", d.visibleTexts().size(),
           static_cast<unsigned long long>(gl->presentedFrames()));

  constexpr int kFrames = 20;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i) d.render(2);
  // The average over all frames; 375 x 667 points at scale 2 are the 750 x 1334 pixels named in
  // the note.
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / kFrames;
  ctx.note("render 750 x 1334 (scale 2): %.2f ms per frame over %d frames", ms, kFrames);
  ctx.note("snapshots in %s", dir.c_str());
  for (const auto& f : failures) ctx.note("driver: %s", f.c_str());
  // Spreading the fingers from 60 to 150 points should give a scale of 150 / 60 = 2.5; the limit
  // of 2.4 leaves room for small losses. Exactly one tap must have arrived.
  return ok && failures.empty() && taps == 1 && zoom > 2.4 ? 0 : 1;
}

class TitledScreen : public ViewController {
 public:
  TitledScreen(std::string title, Color colour) : colour_(colour) { setTitle(std::move(title)); }
  // The colour and title are kept by the constructor and put to use here, when the view is loaded;
  // a title changed later would not reach the label.
  void viewDidLoad() override {
    view()->setBackgroundColor(colour_);
    auto l = make<Label>(Rect(0, 300, 375, 40));
    l->setText(title());
    l->setAlignment(TextAlignment::Center);
    l->setFontSize(22);
    view()->addSubview(l);
  }

 private:
  Color colour_;
};

// Both fields are filled by the function registered for "picture" in ui_lists, and cellForRow uses
// them without a test.
class PictureRow : public TableViewCell {
 public:
  using TableViewCell::TableViewCell;
  std::shared_ptr<ImageView> picture;
  std::shared_ptr<Label> caption;
};

// 200 rows, each with a picture from the loopback server (20 distinct addresses, so pictures repeat
// and come from memory after their first download).
struct PictureRows : TableViewDataSource {
  std::string base;
  // Not owned: it points to the loader on the stack of ui_lists and has to be set before the table
  // asks for rows.
  ImageLoader* loader = nullptr;
  std::shared_ptr<const Image> placeholder;
  long numberOfRows(TableView&, long) override { return 200; }
  std::shared_ptr<TableViewCell> cellForRow(TableView& t, IndexPath ip) override {
    // The cast holds because the function registered for "picture" makes PictureRow cells. A
    // reused cell still carries its old row's content, so the caption and the picture are both set
    // again.
    auto cell = std::static_pointer_cast<PictureRow>(t.dequeueReusableCell("picture"));
    if (!cell) return nullptr;
    cell->caption->setText("第 " + std::to_string(ip.row + 1) + " 个全景视频");
    // Row 23 is captioned 24 and shows 3.png, the same address as rows 3 and 43.
    loader->setImage(cell->picture, base + "/pics/" + std::to_string(ip.row % 20) + ".png", placeholder);
    return cell;
  }
};

int ui_lists(demo::Context& ctx) {
  const std::string dir = ctx.step_dir();
  const std::string pics = dir + "/served/pics";
  std::filesystem::create_directories(pics);
  for (int i = 0; i < 20; ++i) {
    std::vector<uint32_t> px(160 * 90);
    for (int y = 0; y < 90; ++y) {
      for (int x = 0; x < 160; ++x) {
        // Red tells the pictures apart: 12 * i runs from 0 to 228 and so stays within a byte.
        const uint32_t r = uint32_t(12 * i), g = uint32_t(255 * x / 159), b = uint32_t(255 * y / 89);
        px[size_t(y) * 160 + size_t(x)] = 0xff000000u | (r << 16) | (g << 8) | b;
      }
    }
    Image::fromPixels(160, 90, 2, std::move(px))->writePng(pics + "/" + std::to_string(i) + ".png");
  }
  httplib::Server server;
  server.set_mount_point("/", dir + "/served");
  // Binding comes before the thread starts, so the port is known here and a failure can be
  // reported without a thread to clean up.
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    ctx.note("cannot bind a loopback port for the picture server");
    return 1;
  }
  std::thread serving([&] { server.listen_after_bind(); });
  // Stops the server and joins its thread on every way out of the function; destroying a
  // std::thread that is still joinable would end the program. Locals declared after it, such as
  // the driver and the loader, are destroyed first, while the server is still running.
  struct Stop {
    httplib::Server& s;
    std::thread& t;
    ~Stop() {
      s.stop();
      if (t.joinable()) t.join();
    }
  } stop{server, serving};

  std::vector<std::string> failures;
  testing::DriverOptions o;
  o.fail = [&](const std::string& m) { failures.push_back(m); };
  testing::Driver d(o);
  bool ok = true;

  // A push and an alert.
  auto nav = make<NavigationController>(make<TitledScreen>("首页", Color::white()));
  nav->navigationBar()->setBarBackgroundColor(Color::rgb(0x1e, 0x90, 0xff));
  d.setRoot(nav);
  nav->pushViewController(make<TitledScreen>("视频详情", Color::rgb(0xf0, 0xf8, 0xff)), true);
  // Lets the animated push finish, so that the snapshot does not show a screen halfway in.
  d.settle();
  ok = d.snapshotTo(dir + "/04-pushed.png") && ok;
  auto alert = make<AlertController>("提示", "当前为移动网络，是否继续播放？");
  bool confirmed = false;
  alert->addAction({"取消", AlertActionStyle::Cancel, nullptr});
  // confirmed is set by this action's handler alone, so it proves that the tap reached the right
  // button.
  alert->addAction({"继续", AlertActionStyle::Default, [&](const AlertAction&) { confirmed = true; }});
  d.top()->presentViewController(alert, true);
  ok = d.snapshotTo(dir + "/05-alert.png") && ok;
  ok = d.tapAlertAction("继续") && ok;
  ctx.note("push: stack of %zu, appearance calls %zu; alert answered \"继续\": %s", d.stack().size(),
           d.log().entries().size(), confirmed ? "yes" : "no");

  // The table with pictures, flung.
  ImageLoader loader;
  auto rows = std::make_shared<PictureRows>();
  rows->base = "http://127.0.0.1:" + std::to_string(port);
  rows->loader = &loader;
  // The rows share this one object, and allShown recognises a picture still to come by comparing
  // pointers with it.
  rows->placeholder = Image::solid(2, 2, Color::rgb(0xcc, 0xcc, 0xcc));
  auto list = make<TitledScreen>("列表", Color::white());
  nav->pushViewController(list, false);
  auto table = make<TableView>(Rect(0, 64, 375, 603));
  table->setRowHeight(100);
  table->setBackgroundColor(Color::white());
  // Builds an empty row; cellForRow adds the content. The 90-point picture with 5 points above and
  // below fills the row height of 100.
  table->registerClass("picture", [](const std::string& id) {
    auto cell = make<PictureRow>(id);
    cell->setFrame({0, 0, 375, 100});
    cell->picture = make<ImageView>(Rect(10, 5, 160, 90));
    cell->picture->setContentMode(ContentMode::AspectFill);
    cell->picture->setClipsToBounds(true);
    cell->addSubview(cell->picture);
    cell->caption = make<Label>(Rect(180, 30, 190, 40));
    cell->addSubview(cell->caption);
    return cell;
  });
  // The address, loader and placeholder are already in rows at this point, because reloadData
  // makes the table ask for cells.
  table->setDataSource(rows);
  list->view()->addSubview(table);
  table->reloadData();
  // The finger moves 350 points upwards, which carries the table towards later rows and sends
  // cells through the reuse pool.
  d.fling({180, 600}, {180, 250}, 0.1, 5);
  d.settle();
  auto allShown = [&] {
    for (const auto& c : table->visibleCells()) {
      // Pointers are compared, not pixels: a cell counts as done when its image is no longer the
      // shared placeholder.
      if (static_cast<PictureRow&>(*c).picture->image() == rows->placeholder) return false;
    }
    return true;
  };
  // Scrolling can come to rest before the downloads are in, so the snapshot waits for the visible
  // pictures.
  ok = d.runUntil(allShown, 20) && ok;
  ok = d.snapshotTo(dir + "/06-table.png") && ok;
  const auto st = loader.stats();
  const auto first = table->indexPathsForVisibleRows();
  // With no visible rows, front() and back() would have nothing to return, so -1 is printed
  // instead.
  ctx.note("table flung to offset %.0f: rows %ld-%ld visible, %zu cells made in all, reuse pool %zu",
           table->contentOffset().y, first.empty() ? -1L : first.front().row, first.empty() ? -1L : first.back().row,
           size_t(liveCount<PictureRow>()), table->reusePoolSize());
  ctx.note("image loader: %llu downloads, %llu memory hits, %llu failures, %zu bytes cached",
           (unsigned long long)st.downloads, (unsigned long long)st.memoryHits, (unsigned long long)st.failures,
           loader.memoryBytes());
  for (const auto& f : failures) ctx.note("driver: %s", f.c_str());
  return ok && failures.empty() && confirmed && st.failures == 0 ? 0 : 1;
}

int ui_step(demo::Context& ctx) {
  // Both parts run even if the first fails, so the report covers the lists as well; the first
  // part's failure is the one returned.
  const int screen = ui_screen(ctx);
  const int lists = ui_lists(ctx);
  return screen != 0 ? screen : lists;
}

}  // namespace

ZZ_DEMO_STEP(45, "ui", ui_step);
