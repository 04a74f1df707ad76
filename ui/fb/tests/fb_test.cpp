// libfb on a plain framebuffer file (the 720 x 576 x 32-bit screen a file stands for): what is
// drawn, pixel by pixel, and that nothing is written outside the screen.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fb.h"
#include "vela_test.hpp"

namespace {

using vela::test::TempDir;

constexpr int W = 720, H = 576;
constexpr uint32_t FG = 0xFF00FF00, BG = 0xFF0000FF;

// A zeroed framebuffer file opened by fb_init, and a view of it of the test's own.
class Screen : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "fb";
    vela::test::write_file(path_, std::string(size_t(W) * H * 4, '\0'));
    setenv("FRAMEBUFFER", path_.c_str(), 1);
    ASSERT_EQ(fb_init(), 0);
    fb_color(FG, BG);
    int fd = open(path_.c_str(), O_RDONLY);
    view_ = static_cast<const uint32_t *>(mmap(nullptr, size_t(W) * H * 4, PROT_READ, MAP_SHARED, fd, 0));
    close(fd);
    ASSERT_NE(view_, MAP_FAILED);
  }
  void TearDown() override {
    munmap(const_cast<uint32_t *>(view_), size_t(W) * H * 4);
    fb_close();
    unsetenv("FRAMEBUFFER");
  }
  // Screen coordinates, without the drawing origin.
  uint32_t px(int sx, int sy) const { return view_[size_t(sy) * W + size_t(sx)]; }
  // Every written (non-zero) pixel in screen coordinates.
  std::set<std::pair<int, int>> written() const {
    std::set<std::pair<int, int>> s;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        if (px(x, y)) s.insert({x, y});
    return s;
  }
  // Bounding box {x0, y0, x1, y1} (inclusive) of the pixels of one colour.
  std::vector<int> extent(uint32_t colour) const {
    int x0 = W, y0 = H, x1 = -1, y1 = -1;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        if (px(x, y) == colour) x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    return {x0, y0, x1, y1};
  }

  TempDir dir_;
  std::string path_;
  const uint32_t *view_ = nullptr;
};

// The cell of 'A' (10 x 12 font pixels) with the cursor rows, as the screen must show it.
const char *const kCellA[12] = {
    "..........", "..........", "...##.....", "..####....", ".##..##...", ".##..##...",
    ".######...", ".##..##...", ".##..##...", "..........", ".########.", ".########.",
};

TEST_F(Screen, CharacterCellAtScaleTwoCoversItsPixelsExactly) {
  ASSERT_EQ(fb_drawchar('A', 1, 0, 0), 0);
  // Each font pixel is a 2 x 2 block; the cell is screen pixels 55..74 by 50..73.
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 20; ++x)
      ASSERT_EQ(px(55 + x, 50 + y), kCellA[y / 2][x / 2] == '#' ? FG : BG) << x << "," << y;
  EXPECT_EQ(written().size(), 20u * 24u);
  // Without the cursor flag the last two rows are background.
  ASSERT_EQ(fb_drawchar('A', 0, 0, 0), 0);
  EXPECT_EQ(px(57, 70), BG);
  EXPECT_EQ(px(57, 73), BG);
}

TEST_F(Screen, CharacterRefusedUnlessTheWholeCellFits) {
  EXPECT_EQ(fb_drawchar('A', 0, W - 55 - 20, H - 50 - 24), 0);  // the last cell that fits
  EXPECT_EQ(fb_drawchar('A', 0, W - 55 - 19, 0), -1);
  EXPECT_EQ(fb_drawchar('A', 0, 0, H - 50 - 23), -1);
  EXPECT_EQ(fb_drawchar('A', 0, -56, 0), -1);
  EXPECT_EQ(fb_drawchar('A', 0, 0, -51), -1);
  EXPECT_EQ(fb_drawchar('A', 0, INT_MAX, INT_MAX), -1);
  EXPECT_EQ(fb_drawchar(128, 0, 0, 0), -2);
  EXPECT_EQ(fb_drawchar(-1, 0, 0, 0), -2);
  std::set<std::pair<int, int>> w = written();
  EXPECT_EQ(w.size(), 20u * 24u);  // only the one that fitted
  EXPECT_EQ(*w.begin(), std::make_pair(W - 20, H - 24));
  // A text position counts in cells of the current scale.
  ASSERT_EQ(fb_charsize(1, 1), 0);
  ASSERT_EQ(fb_putchar(' ', 1, 2, 3), 0);
  EXPECT_EQ(px(55 + 20 + 1, 50 + 36 + 10), FG);
  EXPECT_EQ(px(55 + 20, 50 + 36), BG);
}

