// The avcC record of an H.264 stream, as the container hands it to the hardware decoder: its
// parameter sets, and the format description made from them.
#include <cstddef>
#include <cstdint>

#include "engine/pipeline/udecoder_video_ios.h"
#include "fuzz_check.h"
#include "platform/h264_session.h"

extern "C" {
#include <libavutil/log.h>
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The decoder's complaints about broken parameter sets are expected here by the million.
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > INT32_MAX) return 0;
  UDecoderVideoIOS::ParameterSets sets;
  if (!UDecoderVideoIOS::parseAvcC(data, static_cast<int>(size), &sets)) return 0;
  // Both sets are copied out of the record: together with their three length fields and the
  // six-byte head they cannot be longer than it.
  FUZZ_CHECK(!sets.sps.empty() && !sets.pps.empty());
  FUZZ_CHECK(sets.sps.size() + sets.pps.size() + 9 <= size);
  int status = 0;
  auto description = platform::createH264FormatDescription(
      sets.sps.data(), sets.sps.size(), sets.pps.data(), sets.pps.size(), 4, &status);
  (void)description;
  return 0;
}
