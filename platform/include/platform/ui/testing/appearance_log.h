// What the controllers went through, in order: every appearance callback ("Home.viewWillAppear(1)"),
// each first load ("Home.viewDidLoad"), each navigation delegate call ("MainNav.willShow(Home)") and
// each controller's destruction ("Home.dealloc"). The driver installs one per test; without one,
// nothing is recorded. Main thread only.
#pragma once

#include <string>
#include <vector>

namespace platform::ui::testing {

class AppearanceLog {
 public:
  AppearanceLog() = default;
  AppearanceLog(const AppearanceLog&) = delete;
  AppearanceLog& operator=(const AppearanceLog&) = delete;

  static AppearanceLog* current();
  static void setCurrent(AppearanceLog* log);
  static void record(std::string entry);

  const std::vector<std::string>& entries() const { return entries_; }
  // The entries so far, leaving the log empty.
  std::vector<std::string> take();
  void clear() { entries_.clear(); }

 private:
  std::vector<std::string> entries_;
};

}  // namespace platform::ui::testing