TEST_F(Screen, StringDrawsItsCharactersOnOneLine) {
  ASSERT_EQ(fb_drawstring("Hi!", 0, 0), 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(fb_drawchar("Hi!"[i], 0, i * 20, 100), 0);
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 60; ++x) ASSERT_EQ(px(55 + x, 50 + y), px(55 + x, 150 + y)) << x << "," << y;
  // Characters beyond the right edge are not drawn; the code above 127 is reported.
  EXPECT_EQ(fb_drawstring("abcdefghijklmnopqrstuvwxyzabcdefghij", 0, 200), -1);
  EXPECT_EQ(fb_drawstring("a\xC3\xA9", 0, 300), -2);
  EXPECT_EQ(fb_drawstring(nullptr, 0, 0), -1);
}

TEST_F(Screen, BoxesAreClippedToTheScreen) {
  // Past the right edge: cut there on every row, nothing wraps onto the next row.
  ASSERT_EQ(fb_drawbox(600, 10, 200, 20), 0);
  EXPECT_EQ(extent(FG), (std::vector<int>{655, 60, W - 1, 79}));
  EXPECT_EQ(written().size(), size_t(W - 655) * 20);
  EXPECT_EQ(px(0, 61), 0u);
  // Past the bottom: cut at the last row.
  fb_color(BG, 0);
  ASSERT_EQ(fb_drawbox(0, 500, 10, 1000), 0);
  EXPECT_EQ(extent(BG), (std::vector<int>{55, 550, 64, H - 1}));
  // A corner left of and above the screen is cut there too.
  fb_color(0xFF123456, 0);
  ASSERT_EQ(fb_drawbox(-100, -100, 120, 120), 0);
  EXPECT_EQ(extent(0xFF123456), (std::vector<int>{0, 0, 74, 69}));
  // A corner beyond the screen is refused; on its edge it draws nothing.
  EXPECT_EQ(fb_drawbox(W - 55 + 1, 0, 5, 5), -1);
  EXPECT_EQ(fb_drawbox(0, H - 50 + 1, 5, 5), -1);
  EXPECT_EQ(fb_drawbox(INT_MAX, INT_MAX, INT_MAX, INT_MAX), -1);
  fb_color(0xFF654321, 0);
  EXPECT_EQ(fb_drawbox(W - 55, 0, 5, 5), 0);
  EXPECT_EQ(fb_drawbox(0, 0, -5, 5), 0);
  EXPECT_EQ(extent(0xFF654321)[2], -1);
  // Huge sizes from a corner near the end do not overflow.
  EXPECT_EQ(fb_drawbox(600, 500, INT_MAX, INT_MAX), 0);
  EXPECT_EQ(extent(0xFF654321), (std::vector<int>{655, 550, W - 1, H - 1}));
}

struct LineCase {
  int x0, y0, x1, y1;
  std::vector<std::pair<int, int>> points;  // in drawing coordinates
};

TEST_F(Screen, LinesStepAlongTheLongerAxisAndExcludeTheEnd) {
  const LineCase cases[] = {
      {10, 10, 14, 12, {{10, 10}, {11, 10}, {12, 11}, {13, 11}}},
      {10, 10, 12, 14, {{10, 10}, {10, 11}, {11, 12}, {11, 13}}},
      {10, 10, 8, 14, {{10, 10}, {9, 11}, {9, 12}, {8, 13}}},
      {10, 10, 6, 12, {{10, 10}, {9, 10}, {8, 11}, {7, 11}}},
      {10, 10, 6, 8, {{10, 10}, {9, 9}, {8, 9}, {7, 8}}},
      {10, 10, 8, 6, {{10, 10}, {9, 9}, {9, 8}, {8, 7}}},
      {10, 10, 12, 6, {{10, 10}, {10, 9}, {11, 8}, {11, 7}}},
      {10, 10, 14, 8, {{10, 10}, {11, 9}, {12, 9}, {13, 8}}},
      {10, 10, 13, 13, {{10, 10}, {11, 11}, {12, 12}}},
      {10, 10, 10, 10, {}},
  };
  for (const auto &c : cases) {
    fb_color(FG, 0);
    fb_clear();
    ASSERT_EQ(fb_drawline(c.x0, c.y0, c.x1, c.y1), 0);
    std::set<std::pair<int, int>> want;
    for (auto [x, y] : c.points) want.insert({x + 55, y + 50});
    EXPECT_EQ(written(), want) << c.x0 << "," << c.y0 << " -> " << c.x1 << "," << c.y1;
  }
}

