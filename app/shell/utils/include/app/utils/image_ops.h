// Image operations of the groups Util and Common over platform images (premultiplied ARGB32 in
// native order, see platform/ui/image.h). Drawing contexts without a scale of their own have scale
// 1, one point per pixel. Any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/geometry.h"
#include "platform/ui/image.h"

namespace apputils {
using ImageRef = std::shared_ptr<const platform::ui::Image>;
}

namespace Util {

// The whole image stretched into a new picture of `size` (points, fractions dropped; at least 1).
// Without an image: an empty (fully transparent) picture of that size.
apputils::ImageRef reSizeImage(const apputils::ImageRef& image, platform::ui::Size size);
apputils::ImageRef scaleImage(const apputils::ImageRef& image, float factor);

}  // namespace Util

namespace Common {

apputils::ImageRef scaleImage(const apputils::ImageRef& image, float factor);
// A 1 x 1 picture of the colour.
apputils::ImageRef imageWithColor(platform::ui::Color color);
// The bitmap redrawn at `width` x `height` pixels (fractions dropped), 4 bytes a pixel, 32-bit
// little-endian premultiplied pixels with alpha first (so the bytes of a pixel read B, G, R, A).
apputils::ImageRef transformWidth(const apputils::ImageRef& image, double width, double height);
// The pixel bytes of an image in that layout, rows top first, width x 4 bytes a row.
std::vector<uint8_t> bitmapBytes(const apputils::ImageRef& image);

}  // namespace Common

namespace apputils {

// JPEG at `quality` 0..1 (libjpeg), and PNG; empty when the image cannot be encoded.
std::string jpegRepresentation(const ImageRef& image, double quality);
std::string pngRepresentation(const ImageRef& image);

}  // namespace apputils
