// Reads a PNG picture for tests that compare what was drawn pixel by pixel (libpng's simplified
// interface; link the test with PNG::PNG).
#pragma once

#include <png.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vela::test {

struct Picture {
  unsigned width = 0, height = 0, channels = 0;  // 3: RGB, 4: RGBA
  std::vector<uint8_t> data;                      // rows top first, channels per pixel
  bool ok() const { return width != 0; }
  // 0xAARRGGBB of the pixel (alpha 0xFF for RGB pictures).
  uint32_t argb(unsigned x, unsigned y) const {
    const uint8_t *p = &data[(size_t(y) * width + x) * channels];
    uint32_t a = channels == 4 ? p[3] : 0xFF;
    return a << 24 | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
  }
};

// The picture as it is stored (RGB or RGBA); not ok() when it cannot be read.
inline Picture read_png(const std::string &path) {
  Picture pic;
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return pic;
  const bool alpha = img.format & PNG_FORMAT_FLAG_ALPHA;
  img.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  std::vector<uint8_t> data(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, data.data(), 0, nullptr)) {
    png_image_free(&img);
    return pic;
  }
  pic.width = img.width;
  pic.height = img.height;
  pic.channels = alpha ? 4 : 3;
  pic.data = std::move(data);
  return pic;
}

}  // namespace vela::test