TEST_F(Screen, LinesWithFarEndPointsDrawOnlyTheirVisiblePart) {
  fb_color(FG, 0);
  ASSERT_EQ(fb_drawline(-2000000000, 5, 2000000000, 5), 0);
  ASSERT_EQ(fb_drawline(7, INT_MIN, 7, INT_MAX), 0);
  size_t row = 0, column = 0;
  for (auto [x, y] : written()) row += y == 55, column += x == 62;
  EXPECT_EQ(row, size_t(W));
  EXPECT_EQ(column, size_t(H));
  // Both ends far out on a diagonal: only the visible steps are taken.
  EXPECT_EQ(fb_drawline(INT_MIN, INT_MIN, INT_MAX, INT_MAX), 0);
}

TEST_F(Screen, CharSizeAcceptsOneToEightAndOtherwiseKeepsTheScales) {
  struct {
    int h, v, result;
  } cases[] = {{1, 1, 0}, {8, 8, 0}, {3, 5, 0}, {0, 2, -1}, {9, 2, -1}, {2, 9, -1}, {2, 0, -1}, {-1, -1, -1}};
  for (const auto &c : cases) {
    ASSERT_EQ(fb_charsize(4, 3), 0);
    EXPECT_EQ(fb_charsize(c.h, c.v), c.result) << c.h << "x" << c.v;
    const int hs = c.result == 0 ? c.h : 4, vs = c.result == 0 ? c.v : 3;
    fb_color(FG, 0);
    fb_clear();
    ASSERT_EQ(fb_drawchar(' ', 1, 0, 0), 0);  // only the cursor rows are foreground
    EXPECT_EQ(extent(FG), (std::vector<int>{55 + hs, 50 + 10 * vs, 55 + 9 * hs - 1, 50 + 12 * vs - 1}))
        << c.h << "x" << c.v;
  }
}

TEST_F(Screen, PixelsAtTheEdges) {
  EXPECT_EQ(fb_drawpixel(W - 56, H - 51), 0);  // the last visible pixel
  EXPECT_EQ(px(W - 1, H - 1), FG);
  EXPECT_EQ(fb_readpixel(W - 56, H - 51), FG);
  EXPECT_EQ(fb_drawpixel(-55, -50), 0);  // the screen's corner, left of and above the origin
  EXPECT_EQ(px(0, 0), FG);
  for (auto [x, y] : std::vector<std::pair<int, int>>{
           {W - 55, 0}, {0, H - 50}, {-56, 0}, {0, -51}, {INT_MAX, 0}, {0, INT_MAX}, {INT_MIN, INT_MIN}}) {
    EXPECT_EQ(fb_drawpixel(x, y), -1) << x << "," << y;
    EXPECT_EQ(fb_readpixel(x, y), 0u) << x << "," << y;
  }
  EXPECT_EQ(written().size(), 2u);
}

TEST_F(Screen, ClearFillsTheWholeScreenWithoutTheOrigin) {
  ASSERT_EQ(fb_clear(), 0);
  EXPECT_EQ(written().size(), size_t(W) * H);
  EXPECT_EQ(extent(BG), (std::vector<int>{0, 0, W - 1, H - 1}));
}

// Box colours told apart from each other and from the cleared screen.
constexpr uint32_t BOX = 0xFF000001, TEXT = 0xFF000002, BAR = 0xFF000003, TITLE = 0xFF000004;

class TextBox : public Screen {
 protected:
  void SetUp() override {
    Screen::SetUp();
    fb_setbox_color(BOX, TEXT, BAR, TITLE);
  }
  void TearDown() override {
    fb_setbox_color(0xFF3311EE, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFAA1111);
    Screen::TearDown();
  }
};

