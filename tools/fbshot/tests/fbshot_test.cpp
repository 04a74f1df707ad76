// fbshot on framebuffer files: pixel formats, the default screen, and refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "png_read.hpp"
#include "vela_test.hpp"

namespace {

using vela::test::bin;
using vela::test::Result;
using vela::test::run;
using vela::test::TempDir;

// Bytes in host order. fbshot reads little-endian words, so the expected values below hold on a
// little-endian host.
template <typename T>
std::string raw(const std::vector<T> &v) {
  return std::string(reinterpret_cast<const char *>(v.data()), v.size() * sizeof(T));
}

// Passes the device through FRAMEBUFFER when one is given, so the environment path is tested as
// well as -d.
Result fbshot(const std::vector<std::string> &args, const std::string &device = "") {
  std::vector<std::string> argv{bin("fbshot")};
  argv.insert(argv.end(), args.begin(), args.end());
  std::map<std::string, std::string> env;
  if (!device.empty()) env["FRAMEBUFFER"] = device;
  return run(argv, "", std::chrono::seconds(20), env);
}

TEST(Fbshot, ThirtyTwoBitPixelsAsRgbOrRgba) {
  TempDir dir;
  // 0x80123456 has a partial alpha: it is kept in RGBA and shows as opaque in RGB.
  const std::vector<uint32_t> px = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0x80123456,
                                    0x00000000, 0xFFFFFFFF, 0xFF3311EE, 0xFFAA1111};
  vela::test::write_file(dir / "fb", raw(px));
  ASSERT_EQ(fbshot({"-d", dir / "fb", "-g", "4x2", dir / "rgb.png"}).status, 0);
  // An explicit 32 gives the same layout as the default depth of "4x2".
  ASSERT_EQ(fbshot({"-g", "4x2x32", "-a", dir / "rgba.png"}, dir / "fb").status, 0);
  // The long forms, values joined with "=".
  ASSERT_EQ(fbshot({"--device=" + dir / "fb", "--geometry=4x2", "--alpha", dir / "long.png"}).status, 0);
  auto rgb = vela::test::read_png(dir / "rgb.png");
  auto rgba = vela::test::read_png(dir / "rgba.png");
  auto long_forms = vela::test::read_png(dir / "long.png");
  ASSERT_TRUE(rgb.ok() && rgba.ok() && long_forms.ok());
  EXPECT_EQ(long_forms.channels, 4u);
  // The long forms must give the same picture as the short ones.
  EXPECT_EQ(long_forms.data, rgba.data);
  EXPECT_EQ(rgb.channels, 3u);
  EXPECT_EQ(rgba.channels, 4u);
  ASSERT_EQ(rgb.width, 4u);
  ASSERT_EQ(rgb.height, 2u);
  for (unsigned i = 0; i < px.size(); ++i) {
    EXPECT_EQ(rgb.argb(i % 4, i / 4), px[i] | 0xFF000000) << i;
    EXPECT_EQ(rgba.argb(i % 4, i / 4), px[i]) << i;
  }
}

TEST(Fbshot, SixteenAndTwentyFourBitPixels) {
  TempDir dir;
  // 0x8410 is 5-bit red 16, 6-bit green 32 and blue 16, which scale to 0x84, 0x82 and 0x84.
  const std::vector<uint16_t> p16 = {0xF800, 0x07E0, 0x001F, 0xFFFF, 0x0000, 0x8410};
  vela::test::write_file(dir / "fb16", raw(p16));
  ASSERT_EQ(fbshot({"-d", dir / "fb16", "-g", "3x2x16", dir / "16.png"}).status, 0);
  auto pic = vela::test::read_png(dir / "16.png");
  ASSERT_TRUE(pic.ok());
  const uint32_t want16[] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF, 0xFF000000, 0xFF848284};
  for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(pic.argb(i % 3, i / 3), want16[i]) << i;

  // At 24 bits, the bytes 11 22 33 form the word 0x332211, so red is 0x33 and blue is 0x11.
  const std::string p24("\x11\x22\x33\xAA\xBB\xCC", 6);  // blue, green, red bytes per pixel
  vela::test::write_file(dir / "fb24", p24);
  ASSERT_EQ(fbshot({"-d", dir / "fb24", "-g", "2x1x24", dir / "24.png"}).status, 0);
  pic = vela::test::read_png(dir / "24.png");
  ASSERT_TRUE(pic.ok());
  EXPECT_EQ(pic.argb(0, 0), 0xFF332211u);
  EXPECT_EQ(pic.argb(1, 0), 0xFFCCBBAAu);
}

