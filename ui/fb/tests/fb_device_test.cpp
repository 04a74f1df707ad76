// libfb, fbmessage and fbshot on the box's "/dev/fb0" served by the simulated plain framebuffer:
// geometry from the device, screens smaller than the drawing origin and than a text box, a
// failing geometry request, depths libfb cannot draw, and the screen shared between processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fb.h"
#include "hwsim/hwsim.hpp"
#include "png_read.hpp"
#include "vela_test.hpp"

namespace {

using vela::test::BoxEnv;
using vela::test::bin;
using vela::test::Result;
using vela::test::run;

class Device : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("FRAMEBUFFER");
    setenv(hwsim::kStateEnv, state().c_str(), 1);
    std::string err;
    ASSERT_TRUE(machine.init(false, &err)) << err;
  }
  void TearDown() override {
    fb_close();
    unsetenv(hwsim::kStateEnv);
  }
  std::string state() const { return box / "state"; }
  void screen(unsigned w, unsigned h, unsigned bpp = 32) {
    std::string err;
    ASSERT_TRUE(machine.add({"/dev/fb0", "plain_fb", "fb0",
                             {{"width", std::to_string(w)}, {"height", std::to_string(h)}, {"bpp", std::to_string(bpp)}}},
                            &err))
        << err;
    w_ = w, h_ = h;
  }
  // A 32-bit screen of w x h shown from (x, y) of a virtual screen of vw x vh: the memory holds
  // the virtual screen, lines of vw pixels.
  void virtual_screen(unsigned w, unsigned h, unsigned vw, unsigned vh, unsigned x, unsigned y) {
    std::string err;
    auto n = [](unsigned v) { return std::to_string(v); };
    ASSERT_TRUE(machine.add({"/dev/fb0", "plain_fb", "fb0",
                             {{"width", n(w)}, {"height", n(h)}, {"virtual_width", n(vw)},
                              {"virtual_height", n(vh)}, {"xoffset", n(x)}, {"yoffset", n(y)}}},
                            &err))
        << err;
    w_ = vw, h_ = vh;
  }
  std::vector<uint32_t> pixels() const {
    std::string raw = vela::test::read_file(state() + "/fb0/screen");
    std::vector<uint32_t> p(raw.size() / 4);
    std::memcpy(p.data(), raw.data(), p.size() * 4);
    return p;
  }
  // Written (non-zero) pixels, and their bounding box {x0, y0, x1, y1}.
  std::vector<int> extent() const {
    auto p = pixels();
    int x0 = INT_MAX, y0 = INT_MAX, x1 = -1, y1 = -1;
    for (unsigned i = 0; i < p.size(); ++i)
      if (p[i]) {
        int x = int(i % w_), y = int(i / w_);
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      }
    return {x0, y0, x1, y1};
  }
  Result hwsim(std::vector<std::string> args) {
    args.insert(args.begin(), {bin("hwsim"), "--state", state(), "--"});
    return run(args, "", std::chrono::seconds(30));
  }

  BoxEnv box;
  hwsim::Machine machine{box / "state"};
  unsigned w_ = 0, h_ = 0;
};

TEST_F(Device, GeometryComesFromTheDeviceAndDrawingIsClippedToIt) {
  screen(100, 80);
  ASSERT_EQ(fb_init(), 0);
  fb_color(0xFF0000FF, 0);
  EXPECT_EQ(fb_drawbox(0, 0, 1000, 1000), 0);
  EXPECT_EQ(extent(), (std::vector<int>{55, 50, 99, 79}));
  EXPECT_EQ(fb_drawpixel(44, 29), 0);  // the last pixel
  EXPECT_EQ(fb_drawpixel(45, 0), -1);
  EXPECT_EQ(fb_drawpixel(0, 30), -1);
  ASSERT_EQ(fb_charsize(3, 3), 0);
  EXPECT_EQ(fb_drawchar('A', 0, 0, 0), -1);  // a 30 x 36 cell does not fit in 45 x 30
  ASSERT_EQ(fb_charsize(2, 2), 0);
  EXPECT_EQ(fb_drawchar('A', 0, 25, 6), 0);  // 20 x 24 fits in its corner
  // A text box far larger than the screen, and lines far out: nothing beyond the screen.
  fb_color(0, 0);
  ASSERT_EQ(fb_clear(), 0);
  EXPECT_EQ(fb_textbox("A title for a small screen", std::string(500, 'x').c_str()), 0);
  EXPECT_EQ(fb_drawline(-100000, -100000, 100000, 100000), 0);
  EXPECT_EQ(pixels().size(), 100u * 80u);
  EXPECT_EQ(fb_close(), 0);
}

