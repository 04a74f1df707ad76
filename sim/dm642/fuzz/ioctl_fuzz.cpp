// The DSP modules' device interface on arbitrary input: dspbus's flow devices and dspfb's two
// planes, loaded into the kernel layer in this process against the simulated DM642, get any
// sequence of ioctls (the known commands and any other number) with argument records of any
// length and content, records that point to more records, null pointers and unreadable
// addresses; between them the DSP writes what it likes into its flow blocks, answers commands
// with any status and raises interrupts. Every user buffer ends at an unreadable page.
// What must hold besides "no crash, no sanitizer report":
// - a command given at least its whole record never reports a memory fault before it reaches
//   the DSP, while the DSP keeps to its protocol (a module reading past its record would);
// - nothing is written to the caller's memory past the record a command returns;
// - a display mode or pan a plane accepts fits in the plane's memory: the line length is the
//   virtual width's bytes, the virtual screen fits in smem_len, the pan window inside it;
// - a colour map change stops at the palette's end (a map of 4 billion entries returns).
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dm642sim.hpp"
#include "dspbus.h"
#include "dspfb.h"
#include "fuzz_check.hpp"
#include "fuzz_input.hpp"
#include "khost.h"

// The framebuffer records as user space sees them (the host's errno names stay in force).
#define KHOST_HOST_ERRNO
#include <khost/fb.h>

