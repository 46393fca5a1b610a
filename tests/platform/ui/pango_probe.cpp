/*
 * Defines Pango's text setter inside the test binary, notes each text's byte length per thread and
 * a process-wide total, then forwards the call unchanged.
 */
#include "pango_probe.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {
thread_local size_t t_longest = 0;
std::atomic<size_t> g_texts{0};
}  // namespace

struct _PangoLayout;
extern "C" void pango_layout_set_text(_PangoLayout* layout, const char* text, int length) {
  using SetText = void (*)(_PangoLayout*, const char*, int);
  static const auto real = reinterpret_cast<SetText>(dlsym(RTLD_NEXT, "pango_layout_set_text"));
  // A negative length means NUL-terminated text, so it is measured here; null text then counts as
  // 0.
  const size_t n = length < 0 ? (text ? std::strlen(text) : 0) : static_cast<size_t>(length);
  t_longest = std::max(t_longest, n);
  g_texts.fetch_add(1, std::memory_order_relaxed);
  real(layout, text, length);
}

namespace ui_test {

size_t longestLayoutTextOnThisThread() { return t_longest; }
void resetLongestLayoutTextOnThisThread() { t_longest = 0; }
size_t layoutTextsSet() { return g_texts.load(std::memory_order_relaxed); }

}  // namespace ui_test
