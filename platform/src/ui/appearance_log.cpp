/*
 * Collects strings in whichever log was last made current and drops them when there is none; take
 * hands over the entries and leaves that log empty.
 */
#include "platform/ui/testing/appearance_log.h"

#include <utility>

namespace platform::ui::testing {
namespace {
AppearanceLog* g_current = nullptr;  // main thread only
}

AppearanceLog* AppearanceLog::current() { return g_current; }
void AppearanceLog::setCurrent(AppearanceLog* log) { g_current = log; }

void AppearanceLog::record(std::string entry) {
  if (g_current) g_current->entries_.push_back(std::move(entry));
}

std::vector<std::string> AppearanceLog::take() { return std::exchange(entries_, {}); }

}  // namespace platform::ui::testing
