// dspfb loaded over dspbus against the simulated DM642: the planes' definition, its parameters
// and failures, the framebuffer operations and the plane ioctls.
#include <sys/mman.h>

#include <array>
#include <cstring>

#include "dspbus.h"
#include "dspfb.h"
#include "kernel_fixture.hpp"

// The framebuffer records as user space sees them (the host's errno names stay in force).
#define KHOST_HOST_ERRNO
#include <khost/fb.h>

namespace {

using vela::test::kernel_log;
using vela::test::log_count;
namespace sim = dm642sim;

using Words = std::vector<uint32_t>;
// One command as the DSP sees it, a block and its five words. Equality and printing let gtest
// compare whole sequences and show any mismatch.
struct Sent {
  int block;
  Words words;
  bool operator==(const Sent &) const = default;
};
std::ostream &operator<<(std::ostream &o, const Sent &s) {
  o << "{" << s.block << ":";
  for (auto w : s.words) o << " " << w;
  return o << "}";
}

// Every simulated command carries five words, so each one becomes a Sent.
std::vector<Sent> sent() {
  std::vector<Sent> out;
  for (auto &c : sim::commands()) out.push_back({c.block, Words(c.words, c.words + 5)});
  return out;
}

// The definition commands for planes of the given depths and system (blocks 4 and 5).
std::vector<Sent> definition(int w0, int h0, int bpp0, int x0, int y0, int w1, int h1, int bpp1,
                             int x1, int y1, uint32_t system) {
  // Plane 1's key is 254 unless it is 8-bit. It goes both to block 5's command 7 and to block 4's
  // command 8.
  uint32_t key1 = bpp1 != 8 ? 254 : 0;
  // For each plane, in order plane 0 on block 4 then plane 1 on block 5, the sequence is command 1
  // (8-bit flag, width, height), 6 (position), 3 (32-bit flag) and 7 (key). Then block 4 gets 8
  // and 10 (the system id twice), and finally command 2 goes to each block. With the defaults of
  // 32 and 8 bits, block 4 receives 1 in command 3 and 254 in command 7, and block 5 receives 1 in
  // command 1 and 0 in command 7.
  return {{4, {1, bpp0 == 8, uint32_t(w0), uint32_t(h0), 0}},
          {4, {6, uint32_t(x0), uint32_t(y0), 0, 0}},
          {4, {3, bpp0 == 32, 0, 0, 0}},
          {4, {7, bpp0 != 8 ? 254u : 0u, 0, 0, 0}},
          {5, {1, bpp1 == 8, uint32_t(w1), uint32_t(h1), 0}},
          {5, {6, uint32_t(x1), uint32_t(y1), 0, 0}},
          {5, {3, bpp1 == 32, 0, 0, 0}},
          {5, {7, key1, 0, 0, 0}},
          {4, {8, key1, 0, 0, 0}},
          {4, {10, system, system, 0, 0}},
          {4, {2, 0, 0, 0, 0}},
          {5, {2, 0, 0, 0, 0}}};
}

class Dspfb : public vela::test::KernelTest {
 protected:
  // The board is started only if it is not already running, so a test can prepare board memory
  // first, as at 743.
  void load(const std::string &params = "") {
    if (!sim::running()) board();
    ASSERT_EQ(insmod("dspbus"), 0) << kernel_log();
    ASSERT_EQ(insmod("dspfb", params), 0) << kernel_log();
  }
  int fbioctl(const char *dev, unsigned cmd, void *arg) {
    khost_file *f = open_dev(dev);
    int r = khost_ioctl(f, cmd, reinterpret_cast<unsigned long>(arg));
    khost_close(f);
    return r;
  }
  // Palette entries are 4 bytes each, starting at the plane's kPalette offset in SDRAM.
  uint32_t palette(int plane, int entry) { return sim::peek32(sim::kSdramBase + sim::kPalette[plane] + 4 * entry); }
};

TEST_F(Dspfb, DefaultPlanesAreDefinedInOrderAndRegistered) {
  load();
  // The defaults are 720x576 with plane 0 at 32 bits and plane 1 at 8 bits, with system 1 (PAL).
  EXPECT_EQ(sent(), definition(720, 576, 32, 0, 0, 720, 576, 8, 0, 0, 1));
  const char *lines[] = {"<4>dspfb: Using DSP image version 4.02\n",
                         "<4>dspfb: Define DSP fb0 720x576+0+0@32\n",
                         "<4>dspfb: Define DSP fb1 720x576+0+0@8\n",
                         "<4>dspfb: Setting DSP system = PAL\n",
                         "<4>dspfb: Initializing framebuffer 0 (of 2)...\n",
                         "<4>dspfb:   DSP addr: 0x80120000\n",
                         "<4>dspfb:   DSP reported size: 720x576x32\n",
                         "<4>dspfb: Initializing framebuffer 1 (of 2)...\n",
                         "<4>dspfb:   DSP addr: 0x802c0000\n",
                         "<4>dspfb:   DSP reported size: 720x576x8\n"};
  std::string log = kernel_log();
  size_t at = 0;
  for (const char *line : lines) {
    size_t p = log.find(line, at);
    ASSERT_NE(p, std::string::npos) << line << log;
    at = p;
  }
  fb_fix_screeninfo fix{};
  // Plane 1 is 8-bit, so a line is 720 bytes and the memory is 720*576 bytes. smem_start is the
  // PCI address of its pixels.
  EXPECT_EQ(fbioctl("/dev/fb1", FBIOGET_FSCREENINFO, &fix), 0);
  EXPECT_STREQ(fix.id, "ox/TI FB");
  EXPECT_EQ(fix.smem_start, sim::kPciBase + sim::kPixels[1]);
  EXPECT_EQ(fix.smem_len, 720u * 576u);
  EXPECT_EQ(fix.line_length, 720u);
  EXPECT_EQ(fix.visual, uint32_t(FB_VISUAL_PSEUDOCOLOR));
  fb_var_screeninfo var{};
  EXPECT_EQ(fbioctl("/dev/fb0", FBIOGET_VSCREENINFO, &var), 0);
  EXPECT_EQ(var.xres, 720u);
  EXPECT_EQ(var.yres, 576u);
  EXPECT_EQ(var.bits_per_pixel, 32u);
  // For the 32-bit plane, the transparency field sits in the top byte.
  EXPECT_EQ(var.transp.offset, 24u);
}

TEST_F(Dspfb, ParametersShapeThePlanesAndChooseTheSystem) {
  // Each plane is given as width, height, depth, x, y; NTSC is system 2.
  load("fb0=640,480,16,10,20 fb1=320,240,32,1,2 system=NTSC");
  EXPECT_EQ(sent(), definition(640, 480, 16, 10, 20, 320, 240, 32, 1, 2, 2));
  EXPECT_EQ(log_count("dspfb:   DSP reported size: 640x480x16\n"), 1) << kernel_log();
  EXPECT_EQ(log_count("dspfb:   DSP reported size: 320x240x32\n"), 1);
  EXPECT_EQ(sim::output_system(), 2);
  // Popping dspfb from loaded_ leaves TearDown to remove only dspbus.
  EXPECT_EQ(khost_rmmod("dspfb"), 0);
  loaded_.pop_back();

  struct Case {
    const char *param;
    uint32_t id;
    const char *name;
    const char *warning = nullptr;
  } cases[] = {{"system=PAL", 1, "PAL"},       {"system=NTSC", 2, "NTSC"},
               {"system=PAL_60", 3, "PAL_60"}, {"system=VGA600", 4, "VGA600"},
               {"system=HD720P", 5, "HD720P"}, {"system=HD1024I", 6, "HD1024I"},
               {"system=", 1, "PAL"},          {"system=ntsc", 2, "NTSC"},
               {"system=Pal_60", 3, "PAL_60"}, {"", 1, "PAL"},
               // A system it does not know is named in a warning; PAL is used.
               {"system=SECAM", 1, "PAL", "dspfb: WARNING: Unknown system 'SECAM', using PAL\n"},
               {"system=NTSC-J", 1, "PAL", "dspfb: WARNING: Unknown system 'NTSC-J', using PAL\n"}};
  for (const Case &c : cases) {
    sim::clear_commands();
    khost_log_clear();
    // These loads bypass insmod(), so they are not tracked in loaded_ and each one is unloaded at
    // the end of its iteration.
    ASSERT_EQ(khost_insmod(vela::test::module_path("dspfb").c_str(), c.param), 0) << c.param;
    // The tenth definition command is block 4's command 10, which carries the system id twice.
    EXPECT_EQ(sent()[9], (Sent{4, {10, c.id, c.id, 0, 0}})) << c.param;
    EXPECT_EQ(log_count(std::string("dspfb: Setting DSP system = ") + c.name + "\n"), 1) << c.param;
    EXPECT_EQ(log_count("WARNING: Unknown system"), c.warning ? 1 : 0) << c.param << "\n" << kernel_log();
    if (c.warning) {
      EXPECT_EQ(log_count(c.warning), 1) << kernel_log();
    }
    EXPECT_EQ(khost_rmmod("dspfb"), 0);
  }
  // insmod refuses what is not a parameter of the module, or not of its type.
  EXPECT_EQ(khost_insmod(vela::test::module_path("dspfb").c_str(), "fb0=1,2,3,4,5,6"), -22);
  EXPECT_EQ(khost_insmod(vela::test::module_path("dspfb").c_str(), "colour=1"), -22);
  EXPECT_EQ(khost_insmod(vela::test::module_path("dspfb").c_str(), "fb0=wide"), -22);
}

TEST_F(Dspfb, AFailingDefinitionFailsTheLoad) {
  board();
  ASSERT_EQ(insmod("dspbus"), 0);
  // A 32-bit plane 1 does not fit the DSP's memory for it.
  EXPECT_EQ(insmod("dspfb", "fb1=720,576,32"), -12);
  EXPECT_EQ(log_count("<4>dspfb: ERROR: Bad CMD_FBINIT, no memory!\n"), 1) << kernel_log();
  int err = 0;
  EXPECT_EQ(khost_open("/dev/fb0", &err), nullptr);

  sim::clear_commands();
  // Command 10 is the system setting, answered here with status 2. That status shows up as -54 in
  // the log, while the load itself fails with -22.
  sim::fail_fb_command(10, 2);
  EXPECT_EQ(insmod("dspfb", "system=HD720P"), -22);
  EXPECT_EQ(log_count("dspfb: ERROR: Setting DSP output to HD720P failed with -54 (arg1=5, arg2=5)!\n"), 1)
      << kernel_log();
  // Nothing is sent after the system command fails, so the ten commands end with it.
  EXPECT_EQ(sent().size(), 10u);  // nothing after the failed command
}

TEST_F(Dspfb, StartingTheDspDefinesThePlanesAgain) {
  load("fb1=100,50,8,7,9");
  sim::clear_commands();
  khost_file *f = open_dev("/dev/video0");
  EXPECT_EQ(khost_ioctl(f, DSPBUS_IOCWARMRESET, 0), 0);
  EXPECT_EQ(khost_ioctl(f, DSPBUS_IOCSTARTDSP, 0), 0);
  khost_close(f);
  // A start sends the complete definition again with the parameters given at load, so the plane
  // line is logged twice.
  EXPECT_EQ(sent(), definition(720, 576, 32, 0, 0, 100, 50, 8, 7, 9, 1));
  EXPECT_EQ(log_count("dspfb: Define DSP fb1 100x50+7+9@8"), 2);
  // Once dspfb is gone, a start defines nothing.
  EXPECT_EQ(khost_rmmod("dspfb"), 0);
  loaded_.pop_back();
  sim::clear_commands();
  f = open_dev("/dev/video0");
  EXPECT_EQ(khost_ioctl(f, DSPBUS_IOCSTARTDSP, 0), 0);
  khost_close(f);
  // Unloading dspfb removes its start callback, so dspbus sends nothing on a start.
  EXPECT_TRUE(sent().empty());
}

TEST_F(Dspfb, PlaneIoctlsSendTheirCommandsAndReportTheState) {
  load();
  sim::clear_commands();
  struct Case {
    const char *dev;
    unsigned cmd;
    std::vector<int> arg;
    int block;                       // the command block the DSP gets
    std::array<unsigned, 5> words;   // and its words (kept out of vectors inside the table:
                                     // g++ 12 at -O3 takes nested vectors here for uninitialised)
    std::vector<int> after;          // the argument afterwards
  };
  // The argument comes back holding the value that was in force before the call. For example, CMD6
  // {30,40} returns the defaults {0,0}, and the next CMD6 returns {30,40}; CMD7 returns 254, the
  // key from the definition. CMD13 packs pairs into halves: 2,3 gives 0x20003, and 4,-1 gives
  // 0x4FFFF.
  const std::vector<Case> cases = {
      {"/dev/fb1", DSPFB_IOCCMD2, {1}, 5, {2, 1, 0, 0, 0}, {0}},
      {"/dev/fb1", DSPFB_IOCCMD2, {0}, 5, {2, 0, 0, 0, 0}, {1}},
      {"/dev/fb0", DSPFB_IOCCMD3, {0}, 4, {3, 0, 0, 0, 0}, {1}},
      {"/dev/fb0", DSPFB_IOCCMD6, {30, 40}, 4, {6, 30, 40, 0, 0}, {0, 0}},
      {"/dev/fb0", DSPFB_IOCCMD6, {1, 2}, 4, {6, 1, 2, 0, 0}, {30, 40}},
      {"/dev/fb0", DSPFB_IOCCMD7, {17}, 4, {7, 17, 0, 0, 0}, {254}},
      {"/dev/fb1", DSPFB_IOCCMD11, {9}, 5, {11, 9, 0, 0, 0}, {9}},
      {"/dev/fb1", DSPFB_IOCCMD10, {3}, 5, {10, 3, 0, 0, 0}, {3}},
      {"/dev/fb1", DSPFB_IOCCMD12, {4}, 5, {12, 4, 0, 0, 0}, {4}},
      {"/dev/fb0", DSPFB_IOCCMD13, {1, 2, 3, 4, -1}, 4, {13, 1, 0x20003, 0x4FFFF, 0}, {1, 2, 3, 4, -1}},
      {"/dev/fb0", DSPFB_IOCCMD14, {6, 7, 8, 9, 10}, 4, {14, 6, 0, 0, 0}, {6, 7, 8, 9, 10}},
  };
  for (const Case &c : cases) {
    sim::clear_commands();
    std::vector<int> arg = c.arg;
    EXPECT_EQ(fbioctl(c.dev, c.cmd, arg.data()), 0) << std::hex << c.cmd;
    ASSERT_EQ(sent().size(), 1u) << std::hex << c.cmd;
    EXPECT_EQ(sent()[0], (Sent{c.block, Words(c.words.begin(), c.words.end())}));
    EXPECT_EQ(arg, c.after) << std::hex << c.cmd;
  }
  // Commands without argument leave the parameters as they were; unknown numbers do nothing.
  sim::clear_commands();
  EXPECT_EQ(fbioctl("/dev/fb0", DSPFB_IOCCMD4, nullptr), 0);
  EXPECT_EQ(fbioctl("/dev/fb0", DSPFB_IOCCMD8, nullptr), 0);
  // An unknown command number returns 0 and sends nothing, so only commands 4 and 8 are recorded.
  EXPECT_EQ(fbioctl("/dev/fb0", 0x80045299, nullptr), 0);
  auto s = sent();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].words[0], 4u);
  EXPECT_EQ(s[1].words[0], 8u);
  // The DSP's answer is the ioctl's result (it has no memory for a plane of 0x0 pixels); a
  // position that cannot be read sends nothing.
  int v = 1;
  sim::clear_commands();
  EXPECT_EQ(fbioctl("/dev/fb1", DSPFB_IOCCMD1, &v), -12);
  EXPECT_EQ(sent(), (std::vector<Sent>{{5, {1, 1, 0, 0, 0}}}));
  // Block 5's reply status 2 becomes -54 as the ioctl's result.
  sim::set_reply(5, 2);
  EXPECT_EQ(fbioctl("/dev/fb1", DSPFB_IOCCMD12, &v), -54);
  sim::clear_commands();
  // With an unreadable argument, CMD6 fails with -22 and CMD2 with -14; in both cases nothing is
  // sent.
  EXPECT_EQ(fbioctl("/dev/fb0", DSPFB_IOCCMD6, reinterpret_cast<void *>(8)), -22);
  EXPECT_EQ(fbioctl("/dev/fb0", DSPFB_IOCCMD2, reinterpret_cast<void *>(8)), -14);
  EXPECT_TRUE(sent().empty());
}