TEST_F(Device, ScreenSmallerThanTheOriginTakesOnlyAClear) {
  screen(40, 30);
  ASSERT_EQ(fb_init(), 0);
  fb_color(0xFFFFFFFF, 0xFF3311EE);
  EXPECT_EQ(fb_drawbox(0, 0, 10, 10), -1);
  EXPECT_EQ(fb_drawbox(-55, -50, 10, 10), 0);  // the screen's own corner is still reachable
  EXPECT_EQ(extent(), (std::vector<int>{0, 0, 9, 9}));
  EXPECT_EQ(fb_drawpixel(0, 0), -1);
  EXPECT_EQ(fb_drawchar('A', 0, 0, 0), -1);
  EXPECT_EQ(fb_drawstring("abc", 0, 0), -1);
  EXPECT_EQ(fb_textbox("title", "text"), 0);
  EXPECT_EQ(fb_drawline(0, 0, 50, 50), 0);
  EXPECT_EQ(extent(), (std::vector<int>{0, 0, 9, 9}));
  ASSERT_EQ(fb_clear(), 0);
  EXPECT_EQ(pixels(), std::vector<uint32_t>(40 * 30, 0xFF3311EE));
}

TEST_F(Device, FailingGeometryRequestFallsBackAndAShortScreenIsRefused) {
  // The request fails: 720 x 576 is assumed, more than this screen's memory: refused, not mapped.
  screen(100, 80);
  ASSERT_TRUE(machine.faults("fb0").add("ioctl-fails any EINVAL"));
  EXPECT_EQ(fb_init(), -1);
  EXPECT_EQ(fb_drawbox(0, 0, 10, 10), -1);
  // On a screen of the assumed size the fall-back draws.
  screen(720, 576);
  EXPECT_EQ(fb_init(), 0);
  fb_color(0xFF0000FF, 0);
  EXPECT_EQ(fb_drawpixel(664, 525), 0);
  EXPECT_EQ(pixels().back(), 0xFF0000FFu);
}

TEST_F(Device, OnlyThirtyTwoBitScreensAreDrawnOn) {
  for (unsigned bpp : {8u, 16u, 24u}) {
    screen(64, 48, bpp);
    EXPECT_EQ(fb_init(), -1) << bpp;
    EXPECT_EQ(errno, EINVAL);
  }
}

