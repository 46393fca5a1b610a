// A web page as a server may send it: checked (spans clamped, tags, depth, elements, words and table
// cells counted), parsed and laid out by the web view's page engine on its page thread at two widths,
// then drawn at the top and scrolled to the end, as the renderer draws it on screen.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "platform/log.h"
#include "platform/run_loop.h"
#include "platform/ui/snapshot_renderer.h"
#include "platform/ui/testing/driver.h"
#include "platform/ui/web_view.h"

namespace {

namespace ui = platform::ui;

ui::testing::Driver* g_driver = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::set_log_to_stdout(false);
  ui::testing::DriverOptions o;
  o.screen = {320, 480};
  o.scale = 1;
  g_driver = new ui::testing::Driver(o);  // the view layer of the whole run
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string html(reinterpret_cast<const char*>(data), size);
  auto web = ui::make<ui::WebView>(ui::Rect(0, 0, 320, 480));
  g_driver->window()->addSubview(web);
  web->loadHTMLString(html, "http://127.0.0.1/agreement.html");
  FUZZ_CHECK(platform::run_main_until([&] { return web->loadState() != ui::WebLoadState::Loading; }, 60000));
  const auto state = web->loadState();
  FUZZ_CHECK(state == ui::WebLoadState::Finished || state == ui::WebLoadState::Failed);
  FUZZ_CHECK((state == ui::WebLoadState::Finished) == (web->page() != nullptr));
  FUZZ_CHECK(ui::SnapshotRenderer::render(*web, 1) != nullptr);
  if (web->page()) {
    auto scroll = web->scrollView();
    scroll->setContentOffset(scroll->maxOffset());
    FUZZ_CHECK(ui::SnapshotRenderer::render(*web, 1) != nullptr);
    web->setFrame(ui::Rect(0, 0, 97, 480));
    web->layoutIfNeeded();
    // Shown again at the new width, or dropped when that layout overran the CPU budget.
    FUZZ_CHECK(platform::run_main_until([&] {
      return web->pageView()->page() != nullptr || web->loadState() == ui::WebLoadState::Failed;
    }, 60000));
    FUZZ_CHECK((web->loadState() == ui::WebLoadState::Finished) == (web->page() != nullptr));
    if (web->page()) FUZZ_CHECK(web->pageView()->frame().width() == 97);
    FUZZ_CHECK(ui::SnapshotRenderer::render(*web, 1) != nullptr);
  }
  web->removeFromSuperview();
  return 0;
}
