// The caption test table: valid line-21 data a caption decoder would show as the test message.
#include <gtest/gtest.h>

#include <bit>
#include <string>

#include "cctable.hpp"

namespace {

TEST(CaptionTable, ValidCaptionDataShowingTheTestMessage) {
  const auto &t = pnxctl::kCcTable;
  ASSERT_EQ(t.size(), 384u);
  for (size_t i = 0; i < t.size(); ++i) EXPECT_EQ(std::popcount(t[i]) % 2, 1) << "byte " << i;

  // Decode as a caption decoder would: control pairs (first byte 0x10..0x1F) come twice in a
  // row and the second copy is ignored; printable pairs add text; CR starts a new row.
  std::string shown;
  int controls = 0;
  for (size_t p = 0; p < pnxctl::kCcPairs; ++p) {
    const unsigned a = t[2 * p] & 0x7F, b = t[2 * p + 1] & 0x7F;
    if (a == 0 && b == 0) continue;
    if (a >= 0x10 && a <= 0x1F) {
      ASSERT_LT(p + 1, pnxctl::kCcPairs);
      EXPECT_EQ(t[2 * p], t[2 * p + 2]) << "pair " << p << " not repeated";
      EXPECT_EQ(t[2 * p + 1], t[2 * p + 3]) << "pair " << p << " not repeated";
      EXPECT_EQ(a, pnxctl::kCcMisc);
      if (b == pnxctl::kCcCarriageReturn) shown += '\n';
      ++controls;
      ++p;
      continue;
    }
    ASSERT_GE(a, 0x20u) << "pair " << p;
    shown += static_cast<char>(a);
    if (b) {
      ASSERT_GE(b, 0x20u) << "pair " << p;
      shown += static_cast<char>(b);
    }
  }
  EXPECT_EQ(shown,
            "\nVELAONE CAPTION TEST\nLINE 21, FIELD 1 AND 2\n0123456789 ABCDEFGHIJKLM\nNOPQRSTUVWXYZ: END.");
  EXPECT_EQ(controls, 1 + 2 * 4 + 1);  // roll-up, CR and row per line, erase
}

}  // namespace