TEST_F(Device, ScreenInformationAndPlainReadsAndWrites) {
  screen(64, 48, 16);
  int fd = open((box.root() + "/dev/fb0").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  fb_var_screeninfo var{};
  ASSERT_EQ(ioctl(fd, FBIOGET_VSCREENINFO, &var), 0);
  EXPECT_EQ(var.xres, 64u);
  EXPECT_EQ(var.yres, 48u);
  EXPECT_EQ(var.bits_per_pixel, 16u);
  EXPECT_EQ(var.green.offset, 5u);
  EXPECT_EQ(var.green.length, 6u);
  fb_fix_screeninfo fix{};
  ASSERT_EQ(ioctl(fd, FBIOGET_FSCREENINFO, &fix), 0);
  EXPECT_EQ(fix.line_length, 128u);
  EXPECT_EQ(fix.smem_len, 64u * 48u * 2u);
  var.xres = 80;
  EXPECT_EQ(ioctl(fd, FBIOPUT_VSCREENINFO, &var), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(ioctl(fd, FBIOGETCMAP, nullptr), -1);
  EXPECT_EQ(errno, ENOTTY);
  // read and write from the file position, ending at the memory's end.
  ASSERT_EQ(lseek(fd, 64 * 48 * 2 - 2, SEEK_SET), 64 * 48 * 2 - 2);
  EXPECT_EQ(write(fd, "\x1f\x00\xff\xff", 4), 2);
  EXPECT_EQ(write(fd, "\xff", 1), -1);
  EXPECT_EQ(errno, ENOSPC);
  ASSERT_EQ(lseek(fd, 64 * 48 * 2 - 2, SEEK_SET), 64 * 48 * 2 - 2);
  char buf[4] = {};
  EXPECT_EQ(read(fd, buf, 4), 2);
  EXPECT_EQ(std::string(buf, 2), std::string("\x1f\x00", 2));
  EXPECT_EQ(read(fd, buf, 4), 0);
  // No mapping beyond the memory.
  EXPECT_EQ(mmap(nullptr, 64 * 48 * 2 + 4096, PROT_READ, MAP_SHARED, fd, 0), MAP_FAILED);
  close(fd);
}

TEST_F(Device, VirtualScreenWiderThanTheVisibleOneIsAddressedByLinesAndOffsets) {
  // 100 x 80 visible from (30, 20) of 160 x 120.
  virtual_screen(100, 80, 160, 120, 30, 20);
  ASSERT_EQ(fb_init(), 0);
  fb_color(0xFF0000FF, 0xFF3311EE);
  ASSERT_EQ(fb_clear(), 0);
  auto p = pixels();
  ASSERT_EQ(p.size(), 160u * 120u);
  size_t wrong = 0;
  for (unsigned y = 0; y < 120; ++y)
    for (unsigned x = 0; x < 160; ++x) {
      const bool visible = x >= 30 && x < 130 && y >= 20 && y < 100;
      wrong += p[y * 160 + x] != (visible ? 0xFF3311EEu : 0u);
    }
  EXPECT_EQ(wrong, 0u);  // the whole visible window cleared, nothing else
  fb_color(0xFF0000FF, 0);
  ASSERT_EQ(fb_drawpixel(0, 0), 0);
  EXPECT_EQ(pixels()[(20 + 50) * 160 + 30 + 55], 0xFF0000FFu);
  EXPECT_EQ(fb_readpixel(0, 0), 0xFF0000FFu);
  EXPECT_EQ(fb_drawpixel(45, 0), -1);  // past the visible width, though inside a line
  ASSERT_EQ(fb_drawbox(0, 0, 1000, 1000), 0);
  EXPECT_EQ(extent(), (std::vector<int>{30, 20, 129, 99}));
  EXPECT_EQ(fb_close(), 0);
  // Panned to the far corner: the next fb_init draws there.
  int fd = open((box.root() + "/dev/fb0").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  fb_var_screeninfo var{};
  ASSERT_EQ(ioctl(fd, FBIOGET_VSCREENINFO, &var), 0);
  var.xoffset = 61;
  EXPECT_EQ(ioctl(fd, FBIOPAN_DISPLAY, &var), -1);  // past the virtual screen
  var.xoffset = 60, var.yoffset = 40;
  ASSERT_EQ(ioctl(fd, FBIOPAN_DISPLAY, &var), 0);
  close(fd);
  ASSERT_EQ(fb_init(), 0);
  fb_color(0xFF00FF00, 0);
  ASSERT_EQ(fb_drawpixel(44, 29), 0);  // the visible screen's last pixel: the memory's last
  EXPECT_EQ(pixels().back(), 0xFF00FF00u);
  EXPECT_EQ(fb_close(), 0);

  // fbmessage's box on a 720 x 576 screen panned inside 800 x 600 looks as on a plain screen:
  // ui/README.md's picture, taken with fbshot from the visible window.
  virtual_screen(720, 576, 800, 600, 40, 16);
  Result r = hwsim({bin("fbmessage"), "Update@Downloading software, please wait", "-t"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string png = box / "shot.png";
  r = hwsim({bin("fbshot"), png});
  ASSERT_EQ(r.status, 0) << r.err;
  auto shot = vela::test::read_png(png);
  auto readme = vela::test::read_png(vela::test::source_dir() + "/docs/images/fbmessage-update.png");
  ASSERT_TRUE(shot.ok() && readme.ok());
  ASSERT_EQ(shot.width, readme.width);
  ASSERT_EQ(shot.height, readme.height);
  size_t differ = 0;
  for (unsigned y = 0; y < shot.height; ++y)
    for (unsigned x = 0; x < shot.width; ++x) differ += shot.argb(x, y) != readme.argb(x, y);
  EXPECT_EQ(differ, 0u);
  p = pixels();
  size_t outside = 0;
  for (unsigned y = 0; y < 600; ++y)
    for (unsigned x = 0; x < 800; ++x)
      outside += !(x >= 40 && x < 760 && y >= 16 && y < 592) && p[y * 800 + x] != 0;
  EXPECT_EQ(outside, 0u);
}

TEST_F(Device, MessageAndScreenshotInSeparateProcesses) {
  screen(320, 240);
  Result r = hwsim({bin("fbmessage"), "Hi", "-x", "5", "-y", "5", "-w", "100", "-h", "60", "-c", "red", "-b", "black"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("ioctl"), std::string::npos) << r.err;  // the device answered the request
  const std::string png = box / "shot.png";
  r = hwsim({bin("fbshot"), png});
  ASSERT_EQ(r.status, 0) << r.err;
  auto pic = vela::test::read_png(png);
  ASSERT_TRUE(pic.ok());
  EXPECT_EQ(pic.width, 320u);  // the device's geometry, not the fall-back
  EXPECT_EQ(pic.height, 240u);
  auto p = pixels();
  for (unsigned y = 0; y < 240; ++y)
    for (unsigned x = 0; x < 320; ++x)
      ASSERT_EQ(pic.argb(x, y), p[y * 320 + x] | 0xFF000000u) << x << "," << y;
  EXPECT_EQ(pic.argb(60 + 99, 55 + 59), 0xFFAA1111u);  // the box past the string's cells
  // A 16-bit screen: fbmessage refuses it, fbshot reads its pixel format from the device.
  screen(64, 48, 16);
  r = hwsim({bin("fbmessage"), "x", "-t"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("only 32 bits per pixel"), std::string::npos) << r.err;
  int fd = open((box.root() + "/dev/fb0").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "\x00\xf8", 2), 2);  // red in 5-6-5
  close(fd);
  ASSERT_EQ(hwsim({bin("fbshot"), png}).status, 0);
  pic = vela::test::read_png(png);
  ASSERT_TRUE(pic.ok());
  EXPECT_EQ(pic.width, 64u);
  EXPECT_EQ(pic.argb(0, 0), 0xFFFF0000u);
  EXPECT_EQ(pic.argb(1, 0), 0xFF000000u);
}

}  // namespace
