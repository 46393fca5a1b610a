// A driver whose failures are test failures and whose snapshots are named after the test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/testing/driver.h"

namespace ui_test {

using Driver = platform::ui::testing::Driver;

inline platform::ui::testing::DriverOptions options(platform::ui::Size screen = {375, 667}, double scale = 2) {
  platform::ui::testing::DriverOptions o;
  o.screen = screen;
  o.scale = scale;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info) o.snapshotName = std::string(info->test_suite_name()) + "." + info->name();
  o.fail = [](const std::string& m) { ADD_FAILURE() << m; };
  return o;
}

// A view that keeps what reached its touch methods, as "began", "moved", "ended", "cancelled".
class RecordingView : public platform::ui::View {
 public:
  using View::View;
  std::vector<std::string> log;
  void touchesBegan(const platform::ui::Touches&, const platform::ui::TouchEvent&) override { log.push_back("began"); }
  void touchesMoved(const platform::ui::Touches&, const platform::ui::TouchEvent&) override { log.push_back("moved"); }
  void touchesEnded(const platform::ui::Touches&, const platform::ui::TouchEvent&) override { log.push_back("ended"); }
  void touchesCancelled(const platform::ui::Touches&, const platform::ui::TouchEvent&) override {
    log.push_back("cancelled");
  }
};

}  // namespace ui_test
