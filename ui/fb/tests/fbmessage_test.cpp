// fbmessage as a process on a framebuffer file: its command lines, colours and message box, and
// the whole message box of ui/README.md compared pixel by pixel with its picture.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "png_read.hpp"
#include "vela_test.hpp"

namespace {

using vela::test::bin;
using vela::test::read_file;
using vela::test::Result;
using vela::test::run;
using vela::test::TempDir;

constexpr int W = 720, H = 576;

struct Fb {
  TempDir dir;
  std::string path = dir / "fb";
  Fb() { vela::test::write_file(path, std::string(size_t(W) * H * 4, '\0')); }
  Result fbmessage(std::vector<std::string> args) {
    args.insert(args.begin(), bin("fbmessage"));
    return run(args, "", std::chrono::seconds(20), {{"FRAMEBUFFER", path}});
  }
  // The screen's pixels, screen coordinates.
  std::vector<uint32_t> pixels() const {
    std::string raw = read_file(path);
    std::vector<uint32_t> p(raw.size() / 4);
    std::memcpy(p.data(), raw.data(), p.size() * 4);
    return p;
  }
  static uint32_t at(const std::vector<uint32_t> &p, int x, int y) { return p[size_t(y) * W + x]; }
};

TEST(Fbmessage, UsageWithoutArguments) {
  Fb fb;
  Result r = fb.fbmessage({});
  EXPECT_EQ(r.status, 1);
  const std::string prog = bin("fbmessage");
  EXPECT_EQ(r.err, "Usage: " + prog + " <string> -x <x>  -y <y> -w <w> -h <h> -b <background>\n"
                   "-c <color> -vsize <hight(1-8)> -hsize <lenght(1-8)>\n"
                   "Usage: " + prog + " <string> -t\n");
  EXPECT_EQ(fb.pixels(), std::vector<uint32_t>(size_t(W) * H, 0));
}

TEST(Fbmessage, WithoutABoxClearsTheScreen) {
  Fb fb;
  Result r = fb.fbmessage({"hello"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "libfb: using device: " + fb.path + "\n");
  EXPECT_EQ(fb.pixels(), std::vector<uint32_t>(size_t(W) * H, 0xFF3311EE));
  // A box needs both a width and a height.
  Fb fb2;
  EXPECT_EQ(fb2.fbmessage({"hello", "-w", "100", "-c", "red"}).status, 0);
  EXPECT_EQ(fb2.pixels(), std::vector<uint32_t>(size_t(W) * H, 0xFF3311EE));
}

TEST(Fbmessage, ColourNamesAndDecimalColours) {
  const std::map<std::string, uint32_t> colours = {
      {"white", 0xFFFFFFFF}, {"black", 0xFF000000},    {"red", 0xFFAA1111},   {"green", 0xFF11AA11},
      {"blue", 0xFF1111AA},  {"oxblue", 0xFF3311EE},   {"oxorange", 0xFFFF3300},
      {"oxcyan", 0xFF33CCFF}, {"gray", 0xFF999999},    {"alpha", 0x00000000}, {"purple", 0xFFFFFFFF},
      {"4278190335", 0xFF0000FF}, {"0", 0x00000000},
  };
  for (const auto &[name, value] : colours) {
    Fb fb;
    // Box filled with -c; the string's cells show -b behind its glyphs.
    Result r = fb.fbmessage({"hi", "-x", "10", "-y", "20", "-w", "100", "-h", "50", "-c", name, "-b", name});
    ASSERT_EQ(r.status, 0) << name << ": " << r.err;
    auto p = fb.pixels();
    EXPECT_EQ(Fb::at(p, 55 + 10 + 99, 50 + 20 + 49), value) << name;  // box, past the string
    EXPECT_EQ(Fb::at(p, 55 + 10, 50 + 20), value) << name;            // a cell's background
    EXPECT_EQ(Fb::at(p, 55 + 10 + 100, 50 + 20), 0u) << name;         // outside the box
  }
}

TEST(Fbmessage, BoxAndStringAtTheirScale) {
  Fb fb;
  Result r = fb.fbmessage({"A", "-x", "10", "-y", "20", "-w", "100", "-h", "50", "-c", "red", "-b",
                           "black", "-hsize", "1", "-vsize", "4"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto p = fb.pixels();
  // 'A' at 1 x 4: the cell is 10 x 48 pixels; glyph row 0 ("..##....") is cell row 2.
  EXPECT_EQ(Fb::at(p, 65 + 3, 70 + 8), 0xFFAA1111u);
  EXPECT_EQ(Fb::at(p, 65 + 2, 70 + 8), 0xFF000000u);
  EXPECT_EQ(Fb::at(p, 65 + 9, 70 + 47), 0xFF000000u);  // the cell's last pixel
  EXPECT_EQ(Fb::at(p, 65 + 10, 70 + 47), 0xFFAA1111u);  // the box beside it
  EXPECT_EQ(Fb::at(p, 65 + 2, 70 + 48), 0xFFAA1111u);  // the box below it
}

TEST(Fbmessage, MessageBoxSplitsTitleAndTextAtTheFirstAt) {
  const struct {
    std::string message, trace;
  } cases[] = {
      {"ab@cd", "FB_TEXTBOX -> ab, cd\n"},
      {"hello", "FB_TEXTBOX -> Message, hello\n"},
      {"a@b@c", "FB_TEXTBOX -> a, b@c\n"},
      {"@only text", "FB_TEXTBOX -> , only text\n"},
  };
  for (const auto &c : cases) {
    Fb fb;
    Result r = fb.fbmessage({c.message, "-t"});
    EXPECT_EQ(r.status, 0) << c.message;
    EXPECT_TRUE(r.err.ends_with("\n" + c.trace)) << r.err;  // after the geometry fall-back note
    auto p = fb.pixels();
    EXPECT_EQ(Fb::at(p, 0, 0), 0xFF3311EEu) << c.message;  // cleared first
  }
}

TEST(Fbmessage, RefusesBadOptionValuesAndMissingScreens) {
  const std::vector<std::vector<std::string>> bad = {
      {"x", "-x"}, {"x", "-w", "10", "-h"}, {"x", "-x", "ten"}, {"x", "-c", "1e3"}, {"x", "-b", "99999999999"},
  };
  for (const auto &args : bad) {
    Fb fb;
    Result r = fb.fbmessage(args);
    EXPECT_EQ(r.status, 1) << args.back();
    EXPECT_NE(r.err.find("fbmessage"), std::string::npos) << r.err;
  }
  TempDir dir;
  Result r = run({bin("fbmessage"), "x"}, "", std::chrono::seconds(20), {{"FRAMEBUFFER", dir / "none"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("fb_init: No such file or directory"), std::string::npos) << r.err;
  vela::test::write_file(dir / "short", std::string(1000, '\0'));
  r = run({bin("fbmessage"), "x"}, "", std::chrono::seconds(20), {{"FRAMEBUFFER", dir / "short"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("holds 1000 bytes"), std::string::npos) << r.err;
}

// The picture in ui/README.md is this message box; every pixel must match.
TEST(Fbmessage, MessageBoxMatchesTheReadmePicture) {
  Fb fb;
  Result r = fb.fbmessage({"Update@Downloading software, please wait", "-t"});
  ASSERT_EQ(r.status, 0) << r.err;
  const vela::test::Picture pic = vela::test::read_png(vela::test::source_dir() + "/docs/images/fbmessage-update.png");
  ASSERT_TRUE(pic.ok());
  ASSERT_EQ(pic.width, unsigned(W));
  ASSERT_EQ(pic.height, unsigned(H));
  auto p = fb.pixels();
  size_t differ = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) differ += (Fb::at(p, x, y) | 0xFF000000u) != pic.argb(x, y);
  EXPECT_EQ(differ, 0u);
}

}  // namespace
