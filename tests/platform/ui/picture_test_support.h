// Pictures written with libjpeg by the tests, and the process's own measures (CPU time of a
// thread, resident memory) that picture tests bound.
#pragma once

#include <jpeglib.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace picture_test {

// A w x h JPEG of `components` samples a pixel in `space`; `fill` writes row y; `setup` may change
// the compressor's settings (quality, progression) after the defaults.
inline std::vector<uint8_t> writeJpeg(int w, int h, int components, J_COLOR_SPACE space,
                                      const std::function<void(int y, uint8_t* row)>& fill,
                                      const std::function<void(jpeg_compress_struct&)>& setup = nullptr) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = components;
  c.in_color_space = space;
  jpeg_set_defaults(&c);
  if (setup) setup(c);
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(w) * static_cast<size_t>(components));
  while (c.next_scanline < c.image_height) {
    fill(static_cast<int>(c.next_scanline), row.data());
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<uint8_t> bytes(out, out + size);
  std::free(out);
  return bytes;
}

inline double threadCpuSeconds() { return platform::thread_cpu_seconds(); }

// "VmRSS" or "VmHWM" of the process, in MB.
inline double residentMb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(line.find(':') + 1)) / 1024.0;
  }
  return 0;
}

// The peak resident size starts again from the current one (false where the kernel refuses).
inline bool resetPeakResident() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return bool(out);
}

}  // namespace picture_test