TEST_F(Dspfb, SetVarRoundsDepthAndKeepsToThePlanesMemory) {
  load();
  struct Case {
    uint32_t xres, yres, bpp;
    int result;
    uint32_t rounded;
    uint32_t xres_virtual = 0, yres_virtual = 0, xoffset = 0, yoffset = 0;
  } cases[] = {// Offsets: the visible part must lie in the virtual screen.
               {360, 288, 32, 0, 32, 720, 576, 360, 288}, {360, 288, 32, -22, 0, 720, 576, 361, 0},
               {360, 288, 32, -22, 0, 720, 576, 0, 0xFFFFFFFFu - 287},
               {720, 576, 32, 0, 32}, {720, 576, 12, 0, 16}, {720, 576, 20, 0, 24},
               {640, 480, 2, 0, 8},   {720, 576, 33, -22, 0}, {800, 600, 32, -22, 0},
               // Virtual screens whose size wraps a 32-bit word to one that fits (the box's
               // longs): lines of 2^33 bytes; 2880 x 1491309 = 2^32 + 2624 bytes.
               {720, 576, 32, -22, 0, 0x10000000, 576}, {720, 576, 32, -22, 0, 720, 1491309},
               {720, 577, 32, -22, 0}};  // last: its log is looked at below
  for (const Case &c : cases) {
    fb_var_screeninfo var{};
    var.xres = c.xres;
    var.yres = c.yres;
    var.xres_virtual = c.xres_virtual;
    var.yres_virtual = c.yres_virtual;
    var.xoffset = c.xoffset;
    var.yoffset = c.yoffset;
    var.bits_per_pixel = c.bpp;
    khost_log_clear();
    // Cases that succeed are applied, so the depth written back is the rounded one.
    EXPECT_EQ(fbioctl("/dev/fb0", FBIOPUT_VSCREENINFO, &var), c.result) << c.xres << "x" << c.yres << "@" << c.bpp;
    if (c.result == 0) {
      EXPECT_EQ(var.bits_per_pixel, c.rounded);
    }
  }
  EXPECT_EQ(log_count("dspfb:   ERROR: FB needs more memory than available"), 1);
  // 720 pixels at 4 bytes give 2880-byte lines; 577 lines need 1661760 bytes, while 576 lines,
  // 1658880 bytes, is all the plane has.
  EXPECT_EQ(log_count("dspfb:   FB uses 1661760 bytes (line length: 2880, xres: 720, yres: 577, available: 1658880)"), 1)
      << kernel_log();
  // A test request is checked, not applied.
  fb_var_screeninfo var{};
  var.xres = 320;
  var.yres = 200;
  var.bits_per_pixel = 16;
  var.activate = FB_ACTIVATE_TEST;
  EXPECT_EQ(fbioctl("/dev/fb0", FBIOPUT_VSCREENINFO, &var), 0);
  EXPECT_EQ(fbioctl("/dev/fb0", FBIOGET_VSCREENINFO, &var), 0);
  // The last applied case was 640x480 at 8 bits, so the line length is 640 bytes.
  EXPECT_EQ(var.xres, 640u);  // from the last applied case
  fb_fix_screeninfo fix{};
  EXPECT_EQ(fbioctl("/dev/fb0", FBIOGET_FSCREENINFO, &fix), 0);
  EXPECT_EQ(fix.line_length, 640u);
}

