// Any bytes as a document: load, walk every level, read every element's text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  airplay::XmlDocument d;
  d.setText(std::string_view(reinterpret_cast<const char*>(data), size));
  airplay_fuzz::checkTable(d);
  for (int i = 0; i < d.freeIndex(); ++i) d.elementText(i);
  // Walk depth first through the cursor interface, as the event connection does.
  int steps = 0;
  while (d.nextElement() && steps++ < 10000) {
    d.elementName();
    d.elementText(d.currentPos());
    if (d.record(d.currentPos()).firstChild) d.enterElement();
  }
  airplay_fuzz::require(d.resultText().size() < airplay::kResultTextLimit + 2 * size + 200, "result cap");
  return 0;
}