TEST_F(TextBox, GeometryFollowsTheTitleAndTextLengths) {
  struct {
    size_t title, text;
    int w, h;  // characters, text lines
  } cases[] = {
      {5, 10, 15, 8},   {14, 14, 15, 8},  {14, 15, 20, 8},  {10, 100, 20, 8}, {25, 50, 25, 8},
      {27, 10, 27, 8},  {28, 10, 30, 8},  {40, 10, 30, 8},  {10, 123, 20, 9}, {10, 124, 30, 8},
      {10, 200, 30, 9}, {10, 300, 30, 13}, {10, 600, 30, 23},
  };
  for (const auto &c : cases) {
    fb_color(0, 0);
    fb_clear();
    const std::string title(c.title, 'M'), text(c.text, 'M');
    ASSERT_EQ(fb_textbox(title.c_str(), text.c_str()), 0);
    const int x = 20 * ((30 - c.w) / 2), y = c.h < 10 ? (10 - c.h) * 24 : 0;
    const std::string where = std::to_string(c.title) + "/" + std::to_string(c.text);
    // The frame, cut at the bottom of the screen; the title bar inside it.
    EXPECT_EQ(extent(BOX), (std::vector<int>{55 + x, 50 + y, 55 + x + c.w * 20 + 9,
                                             std::min(H - 1, 50 + y + c.h * 24 + 4)}))
        << where;
    EXPECT_EQ(extent(BAR), (std::vector<int>{60 + x, 55 + y, 60 + x + c.w * 20 - 1, 55 + y + 23})) << where;
    // The title in the middle of its bar ('M' fills its glyph's first and seventh columns).
    const int len = int(std::min<size_t>(c.title, 30));
    const int tx = len < c.w ? x + 20 * ((c.w - len) / 2) + 5 : x + 5;
    EXPECT_EQ(extent(TITLE)[0], 55 + tx + 2) << where;
    EXPECT_EQ(extent(TITLE)[1], 50 + y + 5 + 4) << where;
    EXPECT_EQ(extent(TITLE)[2], 55 + tx + (len - 1) * 20 + 15) << where;
    // The body from line 1, column 0.
    EXPECT_EQ(extent(TEXT)[0], 55 + x + 5 + 2) << where;
    EXPECT_EQ(extent(TEXT)[1], 50 + y + 24 + 15 + 4) << where;
  }
}

TEST_F(TextBox, BodyWrapsAfterTheWidthAndAtNewlines) {
  // 20 characters wide: the 21st starts line 2; "\n" starts line 3 and is not drawn.
  const std::string text = std::string(21, '.') + "\nM";
  fb_color(0, 0);
  fb_clear();
  ASSERT_EQ(fb_textbox("t", text.c_str()), 0);
  const int x = 20 * 5, y = 2 * 24;
  auto cell_has_text = [&](int line, int column) {
    const int cx = 55 + x + column * 20 + 5, cy = 50 + y + line * 24 + 15;
    for (int yy = cy; yy < cy + 24; ++yy)
      for (int xx = cx; xx < cx + 20; ++xx)
        if (px(xx, yy) == TEXT) return true;
    return false;
  };
  EXPECT_TRUE(cell_has_text(1, 19));
  EXPECT_TRUE(cell_has_text(2, 0));
  EXPECT_FALSE(cell_has_text(2, 1));
  EXPECT_TRUE(cell_has_text(3, 0));
}

TEST_F(TextBox, RestoresColoursAndScalesAndRefusesNullTexts) {
  ASSERT_EQ(fb_charsize(1, 1), 0);
  EXPECT_EQ(fb_textbox(nullptr, "x"), -1);
  EXPECT_EQ(fb_textbox("x", nullptr), -1);
  ASSERT_EQ(fb_textbox("title", "text"), 0);
  fb_clear();
  EXPECT_EQ(extent(BG), (std::vector<int>{0, 0, W - 1, H - 1}));
  ASSERT_EQ(fb_drawchar(' ', 1, 0, 0), 0);
  EXPECT_EQ(extent(FG), (std::vector<int>{56, 60, 63, 61}));  // still 1 x 1, foreground kept
}

TEST(Init, FallsBackToTheDefaultScreenAndRefusesShortFiles) {
  TempDir dir;
  const std::string path = dir / "fb";
  setenv("FRAMEBUFFER", path.c_str(), 1);
  EXPECT_EQ(fb_init(), -1);  // missing
  EXPECT_EQ(errno, ENOENT);
  vela::test::write_file(path, std::string(size_t(W) * H * 4 - 1, '\0'));
  EXPECT_EQ(fb_init(), -1);  // one byte short of 720 x 576 x 4
  // Nothing mapped: drawing refuses instead of faulting.
  EXPECT_EQ(fb_clear(), -1);
  EXPECT_EQ(fb_drawbox(0, 0, 10, 10), -1);
  EXPECT_EQ(fb_drawpixel(0, 0), -1);
  EXPECT_EQ(fb_readpixel(0, 0), 0u);
  EXPECT_EQ(fb_drawchar('A', 0, 0, 0), -1);
  EXPECT_EQ(fb_drawline(0, 0, 100, 100), 0);
  EXPECT_EQ(fb_textbox("a", "b"), 0);
  EXPECT_EQ(fb_close(), -1);
  vela::test::write_file(path, std::string(size_t(W) * H * 4, '\0'));
  EXPECT_EQ(fb_init(), 0);
  EXPECT_EQ(fb_drawpixel(W - 56, H - 51), 0);
  EXPECT_EQ(fb_close(), 0);
  EXPECT_EQ(fb_close(), -1);
  unsetenv("FRAMEBUFFER");
}

}  // namespace
