// The built-in font: every glyph of the character set is there and distinct, and a few carry
// their known shapes.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "fb.h"

namespace {

using Rows = std::array<unsigned char, 8>;

Rows glyph(int c) {
  Rows r;
  std::memcpy(r.data(), font8x8[c], 8);
  return r;
}

TEST(Font, EveryGlyphButTheBlanksIsDistinctAndNotBlank) {
  const Rows blank{};
  for (int c = 0; c < 128; ++c) {
    if (c == 0 || c == ' ') {
      EXPECT_EQ(glyph(c), blank) << c;
      continue;
    }
    EXPECT_NE(glyph(c), blank) << c;
    for (int d = 1; d < c; ++d) {
      if (d == ' ') continue;
      EXPECT_NE(glyph(c), glyph(d)) << c << " and " << d;
    }
  }
}

TEST(Font, KnownShapes) {
  struct {
    int code;
    Rows rows;
  } cases[] = {
      {'A', {0x30, 0x78, 0xCC, 0xCC, 0xFC, 0xCC, 0xCC, 0x00}},
      {'0', {0x7C, 0xC6, 0xCE, 0xDE, 0xF6, 0xE6, 0x7C, 0x00}},
      {'_', {0, 0, 0, 0, 0, 0, 0, 0xFF}},
      {'|', {0x18, 0x18, 0x18, 0x00, 0x18, 0x18, 0x18, 0x00}},  // the broken bar of the set
      {0x01, {0x7E, 0x81, 0xA5, 0x81, 0xBD, 0x99, 0x81, 0x7E}},  // smiling face
      {0x03, {0x6C, 0xFE, 0xFE, 0xFE, 0x7C, 0x38, 0x10, 0x00}},  // heart
      {0x08, {0xFF, 0xFF, 0xE7, 0xC3, 0xC3, 0xE7, 0xFF, 0xFF}},  // inverse bullet
  };
  for (const auto &c : cases) EXPECT_EQ(glyph(c.code), c.rows) << c.code;
}

}  // namespace