TEST_F(Dspfb, PaletteEntriesArePackedIntoTheDspPaletteWithinItsSize) {
  // The board is started first so the palette size can be poked before load(), which then leaves
  // it running.
  board();
  // Plane 1's palette has room for four entries only.
  sim::poke32(sim::kSdramBase + 360 + 52 + 44, 16);
  load();
  uint16_t red[3] = {0x1234, 0xFFFF, 0x0100}, green[3] = {0xAB00, 0, 0x0200},
           blue[3] = {0x00FF, 0x8000, 0x0300}, transp[3] = {0xC0C0, 0x0101, 0x0400};
  fb_cmap cmap{1, 3, red, green, blue, transp};
  EXPECT_EQ(fbioctl("/dev/fb0", FBIOPUTCMAP, &cmap), 0);
  // Each channel keeps its high byte, packed as red, green, blue, transparency from the top down:
  // 0x1234, 0xAB00, 0x00FF, 0xC0C0 become 0x12AB00C0.
  EXPECT_EQ(palette(0, 1), 0x12AB00C0u);
  EXPECT_EQ(palette(0, 2), 0xFF008001u);
  EXPECT_EQ(palette(0, 3), 0x01020304u);
  uint16_t r2[3] = {}, g2[3] = {}, b2[3] = {}, t2[3] = {};
  fb_cmap back{1, 3, r2, g2, b2, t2};
  EXPECT_EQ(fbioctl("/dev/fb0", FBIOGETCMAP, &back), 0);
  // Reading back repeats the stored byte in both halves, so 0x12 becomes 0x1212 and 0x04 becomes
  // 0x0404.
  EXPECT_EQ(r2[0], 0x1212);
  EXPECT_EQ(t2[2], 0x0404);

  // Register 256 is refused, after 255 is stored; a register beyond the palette too.
  cmap.start = 255;
  cmap.len = 2;
  // The entries are stored one by one, so 255 is written before 256 is refused.
  EXPECT_EQ(fbioctl("/dev/fb0", FBIOPUTCMAP, &cmap), -22);
  EXPECT_EQ(palette(0, 255), 0x12AB00C0u);
  EXPECT_EQ(palette(0, 256), 0u);
  cmap.start = 3;
  // For plane 1, entry 3 is stored and entry 4 is refused.
  EXPECT_EQ(fbioctl("/dev/fb1", FBIOPUTCMAP, &cmap), -22);
  EXPECT_EQ(palette(1, 3), 0x12AB00C0u);
  EXPECT_EQ(palette(1, 4), 0u);
}

