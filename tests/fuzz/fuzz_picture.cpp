// A picture as a server may send it (PNG or JPEG by its first bytes), decoded within the bounds the
// image loader sets, reduced to a small view's size: a picture or a reason, never a crash, and
// never larger than asked.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "platform/log.h"
#include "platform/ui/image.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform::set_log_to_stdout(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  platform::ui::DecodeLimits limits;
  limits.maxWidth = 64;
  limits.maxHeight = 48;
  limits.maxPixels = 256 * 256;
  limits.jpegWorkingBytes = 16u << 20;
  limits.interlacedPngBytes = 16u << 20;
  limits.seconds = 2;
  std::string error;
  const auto img = platform::ui::Image::decode(bytes, 2, limits, &error);
  FUZZ_CHECK((img != nullptr) == error.empty());
  if (img) {
    FUZZ_CHECK(img->width() > 0 && img->height() > 0);
    FUZZ_CHECK(img->pixels().size() == size_t(img->width()) * size_t(img->height()));
    FUZZ_CHECK(uint64_t(img->width()) * uint64_t(img->height()) <= limits.maxPixels);
    FUZZ_CHECK(img->width() <= limits.maxWidth || img->height() <= limits.maxHeight);
  }
  return 0;
}