namespace {

namespace sim = dm642sim;

using vela::fuzz::Input;

// A page followed by an unreadable one: buffers are laid against the end of the first page.
struct Guarded {
  uint8_t *page = nullptr;
  long size = 0;
  void init() {
    size = sysconf(_SC_PAGESIZE);
    void *m = mmap(nullptr, size_t(2 * size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    FUZZ_CHECK(m != MAP_FAILED);
    page = static_cast<uint8_t *>(m);
    FUZZ_CHECK(mprotect(page + size, size_t(size), PROT_NONE) == 0);
  }
  uint8_t *end() const { return page + size; }
  uint8_t *at(size_t len) const { return end() - len; }
};

// One area for the record, one for a word pointing to it, four for colour arrays or load data.
Guarded areas[6];

struct Command {
  unsigned cmd;
  size_t in;       // bytes of the record the command reads (0: no argument)
  size_t out;      // bytes it writes back at the same place
  bool indirect;   // the argument is a word holding the record's address
};

const Command bus_commands[] = {
    {DSPBUS_IOCGETMEMSIZE, 0, sizeof(int), false},
    {DSPBUS_IOCFIXPOINTERS, sizeof(dspbus_fixpointers), sizeof(dspbus_fixpointers), true},
    {DSPBUS_IOCFLOWCOMMAND, sizeof(dspbus_command), 0, true},
    {DSPBUS_IOCNEWFLOWDATA, sizeof(int), 0, false},
    {DSPBUS_IOCINTRDSP, 0, 0, false},
    {DSPBUS_IOCWARMRESET, 0, 0, false},
    {DSPBUS_IOCINITDSP, 0, 0, false},
    {DSPBUS_IOCLOADDSP, sizeof(dspbus_load), 0, true},
    {DSPBUS_IOCSTARTDSP, 0, 0, false},
    {DSPBUS_IOCGETVERSION, 0, sizeof(dspbus_version), true},
    {DSPBUS_IOCSETDEBUGLEVEL, sizeof(int), 0, false},
};

const Command fb_commands[] = {
    {DSPFB_IOCCMD1, sizeof(int), 0, false},
    {DSPFB_IOCCMD2, sizeof(int), sizeof(int), false},
    {DSPFB_IOCCMD3, sizeof(int), sizeof(int), false},
    {DSPFB_IOCCMD4, 0, 0, false},
    {DSPFB_IOCCMD6, 2 * sizeof(int), 2 * sizeof(int), false},
    {DSPFB_IOCCMD7, sizeof(int), sizeof(int), false},
    {DSPFB_IOCCMD8, 0, 0, false},
    {DSPFB_IOCCMD11, sizeof(int), sizeof(int), false},
    {DSPFB_IOCCMD10, sizeof(int), 0, false},
    {DSPFB_IOCCMD12, sizeof(int), 0, false},
    {DSPFB_IOCCMD13, 5 * sizeof(int), 0, false},
    {DSPFB_IOCCMD14, sizeof(int), 0, false},
    {FBIOGET_VSCREENINFO, 0, sizeof(fb_var_screeninfo), false},
    {FBIOPUT_VSCREENINFO, sizeof(fb_var_screeninfo), sizeof(fb_var_screeninfo), false},
    {FBIOGET_FSCREENINFO, 0, sizeof(fb_fix_screeninfo), false},
    {FBIOPUTCMAP, sizeof(fb_cmap), 0, false},
    {FBIOGETCMAP, sizeof(fb_cmap), 0, false},
    {FBIOPAN_DISPLAY, sizeof(fb_var_screeninfo), sizeof(fb_var_screeninfo), false},
};

khost_file *flows[4];
khost_file *planes[2];
std::vector<uint32_t> header;  // the start of the DSP's memory as its image left it

// The four flows' command blocks at the start of the DSP's memory; the planes' blocks and
// state follow, all within the first 8 KB (a loaded image may have rewritten any of it).
constexpr int kFlows = 4;
constexpr uint32_t kFlowBlocks = sim::kSdramBase + sim::kFlowBlocks;
constexpr uint32_t kFlowWords = kFlows * sim::kFlowBlockSize / 4;
constexpr uint32_t kHeaderWords = 0x2000 / 4;
static_assert(sim::kPlaneState[1] + 20 <= 4 * kHeaderWords);
constexpr uint8_t kFill = 0xA5;

// The modules unloaded as rmmod would, so that what their kernel layer holds is given back.
void teardown() {
  for (khost_file *f : flows) khost_close(f);
  for (khost_file *f : planes) khost_close(f);
  for (const char *name : {"vsync", "dspfb", "dspbus"}) khost_rmmod(name);
  sim::stop();
}

void setup() {
  static bool done = false;
  if (done) return;
  done = true;
  for (auto &a : areas) a.init();
  sim::Settings s;
  s.vsync_hz = 0;
  sim::start(s);
  FUZZ_CHECK(khost_insmod(VELA_MODULE_DIR "/dspbus.o", "") == 0);
  FUZZ_CHECK(khost_insmod(VELA_MODULE_DIR "/dspfb.o", "") == 0);
  FUZZ_CHECK(khost_insmod(VELA_MODULE_DIR "/vsync.o", "") == 0);
  const char *flow_names[] = {"/dev/video0", "/dev/video1", "/dev/audio0", "/dev/audio1"};
  int err = 0;
  for (int i = 0; i < 4; ++i) FUZZ_CHECK((flows[i] = khost_open(flow_names[i], &err)) != nullptr);
  FUZZ_CHECK((planes[0] = khost_open("/dev/fb0", &err)) != nullptr);
  FUZZ_CHECK((planes[1] = khost_open("/dev/fb1", &err)) != nullptr);
  for (uint32_t i = 0; i < kHeaderWords; ++i) header.push_back(sim::peek32(sim::kSdramBase + 4 * i));
  khost_log_clear();
  std::atexit(teardown);
}

// Puts the board back as the image leaves it, so that each input starts from the same state.
void reset_board() {
  for (uint32_t i = 0; i < kHeaderWords; ++i) sim::poke32(sim::kSdramBase + 4 * i, header[i]);
  for (int b = 0; b < sim::kBlocks; ++b) sim::set_reply(b, 0);
  for (uint32_t code = 0; code < 16; ++code) sim::fail_fb_command(code, 0);
  sim::clear_history();
  int zero = 0;
  khost_ioctl(flows[0], DSPBUS_IOCSETDEBUGLEVEL, reinterpret_cast<unsigned long>(&zero));
  khost_log_clear();
}

uint64_t line_bytes(const fb_var_screeninfo &v) { return (uint64_t(v.xres_virtual) * v.bits_per_pixel + 7) / 8; }

// What a plane reports must describe a screen inside its memory.
void check_plane(khost_file *f) {
  fb_var_screeninfo var{};
  fb_fix_screeninfo fix{};
  FUZZ_CHECK(khost_ioctl(f, FBIOGET_VSCREENINFO, reinterpret_cast<unsigned long>(&var)) == 0);
  FUZZ_CHECK(khost_ioctl(f, FBIOGET_FSCREENINFO, reinterpret_cast<unsigned long>(&fix)) == 0);
  FUZZ_CHECK(fix.line_length == line_bytes(var));
  FUZZ_CHECK(line_bytes(var) * var.yres_virtual <= fix.smem_len);
  FUZZ_CHECK(var.xres <= var.xres_virtual && var.yres <= var.yres_virtual);
  if (var.vmode & FB_VMODE_YWRAP) {
    FUZZ_CHECK(var.yoffset < var.yres_virtual && var.xoffset == 0);
  } else {
    FUZZ_CHECK(uint64_t(var.xoffset) + var.xres <= var.xres_virtual);
    FUZZ_CHECK(uint64_t(var.yoffset) + var.yres <= var.yres_virtual);
  }
}

// One ioctl with an argument made from the input; checks the record's bounds.
void run_ioctl(Input &in, khost_file *f, const Command *table, size_t count, bool &dsp_wrote) {
  const uint8_t pick = in.byte();
  Command c = pick < count * 14 ? table[pick % count] : Command{in.be32(), 0, 0, false};
  const bool known = pick < count * 14;
  const uint8_t mode = in.byte();
  const size_t len = in.byte() % 176;  // the longest record, a screen mode, is 160 bytes
  uint8_t *rec = areas[0].at(len);
  in.take(rec, len);
  unsigned long arg = reinterpret_cast<unsigned long>(rec);
  switch (mode % 8) {
    case 6: arg = 0; break;
    case 7: arg = reinterpret_cast<unsigned long>(areas[0].end()); break;
    default: break;
  }
  if (c.indirect && mode % 8 < 6) {
    auto *word = reinterpret_cast<unsigned long *>(areas[1].at(sizeof(unsigned long)));
    *word = mode & 8 ? reinterpret_cast<unsigned long>(areas[1].end()) : arg;
    arg = reinterpret_cast<unsigned long>(word);
  }
  // Pointer fields that lead to more of the caller's memory: the load's data, the map's colours.
  // Records lie at any alignment (a module copies them in), so their fields are set by copy.
  auto set = [&](size_t offset, unsigned long value) { std::memcpy(rec + offset, &value, sizeof value); };
  size_t data = 0;
  if (mode & 16 && mode % 8 < 6) {
    data = in.byte() * 4u;
    for (int i = 2; i < 6; ++i) in.take(areas[i].at(data), data);
    if (c.cmd == DSPBUS_IOCLOADDSP && len >= sizeof(dspbus_load)) {
      set(offsetof(dspbus_load, buf), reinterpret_cast<unsigned long>(areas[2].at(data)));
      if (mode & 32) set(offsetof(dspbus_load, size), data);
    }
  }
  // A colour map is written where its pointers say; any other pointer than a colour area, null
  // or the unreadable page would be the fuzzer's own memory (whose addresses it learns).
  if ((c.cmd == FBIOPUTCMAP || c.cmd == FBIOGETCMAP) && len >= sizeof(fb_cmap) && mode % 8 < 6) {
    const size_t colours[4] = {offsetof(fb_cmap, red), offsetof(fb_cmap, green),
                               offsetof(fb_cmap, blue), offsetof(fb_cmap, transp)};
    for (int i = 0; i < 4; ++i) {
      unsigned long raw;
      std::memcpy(&raw, rec + colours[i], sizeof raw);
      if (mode & 16 && mode & (64 << (i % 2)))
        set(colours[i], reinterpret_cast<unsigned long>(areas[2 + i].at(data)));
      else
        set(colours[i], raw & 1 ? reinterpret_cast<unsigned long>(areas[2 + i].end()) : 0);
    }
  }
  // The caller's memory is this whole process here, whose large readable areas (the sanitizer's
  // shadow) a box process does not have: a load from them is kept to 64 KB, or the module would
  // copy gigabytes for minutes.
  if (c.cmd == DSPBUS_IOCLOADDSP && len >= sizeof(dspbus_load)) {
    unsigned long bytes;
    std::memcpy(&bytes, rec + offsetof(dspbus_load, size), sizeof bytes);
    bytes = std::min(bytes, 64ul << 10);
    std::memcpy(rec + offsetof(dspbus_load, size), &bytes, sizeof bytes);
  }
  // A negative debug level is refused as a fault by design.
  int level = 0;
  if (len >= sizeof level) std::memcpy(&level, rec, sizeof level);
  const bool refused_level = c.cmd == DSPBUS_IOCSETDEBUGLEVEL && len >= sizeof level && level < 0;
  // Bytes past the record must stay as they are (the record itself may be written back).
  uint8_t *after = areas[0].page;
  const size_t room = size_t(areas[0].size) - len;
  std::memset(after, kFill, room);
  // (A command number given raw may be a known one and write its record: not checked.)
  uint8_t *tail = rec + c.out;
  const size_t tail_len = known && len > c.out ? len - c.out : 0;
  std::vector<uint8_t> tail_before(tail, tail + tail_len);

  const size_t commands_before = sim::commands().size();
  const bool halted = !sim::dsp_running();
  const int r = khost_ioctl(f, c.cmd, arg);
  const bool reached_dsp = sim::commands().size() > commands_before;
  FUZZ_CHECK(r <= 0 && r > -4096);
  for (size_t i = 0; i < room; ++i) FUZZ_CHECK(after[i] == kFill);
  FUZZ_CHECK(tail_len == 0 || std::memcmp(tail, tail_before.data(), tail_len) == 0);
  // A whole record in readable memory is never a fault, unless the record itself sends the
  // module to memory that is not there, or the DSP got the command (its status 1 reads as
  // -EFAULT), or a halted DSP started and took the waiting command as done, leaving the last
  // status in place, or the DSP wrote its blocks' words (an acknowledgement counter set ahead
  // makes the host take the last status without the DSP seeing the command).
  const bool whole = known && mode % 8 < 6 && !(c.indirect && mode & 8) && len >= std::max(c.in, c.out);
  const bool leads_on = c.cmd == DSPBUS_IOCLOADDSP || c.cmd == FBIOPUTCMAP || c.cmd == FBIOGETCMAP;
  if (whole && !leads_on && !reached_dsp && !halted && !dsp_wrote && !refused_level) FUZZ_CHECK(r != -EFAULT);
  if (c.cmd == DSPBUS_IOCLOADDSP) dsp_wrote = true;  // an image may land on the blocks too
}

}  // namespace

// The modules are loaded before the first input, so that libFuzzer sees their coverage from
// the start (the corpus driver of other builds has no such call: the first input loads them).
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  setup();
  reset_board();
  Input in{data, size};
  bool dsp_wrote = false;
  for (int ops = 0; in.n && ops < 64; ++ops) {
    const uint8_t op = in.byte();
    switch (op % 8) {
      case 0:
      case 1:
      case 2:
        run_ioctl(in, flows[in.byte() % 4], bus_commands, std::size(bus_commands), dsp_wrote);
        break;
      case 3:
      case 4:
        run_ioctl(in, planes[in.byte() % 2], fb_commands, std::size(fb_commands), dsp_wrote);
        break;
      case 5: {  // the DSP answers a block's commands, or one framebuffer command, with a status
        const uint8_t b = in.byte();
        const uint32_t status = in.byte() % 4;
        if (b & 0x80) sim::fail_fb_command(b % 16, status);
        else sim::set_reply(b % sim::kBlocks, status);
        break;
      }
      case 6: {  // the DSP writes a word of a flow block
        const uint32_t index = in.byte() % (kFlowWords);
        sim::poke32(kFlowBlocks + 4 * index, in.be32());
        dsp_wrote = true;
        break;
      }
      case 7: {  // the DSP raises its interrupt with a flow's pending word
        const int flow = in.byte() % kFlows;
        sim::raise_irq(flow, in.be32());
        break;
      }
    }
  }
  check_plane(planes[0]);
  check_plane(planes[1]);
  khost_log_clear();
  return 0;
}