TEST_F(Dspfb, PanningStaysWithinTheVirtualScreen) {
  load();
  fb_var_screeninfo var{};
  var.xres = 360;
  var.yres = 288;
  var.xres_virtual = 720;
  var.yres_virtual = 576;
  var.bits_per_pixel = 8;
  ASSERT_EQ(fbioctl("/dev/fb1", FBIOPUT_VSCREENINFO, &var), 0);
  struct Case {
    uint32_t x, y, vmode;
    int result;
  } cases[] = {{360, 288, 0, 0}, {361, 0, 0, -22}, {0, 289, 0, -22},
               {0, 575, FB_VMODE_YWRAP, 0}, {0, 576, FB_VMODE_YWRAP, -22}, {1, 0, FB_VMODE_YWRAP, -22},
               // Offsets whose sum with the visible size wraps to a small number.
               {0xFFFFFFFFu - 359, 0, 0, -22}, {0, 0xFFFFFFFFu - 287, 0, -22}};
  for (const Case &c : cases) {
    fb_var_screeninfo pan = var;
    pan.xoffset = c.x;
    pan.yoffset = c.y;
    pan.vmode = c.vmode;
    EXPECT_EQ(fbioctl("/dev/fb1", FBIOPAN_DISPLAY, &pan), c.result) << c.x << "," << c.y;
  }
  fb_var_screeninfo now{};
  ASSERT_EQ(fbioctl("/dev/fb1", FBIOGET_VSCREENINFO, &now), 0);
  // The last accepted pan, 0,575 with YWRAP, is the one kept.
  EXPECT_EQ(now.yoffset, 575u);
}