TEST(Fbshot, PlainFileWithoutGeometryIsTheDefaultScreen) {
  TempDir dir;
  // A file of exactly 720 * 576 words. The distinct last pixel shows that the whole default area
  // was read.
  std::vector<uint32_t> px(720 * 576, 0xFF3311EE);
  px.back() = 0xFFFFFFFF;
  vela::test::write_file(dir / "fb", raw(px));
  Result r = fbshot({dir / "shot.png"}, dir / "fb");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("reading 720x576 at 32 bits"), std::string::npos) << r.err;
  auto pic = vela::test::read_png(dir / "shot.png");
  ASSERT_TRUE(pic.ok());
  EXPECT_EQ(pic.width, 720u);
  EXPECT_EQ(pic.height, 576u);
  EXPECT_EQ(pic.argb(0, 0), 0xFF3311EEu);
  EXPECT_EQ(pic.argb(719, 575), 0xFFFFFFFFu);
}

TEST(Fbshot, RefusalsLeaveNoPicture) {
  TempDir dir;
  // One byte short of the 32 bytes that 4x2 at 32 bits needs.
  vela::test::write_file(dir / "fb", std::string(4 * 4 * 2 - 1, '\0'));
  // Status 1: the command line reads but the picture cannot be made; status 2: the command line
  // cannot be read, told with the usage.
  struct {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"-d", dir / "fb", "-g", "4x2", dir / "out.png"}, 1, "holds 31 bytes"},
      {{"-d", dir / "fb", "-g", "4x2x8", dir / "out.png"}, 1, "bad geometry"},
      {{"-d", dir / "fb", "--geometry=0x2", dir / "out.png"}, 1, "bad geometry"},
      {{"-d", dir / "none", dir / "out.png"}, 1, "No such file"},
      {{"-d", dir / "fb", "-g", "1x1", dir / "no-such-dir/out.png"}, 1, "out.png"},
      {{"-d", dir / "fb"}, 2, "fbshot: no output picture given"},
      {{"-x", dir / "out.png"}, 2, "fbshot: unknown option -x"},
      {{"-g", "1x1", dir / "out.png", "-d"}, 2, "fbshot: option -d needs a value"},
      {{"--alpha=yes", "-g", "1x1", "-d", dir / "fb", dir / "out.png"}, 2, "option --alpha takes no value"},
      {{"-g", "1x1", "-d", dir / "fb", dir / "out.png", dir / "b.png"}, 2, "one output picture only"},
  };
  for (const auto &c : cases) {
    Result r = fbshot(c.args);
    EXPECT_EQ(r.status, c.status) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The usage is printed only for status 2.
    EXPECT_EQ(r.err.find("usage: fbshot") != std::string::npos, c.status == 2) << r.err;
    EXPECT_EQ(r.out, "") << c.message;
    // The output file must not exist after any refusal.
    EXPECT_FALSE(vela::test::exists(dir / "out.png")) << c.message;
  }
}

TEST(Fbshot, HelpIsTheUsageOnStandardOutput) {
  Result r = fbshot({"--help"});
  EXPECT_EQ(r.status, 0);
  // The usage is printed first, from position 0.
  EXPECT_EQ(r.out.rfind("usage: fbshot [-d DEVICE]", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("--geometry"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

}  // namespace