TEST_F(Dspfb, PixelsWrittenThroughTheMappingLandInDspMemory) {
  load();
  khost_file *f = open_dev("/dev/fb0");
  int err = 0;
  size_t len = 720 * 576 * 4;
  auto *px = static_cast<uint32_t *>(khost_mmap_local(f, len, PROT_READ | PROT_WRITE, 0, &err));
  ASSERT_NE(px, nullptr) << err;
  // Row 2, column 10 of the 32-bit plane is at byte (2*720+10)*4 of its pixels.
  px[2 * 720 + 10] = 0x80FF2000;
  EXPECT_EQ(sim::peek32(sim::kSdramBase + sim::kPixels[0] + (2 * 720 + 10) * 4), 0x80FF2000u);
  munmap(px, len);
  // The open file keeps dspfb loaded.
  EXPECT_EQ(khost_rmmod("dspfb"), -16);  // still open
  khost_close(f);
}

// A mapping reaches the plane's own pixels only (counted in whole pages), never the other
// plane's memory behind them.
TEST_F(Dspfb, AMappingStaysWithinItsPlanesMemory) {
  load();
  const size_t page = 4096;
  // Plane 1 is 414720 bytes, rounded up to 102 whole pages; plane 0 is exactly 405 pages.
  const size_t plane0 = 720 * 576 * 4, plane1 = (720 * 576 + page - 1) / page * page;
  const unsigned long to_plane1 = (sim::kPixels[1] - sim::kPixels[0]) / page;
  struct Case {
    const char *dev;
    unsigned long pgoff;
    size_t len;
    bool mapped;
  } cases[] = {{"/dev/fb0", 0, plane0, true},          {"/dev/fb0", 0, plane0 + page, false},
               {"/dev/fb0", plane0 / page - 1, page, true},
               {"/dev/fb0", plane0 / page, page, false}, {"/dev/fb0", to_plane1, page, false},
               {"/dev/fb1", 0, plane1, true},          {"/dev/fb1", 1, plane1, false},
               {"/dev/fb1", ~0ul >> 12, 2 * page, false}};
  for (const Case &c : cases) {
    khost_file *f = open_dev(c.dev);
    int err = 0;
    void *p = khost_mmap_local(f, c.len, PROT_READ, c.pgoff, &err);
    EXPECT_EQ(p != nullptr, c.mapped) << c.dev << " page " << c.pgoff << " length " << c.len;
    if (p) munmap(p, c.len);
    if (!c.mapped) {
      EXPECT_EQ(err, -22) << c.dev << " page " << c.pgoff;
    }
    khost_close(f);
  }
}

}  // namespace
