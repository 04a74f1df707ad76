// The three decoder plug-ins loaded as remoted loads them and fed with the timings of the
// remote-control encoders: what each frame decodes to, result codes and records, byte for byte.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "conf.h"
#include "irdecoder.h"
#include "irencode.hpp"
#include "manual_clock.hpp"
#include "sampler.hpp"
#include "vela_test.hpp"

namespace {

using bytes = std::vector<unsigned char>;

struct event {
  int result;
  int device;
  bytes data;
};

std::ostream &operator<<(std::ostream &o, const event &e) {
  o << "{result 0x" << std::hex << e.result << ", device " << std::dec << e.device << ", data";
  for (unsigned char b : e.data) o << ' ' << std::hex << static_cast<int>(b) << std::dec;
  return o << '}';
}
bool operator==(const event &a, const event &b) {
  return a.result == b.result && a.device == b.device && a.data == b.data;
}

// One loaded plug-in with its protocol record; each test gets a fresh library (fresh state).
class Plugin {
 public:
  Plugin(const std::string &name, const std::string &conf_file) {
    EXPECT_NE(loadconf((vela::test::source_dir() + "/remote/remoted/conf/" + conf_file).c_str()), 0);
    handle_ = dlopen(vela::test::lib("remoted/" + name + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle_, nullptr) << dlerror();
    if (!handle_) return;
    init_ = reinterpret_cast<ir_init_fn>(dlsym(handle_, "init"));
    decode_ = reinterpret_cast<ir_decode_fn>(dlsym(handle_, "decode"));
    scan_ = reinterpret_cast<ir_scan_decode_fn>(dlsym(handle_, "scan_decode"));
    reset_ = reinterpret_cast<ir_reset_fn>(dlsym(handle_, "reset"));
    conflist *sec = findconfsection(name.c_str());
    EXPECT_NE(sec, nullptr);
    parse(sec, "remote", remote_);
    parse(sec, "keyboard", keyboard_);
    parse(sec, "mouse", mouse_);
    rec_.remote = remote_.data();
    rec_.nremote = static_cast<int32_t>(remote_.size());
    rec_.keyboard = keyboard_.data();
    rec_.nkeyboard = static_cast<int32_t>(keyboard_.size());
    rec_.mouse = mouse_.data();
    rec_.nmouse = static_cast<int32_t>(mouse_.size());
  }
  ~Plugin() {
    if (handle_) dlclose(handle_);
    delconflist(confglobal);
    delconflist(confroot);
  }
  int init() { return init_(&rec_); }
  protocol &record() { return rec_; }
  int reset() { return reset_(); }
  int scan(ir_cmd &c, int brk) { return scan_(&c, brk); }

  // Feeds one buffer and calls decode while it asks for more; every call's result with its
  // record (records of results without a kind are left out).
  std::vector<event> feed(const bytes &samples, ir_buffer *keep = nullptr) {
    ir_buffer local{};
    ir_buffer &buf = keep ? *keep : local;
    if (!keep || samples.size()) {
      buf.count = static_cast<int32_t>(samples.size());
      std::memcpy(buf.samples, samples.data(), samples.size());
    }
    std::vector<event> out;
    for (int calls = 0; calls < 64; ++calls) {
      ir_cmd c{};
      int r = decode_(&buf, &c);
      if (IRCMD_KIND(r) == IRCMD_NONE) {
        if (out.empty()) out.push_back({r, 0, {}});
        break;
      }
      EXPECT_EQ(c.next, nullptr);
      out.push_back({r, c.device, bytes(c.data, c.data + std::clamp(c.length, 0, 32))});
      if (!(r & IRCMD_MORE)) break;
    }
    return out;
  }

 private:
  static void parse(conflist *sec, const char *key, std::vector<int> &out) {
    conflist *v = findconfvalue(sec, key);
    if (!v) return;
    const char *p = v->str;
    for (char *end;; p = end) {
      long n = std::strtol(p, &end, 0);
      if (end == p) break;
      out.push_back(static_cast<int>(n));
    }
  }
  void *handle_ = nullptr;
  ir_init_fn init_ = nullptr;
  ir_decode_fn decode_ = nullptr;
  ir_scan_decode_fn scan_ = nullptr;
  ir_reset_fn reset_ = nullptr;
  protocol rec_{};
  std::vector<int> remote_, keyboard_, mouse_;
};

constexpr int kRate = 19230;
constexpr double kGap = 90000;

bytes samples(const irsim::runs &r, double gap = kGap) { return irsim::to_samples(r, kRate, gap); }
event ev(int result, int device, bytes data) { return {result, device, std::move(data)}; }
const event kNone{0, 0, {}};

// ---------------------------------------------------------------------------------------- RC5

class Rc5 : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(p.init(), 0); }
  Plugin p{"rc5", "ir-rc5.conf"};
};

TEST_F(Rc5, InitSetsTheDefaultTimeOutOnlyWhenNoneIsConfigured) {
  EXPECT_EQ(p.record().timeout, 300);
  p.record().timeout = 0;
  ASSERT_EQ(p.init(), 0);
  EXPECT_EQ(p.record().timeout, 300);
  p.record().timeout = 123;
  ASSERT_EQ(p.init(), 0);
  EXPECT_EQ(p.record().timeout, 123);
}

TEST_F(Rc5, HeldKeyGivesOneMakePerFrameAndANewToggleBreaksTheOldKeyFirst) {
  // The first press after start has the toggle set (the remembered one is 0): a break of the
  // last key (0, never down) and then the make, from one frame.
  EXPECT_EQ(p.feed(samples(irsim::rc5(0, 0x0c, true))),
            (std::vector<event>{ev(0x22, DEVID_REMOTE, {0x00}), ev(1, DEVID_REMOTE, {0x0c})}));
  for (int repeat = 0; repeat < 3; ++repeat)
    EXPECT_EQ(p.feed(samples(irsim::rc5(0, 0x0c, true))), (std::vector<event>{ev(1, DEVID_REMOTE, {0x0c})}));
  // Key B pressed while A counts as held: A's break, then B's make, nothing more.
  EXPECT_EQ(p.feed(samples(irsim::rc5(0, 0x10, false))),
            (std::vector<event>{ev(0x22, DEVID_REMOTE, {0x0c}), ev(1, DEVID_REMOTE, {0x10})}));
  EXPECT_EQ(p.feed(samples(irsim::rc5(0, 0x10, false))), (std::vector<event>{ev(1, DEVID_REMOTE, {0x10})}));
}

TEST_F(Rc5, AfterResetTheNextPressIsAPlainMake) {
  EXPECT_EQ(p.feed(samples(irsim::rc5(0, 0x21, false))), (std::vector<event>{ev(1, DEVID_REMOTE, {0x21})}));
  EXPECT_EQ(p.reset(), 0);
  // The next press carries the other toggle.
  EXPECT_EQ(p.feed(samples(irsim::rc5(0, 0x22, true))), (std::vector<event>{ev(1, DEVID_REMOTE, {0x22})}));
}

TEST_F(Rc5, AddressesAndCommandsThroughTheWholeRange) {
  // The sample configuration lists address 0 only; the keyboard list also yields remote keys.
  p.record().keyboard = p.record().remote;  // reuse: address 0 on both lists
  p.record().nkeyboard = 1;
  static int remote[] = {5};
  p.record().remote = remote;
  for (int cmd : {0x00, 0x01, 0x2a, 0x3f, 0x40, 0x55, 0x7f}) {
    for (int addr : {0, 5}) {
      SCOPED_TRACE(testing::Message() << "address " << addr << " command " << cmd);
      EXPECT_EQ(p.feed(samples(irsim::rc5(addr, cmd, false))), (std::vector<event>{ev(1, DEVID_REMOTE, {static_cast<unsigned char>(cmd)})}));
    }
  }
  EXPECT_EQ(p.feed(samples(irsim::rc5(7, 0x0c, false))), (std::vector<event>{kNone}));
}

TEST_F(Rc5, TwoFramesInOneBufferAreBothDecoded) {
  bytes two = samples(irsim::rc5(0, 0x01, false), 5000);  // short gap: one buffer
  bytes second = samples(irsim::rc5(0, 0x01, false));
  two.insert(two.end(), second.begin(), second.end());
  EXPECT_EQ(p.feed(two), (std::vector<event>{ev(0x21, DEVID_REMOTE, {0x01}), ev(1, DEVID_REMOTE, {0x01})}));
}

TEST_F(Rc5, JitterOfATenthOfAHalfBitOnEveryRun) {
  for (int pattern : {1, -1, 2, -2, 0})
    for (unsigned seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(testing::Message() << "pattern " << pattern << " seed " << seed);
      auto r = irsim::jitter(irsim::rc5(0, 0x35, false), irsim::kRc5HalfBit, 0.10, pattern, seed);
      EXPECT_EQ(p.feed(samples(r)), (std::vector<event>{ev(1, DEVID_REMOTE, {0x35})}));
    }
}

TEST_F(Rc5, BadLengthsLevelsAndShortFramesDecodeToNothing) {
  auto r = irsim::rc5(0, 0x35, false);
  auto stretched = r;
  stretched[3].us = 2 * irsim::kRc5HalfBit + 900;  // no window holds it: skipped, the bits slip
  EXPECT_EQ(p.feed(samples(stretched)), (std::vector<event>{kNone}));
  auto cut = r;
  cut.resize(8);
  EXPECT_EQ(p.feed(samples(cut)), (std::vector<event>{kNone}));
  // The state is reset after a frame that ended on the idle line: the next one decodes.
  EXPECT_EQ(p.feed(samples(r)), (std::vector<event>{ev(1, DEVID_REMOTE, {0x35})}));
}

// Frames of other widespread remote controls, from their published timings (µs). Adjacent runs
// of one level merge, as the receiver sees them.
struct run_builder {
  irsim::runs r;
  run_builder &add(bool pulse, double us) {
    if (!r.empty() && r.back().pulse == pulse) r.back().us += us;
    else r.push_back({pulse, us});
    return *this;
  }
};

// Pulse-distance codes (NEC, Samsung, air conditioners): header, then per bit (LSB of each byte
// first) a mark and a space whose length tells the bit, then a closing mark.
irsim::runs pulse_distance(double hdr_mark, double hdr_space, double mark, double zero, double one, const bytes &data) {
  run_builder b;
  b.add(true, hdr_mark).add(false, hdr_space);
  for (unsigned char byte : data)
    for (int i = 0; i < 8; ++i) b.add(true, mark).add(false, (byte >> i) & 1 ? one : zero);
  return b.add(true, mark).r;
}

// Sony SIRC-12: 2400 header mark, then 7 command and 5 address bits, LSB first, each a 600 µs
// space and a mark of 1200 (1) or 600 µs (0).
irsim::runs sirc12(int command, int address) {
  run_builder b;
  b.add(true, 2400);
  int word = (command & 0x7f) | (address & 0x1f) << 7;
  for (int i = 0; i < 12; ++i) b.add(false, 600).add(true, (word >> i) & 1 ? 1200 : 600);
  return b.r;
}

// Philips RC6 mode 0: 2666 µs leader mark and 889 µs space, then Manchester bits of 444 µs halves
// (a 1 is mark then space): start bit 1, mode 000, the toggle with double halves, 8 address and
// 8 command bits, most significant first.
irsim::runs rc6(int address, int command, bool toggle) {
  constexpr double t = 444.4;
  run_builder b;
  b.add(true, 6 * t).add(false, 2 * t);
  auto bit = [&](int v, double half) { b.add(v != 0, half).add(v == 0, half); };
  bit(1, t);
  for (int i = 0; i < 3; ++i) bit(0, t);
  bit(toggle, 2 * t);
  int word = (address & 0xff) << 8 | (command & 0xff);
  for (int i = 15; i >= 0; --i) bit((word >> i) & 1, t);
  if (!b.r.back().pulse) b.r.pop_back();  // the last space merges into the gap
  return b.r;
}

// The windows of the sample configuration (889 µs half bits at 52 µs periods) and wider ones
// that also take the runs of other protocols (RC6's 444 µs, NEC's 560 µs, Sony's 600 µs).
struct rc5_windows {
  int min, max;
  int full_min() const { return max + min - (max - min) / 2 - 1; }
  int full_max() const { return max + min + (max - min) / 2 + 1; }
};
const rc5_windows kRc5Windows[] = {{11, 23}, {9, 24}};

class Rc5Windows : public Rc5 {
 protected:
  void use(const rc5_windows &w) {
    vela::test::write_file(dir / "ir.conf", "[rc5]\nminsamples = " + std::to_string(w.min) + "\nmaxsamples = " +
                                                std::to_string(w.max) + "\n");
    ASSERT_NE(loadconf((dir / "ir.conf").c_str()), 0);
    ASSERT_EQ(p.init(), 0);
  }
  vela::test::TempDir dir;
};

TEST_F(Rc5Windows, FramesOfOtherProtocolsDecodeToNothing) {
  struct {
    const char *name;
    irsim::runs (*frame)(int payload);
  } const protocols[] = {
      {"NEC", [](int i) {
         auto a = static_cast<unsigned char>(i >> 2), c = static_cast<unsigned char>(i * 37);
         return pulse_distance(9000, 4500, 562.5, 562.5, 1687.5, {a, static_cast<unsigned char>(~a), c, static_cast<unsigned char>(~c)});
       }},
      {"Samsung", [](int i) {
         auto a = static_cast<unsigned char>(i >> 3), c = static_cast<unsigned char>(i);
         return pulse_distance(4500, 4500, 560, 560, 1690, {a, a, c, static_cast<unsigned char>(~c)});
       }},
      {"Sony SIRC", [](int i) { return sirc12(i & 0x7f, i >> 7 | 1); }},
      {"RC6", [](int i) { return rc6(i >> 5, i * 11, i & 1); }},
      {"air conditioner", [](int i) {
         // A 14-byte state frame: temperature, mode and fan in the middle, a sum at the end.
         bytes state{0x02, 0x20, 0xe0, 0x04, 0x00, static_cast<unsigned char>(i & 0x39), static_cast<unsigned char>(0x20 + i % 16),
                     0x80, 0xaf, 0x0d, 0x00, 0x06, 0x60, 0};
         for (size_t k = 0; k < 13; ++k) state[13] = static_cast<unsigned char>(state[13] + state[k]);
         return pulse_distance(3500, 1750, 435, 435, 1300, state);
       }},
  };
  // Every address is listed: a frame read as RC5 bits would decode whatever its address.
  static int all[32];
  for (int a = 0; a < 32; ++a) all[a] = a;
  p.record().remote = all;
  p.record().nremote = 32;
  for (const auto &w : kRc5Windows) {
    use(w);
    for (const auto &proto : protocols) {
      int decoded = 0;
      for (int i = 0; i < 256; ++i)
        if (p.feed(samples(proto.frame(i))) != std::vector<event>{kNone}) ++decoded;
      EXPECT_EQ(decoded, 0) << proto.name << " frames decoded as RC5 keys, window " << w.min << "-" << w.max;
      // Nothing carries over into the next RC5 frame.
      EXPECT_EQ(p.feed(samples(irsim::rc5(0, 0x35, false))).back(), ev(1, DEVID_REMOTE, {0x35})) << proto.name;
    }
  }
}

TEST_F(Rc5Windows, RunsAtTheEdgesOfBothWindowsDecode) {
  for (const auto &w : kRc5Windows) {
    use(w);
    struct {
      const char *name;
      int half[2], full[2];  // lengths in sample periods, taken in turn run by run
    } const edges[] = {
        {"shortest", {w.min, w.min}, {w.full_min(), w.full_min()}},
        {"longest", {w.max, w.max}, {w.full_max(), w.full_max()}},
        {"short half, long full", {w.min, w.min}, {w.full_max(), w.full_max()}},
        {"long half, short full", {w.max, w.max}, {w.full_min(), w.full_min()}},
        {"alternating", {w.min, w.max}, {w.full_max(), w.full_min()}},
    };
    for (const auto &e : edges)
      for (int cmd : {0x00, 0x15, 0x2a, 0x3f, 0x55}) {
        SCOPED_TRACE(testing::Message() << "window " << w.min << "-" << w.max << ", " << e.name << ", command " << cmd);
        irsim::runs r = irsim::rc5(0, cmd, false);
        for (size_t k = 0; k < r.size(); ++k)
          r[k].us = r[k].us < 1.5 * irsim::kRc5HalfBit ? e.half[k % 2] : e.full[k % 2];
        EXPECT_EQ(p.feed(irsim::to_samples_period(r, 1.0, 300)),
                  (std::vector<event>{ev(1, DEVID_REMOTE, {static_cast<unsigned char>(cmd)})}));
      }
  }
}

TEST_F(Rc5, ScanDecodeMakesFourByteRemoteEventsOnly) {
  ir_cmd c{};
  c.device = DEVID_REMOTE;
  c.data[0] = 0x0c;
  c.length = 1;
  ir_cmd make = c, brk = c;
  ASSERT_EQ(p.scan(make, 0), 0);
  EXPECT_EQ(bytes(make.data, make.data + make.length), (bytes{0x0c, 0, 0, 0}));
  ASSERT_EQ(p.scan(brk, 1), 0);
  EXPECT_EQ(bytes(brk.data, brk.data + brk.length), (bytes{0x0c, 0, 0, 0x80}));
  ir_cmd kbd = c;
  kbd.device = DEVID_KEYBOARD;
  EXPECT_EQ(p.scan(kbd, 0), -1);
  ir_cmd mouse = c;
  mouse.device = DEVID_MOUSE;
  EXPECT_EQ(p.scan(mouse, 0), -1);
  ir_cmd longer = c;
  longer.length = 2;
  EXPECT_EQ(p.scan(longer, 0), -1);
}

TEST(Rc5Init, RefusesAConfigurationWithoutItsWindow) {
  vela::test::TempDir dir;
  vela::test::write_file(dir / "ir.conf", "device = /dev/x\n[rc5]\nminsamples = 13\nremote = 0\nkeyboard =\nmouse =\n");
  Plugin p("rc5", "ir-rc5.conf");
  ASSERT_NE(loadconf((dir / "ir.conf").c_str()), 0);
  EXPECT_EQ(p.init(), -1);
}

// --------------------------------------------------------------------------------------- RC-MM

class Rcmm : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(p.init(), 0); }
  // A gap of 96 periods: one space sample closes the frame and nothing is left over.
  bytes frame(uint32_t word, int nbits) { return samples(irsim::rcmm(word, nbits), 5000); }
  Plugin p{"rcmm", "ir-rcmm.conf"};
};

TEST_F(Rcmm, TwelveAndTwentyFourBitFramesByMode) {
  // Mode 0, address 0 (keyboard), data 0x85: key 0x05 with the release flag.
  EXPECT_EQ(p.feed(frame(irsim::rcmm12(0, 0, 0x85), 12)), (std::vector<event>{ev(2, DEVID_KEYBOARD, {0x05})}));
  EXPECT_EQ(p.feed(frame(irsim::rcmm12(0, 0, 0x05), 12)), (std::vector<event>{ev(1, DEVID_KEYBOARD, {0x05})}));
  // Mode 2 (address 8, a remote) keeps the release flag in bit 7; mode 1 has none.
  EXPECT_EQ(p.feed(frame(irsim::rcmm12(2, 0, 0xc1), 12)), (std::vector<event>{ev(2, DEVID_REMOTE, {0x41})}));
  EXPECT_EQ(p.feed(frame(irsim::rcmm24(0xabc, 0, 0, 0x9e), 24)), (std::vector<event>{ev(2, DEVID_KEYBOARD, {0x1e})}));
  // An address on no list.
  EXPECT_EQ(p.feed(frame(irsim::rcmm12(0, 2, 0x05), 12)), (std::vector<event>{kNone}));
}

TEST_F(Rcmm, ThirtyTwoBitFramesKeepTheSecondDataByte) {
  // Mode 0, address 1 (remote): data 0x12 0x34; scan_decode keeps data[1].
  auto out = p.feed(frame(0x00011234, 32));
  ASSERT_EQ(out, (std::vector<event>{ev(1, DEVID_REMOTE, {0x12, 0x34})}));
  ir_cmd c{};
  c.device = DEVID_REMOTE;
  c.data[0] = 0x12;
  c.data[1] = 0x34;
  c.length = 2;
  ir_cmd b = c;
  ASSERT_EQ(p.scan(c, 0), 0);
  EXPECT_EQ(bytes(c.data, c.data + c.length), (bytes{0x12, 0x34, 0, 0}));
  ASSERT_EQ(p.scan(b, 1), 0);
  EXPECT_EQ(bytes(b.data, b.data + b.length), (bytes{0x12, 0x34, 0, 0x80}));
}

TEST_F(Rcmm, GModeRemoteKeyboardAndPointer) {
  EXPECT_EQ(p.feed(frame(irsim::rcmm_gmode(0x0a00, 0x42, true), 32)), (std::vector<event>{ev(1, DEVID_REMOTE, {0x42})}));
  EXPECT_EQ(p.feed(frame(irsim::rcmm_gmode(0x0b00, 0x1c, false), 32)), (std::vector<event>{ev(1, DEVID_KEYBOARD, {0x1c})}));
  EXPECT_EQ(p.feed(frame(irsim::rcmm_gmode(0x0b00, 0x1c, true), 32)), (std::vector<event>{ev(2, DEVID_KEYBOARD, {0x1c})}));
  // Pointer: speed index in the high nibble, direction in the low one.
  struct {
    int data;
    bytes packet;
  } const moves[] = {
      {0x34, {0, 0, 4, 0}},              // speed 3 (4), down
      {0x00, {0, 1, 0, 0}},              // speed 0 (1), right
      {0x61, {0, 8, 4, 0}},              // speed 6 (8), right and half down
      {0xf8, {0, 0x81, 0, 0}},           // speed 15 (127), left
      {0x9b, {0, 0xf8, 0xf0, 0}},        // speed 9 (16), half left, up
      {0xaf, {0, 22, 0xf5, 0}},          // speed 10 (22), right, half up (-11)
      {0x75, {0, 0xfb, 10, 0}},          // speed 7 (10), half left (-5), down
  };
  for (const auto &m : moves) {
    SCOPED_TRACE(testing::Message() << "data 0x" << std::hex << m.data);
    EXPECT_EQ(p.feed(frame(irsim::rcmm_gmode(0x0c00, m.data, false), 32)), (std::vector<event>{ev(1, DEVID_MOUSE, m.packet)}));
  }
}

TEST_F(Rcmm, RemoteKeyFilterDropsQuickChangesBetweenKeys) {
  vela::test::ManualClock clock;
  auto key = [&](int data, bool release = false) { return p.feed(frame(irsim::rcmm12(0, 1, data | (release ? 0x80 : 0)), 12)); };
  struct {
    const char *name;
    bool released;  // the first key was released before the second came
    int64_t gap_ms;
    bool passes;
  } const cases[] = {
      {"another key 210 ms after a held key: dropped", false, 210, false},
      {"another key 211 ms after a held key: passes", false, 211, true},
      {"another key 120 ms after a released key: dropped", true, 120, false},
      {"another key 121 ms after a released key: passes", true, 121, true},
  };
  int other = 0x22;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    clock.advance(1000);
    EXPECT_EQ(key(0x11), (std::vector<event>{ev(1, DEVID_REMOTE, {0x11})}));
    if (c.released) {
      EXPECT_EQ(key(0x11, true), (std::vector<event>{ev(2, DEVID_REMOTE, {0x11})}));
    }
    clock.advance(c.gap_ms);
    EXPECT_EQ(key(other), (std::vector<event>{c.passes ? ev(1, DEVID_REMOTE, {static_cast<unsigned char>(other)}) : kNone}));
    // The same key again is no change: it passes whenever it comes.
    clock.advance(1);
    if (!c.passes) {
      EXPECT_EQ(key(0x11), (std::vector<event>{ev(1, DEVID_REMOTE, {0x11})}));
    }
    ++other;
  }
  // The filter is for remote keys only: keyboard keys pass at once.
  EXPECT_EQ(p.feed(frame(irsim::rcmm12(0, 0, 0x44), 12)), (std::vector<event>{ev(1, DEVID_KEYBOARD, {0x44})}));
}

TEST_F(Rcmm, KeyboardKeysWAndXBecomeMouseButtons) {
  struct {
    unsigned char code;
    int brk;
    int device;
    bytes data;
  } const cases[] = {
      {0x57, 0, DEVID_MOUSE, {1, 0, 0, 0}},       {0x57, 1, DEVID_MOUSE, {0, 0, 0, 0}},
      {0x58, 0, DEVID_MOUSE, {2, 0, 0, 0}},       {0x58, 1, DEVID_MOUSE, {0, 0, 0, 0}},
      {0x1c, 0, DEVID_KEYBOARD, {0x1c, 0, 0, 0}}, {0x1c, 1, DEVID_KEYBOARD, {0x1c, 0, 0, 0x80}},
  };
  for (const auto &c : cases) {
    ir_cmd r{};
    r.device = DEVID_KEYBOARD;
    r.data[0] = c.code;
    r.length = 1;
    ASSERT_EQ(p.scan(r, c.brk), 0);
    EXPECT_EQ(r.device, c.device);
    EXPECT_EQ(bytes(r.data, r.data + r.length), c.data);
  }
  ir_cmd m{};
  m.device = DEVID_MOUSE;
  EXPECT_EQ(p.scan(m, 0), -1);
}

TEST_F(Rcmm, FramesOfOtherLengthsAreConsumedWithoutResult) {
  bytes both = frame(0x0abcdef, 28);
  bytes next = frame(irsim::rcmm12(0, 0, 0x07), 12);
  both.insert(both.end(), next.begin(), next.end());
  ir_buffer buf{};
  buf.count = static_cast<int32_t>(both.size());
  std::memcpy(buf.samples, both.data(), both.size());
  EXPECT_EQ(p.feed({}, &buf), (std::vector<event>{ev(IRCMD_MORE, 0, {})}));  // 28 bits: nothing
  EXPECT_EQ(buf.count, static_cast<int32_t>(next.size()));                      // but consumed
  EXPECT_EQ(p.feed({}, &buf), (std::vector<event>{ev(1, DEVID_KEYBOARD, {0x07})}));
}

TEST_F(Rcmm, AFrameSplitAcrossTwoBuffersCompletesInTheSecond) {
  bytes f = frame(irsim::rcmm12(0, 0, 0x2a), 12);
  bytes first(f.begin(), f.begin() + 7), second(f.begin() + 7, f.end());
  EXPECT_EQ(p.feed(first), (std::vector<event>{ev(IRCMD_MORE, 0, {})}));
  EXPECT_EQ(p.feed(second), (std::vector<event>{ev(1, DEVID_KEYBOARD, {0x2a})}));
}

TEST_F(Rcmm, JitterOfATenthOfTheSymbolStepOnEveryRun) {
  for (int pattern : {1, -1, 2, -2, 0})
    for (unsigned seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(testing::Message() << "pattern " << pattern << " seed " << seed);
      auto r = irsim::jitter(irsim::rcmm(irsim::rcmm24(0x5a5, 0, 0, 0x6c), 24), irsim::kRcmmUnit, 0.10, pattern, seed);
      EXPECT_EQ(p.feed(samples(r, 5000)), (std::vector<event>{ev(1, DEVID_KEYBOARD, {0x6c})}));
      auto g = irsim::jitter(irsim::rcmm(irsim::rcmm_gmode(0x0b00, 0xe7, false), 32), irsim::kRcmmUnit, 0.10, pattern, seed);
      EXPECT_EQ(p.feed(samples(g, 5000)), (std::vector<event>{ev(1, DEVID_KEYBOARD, {0xe7})}));
    }
}

// ---------------------------------------------------------------------------------------- 4PPM

class Ppm : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(p.init(), 0); }
  std::vector<event> key(int address, int code, int modifiers, bool pressed) {
    return p.feed(samples(irsim::ppm4(irsim::ppm4_key(address, code, modifiers, pressed))));
  }
  Plugin p{"4ppm", "ir-4ppm.conf"};
};

TEST_F(Ppm, KeysOfTheKeyboardAndTheRemoteBit23SetIsPress) {
  EXPECT_EQ(p.record().timeout, 220);
  EXPECT_EQ(key(0x001, 0x1c, 0, true), (std::vector<event>{ev(1, DEVID_KEYBOARD, {0x1c})}));
  EXPECT_EQ(key(0x001, 0x1c, 0, false), (std::vector<event>{ev(2, DEVID_KEYBOARD, {0x1c})}));
  EXPECT_EQ(key(0x021, 0x30, 0, true), (std::vector<event>{ev(1, DEVID_REMOTE, {0x30})}));
  EXPECT_EQ(key(0x021, 0x30, 0, false), (std::vector<event>{ev(2, DEVID_REMOTE, {0x30})}));
  // The remote group reports modifier flags as results of their own.
  EXPECT_EQ(key(0x021, 0x30, 0x020, true), (std::vector<event>{ev(3, DEVID_REMOTE, {0x30})}));
  EXPECT_EQ(key(0x021, 0x30, 0x010, true), (std::vector<event>{ev(4, DEVID_REMOTE, {0x30})}));
  EXPECT_EQ(key(0x021, 0x30, 0x002, true), (std::vector<event>{ev(5, DEVID_REMOTE, {0x30})}));
  EXPECT_EQ(key(0x021, 0x30, 0x008, true), (std::vector<event>{ev(6, DEVID_REMOTE, {0x30})}));
  EXPECT_EQ(key(0x021, 0x30, 0x004, true), (std::vector<event>{ev(7, DEVID_REMOTE, {0x30})}));
  // Addresses on no list, and a group that is none of the three.
  EXPECT_EQ(key(0x002, 0x1c, 0, true), (std::vector<event>{kNone}));
  static int odd[] = {0x041};
  p.record().remote = odd;
  EXPECT_EQ(key(0x041, 0x1c, 0, true), (std::vector<event>{kNone}));
}

TEST_F(Ppm, ChangedModifiersComeFirstInReverseTableOrderThenTheKey) {
  // Left ctrl and left shift appear with key 'a' (0x1e is not a modifier code here: 0x1c).
  EXPECT_EQ(key(0x001, 0x1c, 0x022, true),
            (std::vector<event>{ev(1 | IRCMD_MORE, DEVID_KEYBOARD, {0x07}), ev(1 | IRCMD_MORE, DEVID_KEYBOARD, {0x5f}),
                                ev(1, DEVID_KEYBOARD, {0x1c})}));
  // The same modifiers again: just the key.
  EXPECT_EQ(key(0x001, 0x1c, 0x022, false), (std::vector<event>{ev(2, DEVID_KEYBOARD, {0x1c})}));
  // Ctrl let go, application pressed, with the next key: both changes, then the key.
  EXPECT_EQ(key(0x001, 0x2d, 0x420, true),
            (std::vector<event>{ev(1 | IRCMD_MORE, DEVID_KEYBOARD, {0x6d}), ev(2 | IRCMD_MORE, DEVID_KEYBOARD, {0x5f}),
                                ev(1, DEVID_KEYBOARD, {0x2d})}));
  // A modifier key's own frame updates the state: no extra events on the next key.
  EXPECT_EQ(key(0x001, 0x6d, 0x020, false), (std::vector<event>{ev(2, DEVID_KEYBOARD, {0x6d})}));
  EXPECT_EQ(key(0x001, 0x2d, 0x020, false), (std::vector<event>{ev(2, DEVID_KEYBOARD, {0x2d})}));
}

TEST_F(Ppm, PointerPackets) {
  EXPECT_EQ(p.feed(samples(irsim::ppm4(irsim::ppm4_mouse(0x1f1, 1, 0x05, 0xfb)))),
            (std::vector<event>{ev(1, DEVID_MOUSE, {0x01, 0x05, 0xfb, 0x00})}));
  EXPECT_EQ(p.feed(samples(irsim::ppm4(irsim::ppm4_mouse(0x1f1, 6, 0x80, 0x7f)))),
            (std::vector<event>{ev(1, DEVID_MOUSE, {0x06, 0x80, 0x7f, 0x00})}));
}

TEST_F(Ppm, MalformedFramesAreRefused) {
  uint32_t good = irsim::ppm4_key(0x001, 0x1c, 0, true);
  // Checksum nibble off by one.
  EXPECT_EQ(p.feed(samples(irsim::ppm4(good ^ 0x1))), (std::vector<event>{kNone}));
  EXPECT_EQ(p.feed(samples(irsim::ppm4((good & ~0xfu) | ((good + 1) & 0xf)))), (std::vector<event>{kNone}));
  // A pulse two slots wide in the middle of a symbol: widen a one-slot pulse that starts in
  // its symbol's first or second slot.
  auto r = irsim::ppm4(good);
  auto wide = r;
  double t = 0;  // time since the header
  bool widened = false;
  for (size_t i = 1; i + 1 < wide.size(); ++i) {
    int slot = static_cast<int>(std::lround(t / irsim::kPpmSlot)) % 4;
    if (wide[i].pulse && std::lround(wide[i].us / irsim::kPpmSlot) == 1 && slot <= 1 &&
        wide[i + 1].us > 1.5 * irsim::kPpmSlot) {
      wide[i].us += irsim::kPpmSlot;
      wide[i + 1].us -= irsim::kPpmSlot;
      widened = true;
      break;
    }
    t += wide[i].us;
  }
  ASSERT_TRUE(widened);
  EXPECT_EQ(p.feed(samples(wide)), (std::vector<event>{kNone}));
  // A space of no window, a pulse of no window, a header of no window.
  auto bad_space = r;
  bad_space[3].us = 7 * irsim::kPpmSlot;
  EXPECT_EQ(p.feed(samples(bad_space)), (std::vector<event>{kNone}));
  auto bad_pulse = r;
  bad_pulse[2].us = 3 * irsim::kPpmSlot;
  EXPECT_EQ(p.feed(samples(bad_pulse)), (std::vector<event>{kNone}));
  auto bad_head = r;
  bad_head[0].us = 2 * irsim::kPpmSlot;
  EXPECT_EQ(p.feed(samples(bad_head)), (std::vector<event>{kNone}));
  // The good frame still decodes.
  EXPECT_EQ(p.feed(samples(r)), (std::vector<event>{ev(1, DEVID_KEYBOARD, {0x1c})}));
}

TEST_F(Ppm, TrailingSpaceClosesTheLastSymbolAndAFollowingFrameIsKept) {
  // Last symbol 0 (pulse in its first slot): only the idle line closes it.
  uint32_t w = irsim::ppm4_key(0x001, 0x30, 0, true);
  ASSERT_EQ(w & 3u, 0u) << "the checksum's low pair must be 0 for this case";
  bytes two = samples(irsim::ppm4(w), 9000);
  bytes next = samples(irsim::ppm4(irsim::ppm4_key(0x001, 0x30, 0, false)));
  two.insert(two.end(), next.begin(), next.end());
  EXPECT_EQ(p.feed(two), (std::vector<event>{ev(1 | IRCMD_MORE, DEVID_KEYBOARD, {0x30}), ev(2, DEVID_KEYBOARD, {0x30})}));
}

TEST_F(Ppm, JitterOfATenthOfASlotOnEveryRun) {
  for (int pattern : {1, -1, 2, -2, 0})
    for (unsigned seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(testing::Message() << "pattern " << pattern << " seed " << seed);
      auto r = irsim::jitter(irsim::ppm4(irsim::ppm4_key(0x021, 0xa5, 0, true)), irsim::kPpmSlot, 0.10, pattern, seed);
      EXPECT_EQ(p.feed(samples(r)), (std::vector<event>{ev(1, DEVID_REMOTE, {0xa5})}));
    }
}

TEST_F(Ppm, ScanDecode) {
  ir_cmd c{};
  c.device = DEVID_KEYBOARD;
  c.data[0] = 0x1c;
  c.length = 1;
  ir_cmd b = c;
  ASSERT_EQ(p.scan(c, 0), 0);
  EXPECT_EQ(bytes(c.data, c.data + c.length), (bytes{0x1c, 0, 0, 0}));
  ASSERT_EQ(p.scan(b, 1), 0);
  EXPECT_EQ(bytes(b.data, b.data + b.length), (bytes{0x1c, 0, 0, 0x80}));
  ir_cmd m{};
  m.device = DEVID_MOUSE;
  EXPECT_EQ(p.scan(m, 0), -1);
}

TEST(PpmInit, AMissingKeyGivesItsNumber) {
  vela::test::TempDir dir;
  Plugin p("4ppm", "ir-4ppm.conf");
  std::string base = vela::test::read_file(vela::test::source_dir() + "/remote/remoted/conf/ir-4ppm.conf");
  for (auto [key, code] : {std::pair{"datapulse_2max", -2}, {"dataspace_5min", -5}, {"headpulse_min", -1}}) {
    std::string text = base;
    size_t at = text.find(std::string(key) + " =");
    text.replace(at, std::strlen(key), std::string("x") + key);
    vela::test::write_file(dir / "ir.conf", text);
    ASSERT_NE(loadconf((dir / "ir.conf").c_str()), 0);
    EXPECT_EQ(p.init(), code) << key;
  }
}


// ------------------------------------------------------------- through the sampling receiver

// Frames as the AVR samples them (irsim::sampler: a random phase per frame, edges jittered), with
// the pulses of a remote's detector shorter or longer than sent and the spaces between them
// longer or shorter by as much: every frame decodes with the sample configuration. The lengths
// each protocol is held to are what its windows take at 52 µs periods; frames outside them are
// lost (RC-MM's and 4PPM's steps are 3.2 and 4 periods: their windows cannot be wider).
struct receiver_case {
  double shift_us;   // every pulse this much shorter, every space this much longer
  double jitter_us;  // each edge moved by up to this much
};

irsim::runs shifted(irsim::runs r, double shift) {
  for (auto &x : r) x.us += x.pulse ? -shift : shift;
  return r;
}

// The events of a call sequence with the "more" flag taken off: what the frame decoded to.
bool decoded_to(const std::vector<event> &got, const event &want) {
  for (const auto &e : got)
    if (ev(e.result & ~IRCMD_MORE, e.device, e.data) == want) return true;
  return false;
}

template <class Frame>
void every_frame_decodes(const char *name, const char *conf, const std::vector<receiver_case> &cases, int keys,
                         Frame frame) {
  for (const auto &c : cases) {
    Plugin p(name, conf);
    ASSERT_EQ(p.init(), 0);
    irsim::sampler rx(52, c.jitter_us, 11);
    int lost = 0, total = 0;
    for (int round = 0; round < 6; ++round)
      for (int key = 0; key < keys; ++key) {
        auto [runs, gap, want] = frame(key);
        ++total;
        if (!decoded_to(p.feed(rx.samples(shifted(runs, c.shift_us), gap + c.shift_us)), want)) ++lost;
      }
    EXPECT_EQ(lost, 0) << name << ": " << lost << " of " << total << " frames lost, pulses " << -c.shift_us
                       << " µs, spaces " << c.shift_us << " µs, edges ±" << c.jitter_us << " µs";
  }
}

// Manchester frames of other remotes (some projectors' and set-top boxes' codes use units of 500
// to 600 µs where RC5 uses 889): `bits` bits, most significant first, a 1 being a space then a
// pulse as in RC5, so the frame can pass for RC5 wherever its runs do.
irsim::runs manchester(uint32_t word, int bits, double unit_us) {
  run_builder b;
  for (int i = bits - 1; i >= 0; --i) {
    bool one = (word >> i) & 1;
    b.add(!one, unit_us).add(one, unit_us);
  }
  if (!b.r.front().pulse) b.r.erase(b.r.begin());  // the idle line hides the first half
  if (!b.r.back().pulse) b.r.pop_back();          // the last space merges into the gap
  return b.r;
}

// The sample configuration's RC5 window against what a receiver makes of RC5 and of the other
// Manchester codes: RC5 frames decode with a detector's datasheet distortion at 36 kHz (pulses
// 160 µs longer and spaces as much shorter, or the other way round), edges 20 µs off and, as its
// gain control settles, a first pulse cut by a further 200 µs; frames of 500 to 600 µs units
// decode to nothing, whatever their address and length, at nominal timing or with the same
// distortion. (A code whose bits alternate for a whole RC5 frame's length, 28 runs of two units
// in a row, has an RC5 frame's very runs: no window tells it apart. The words here mix their bits
// as real codes' addresses and commands do.)
TEST(SamplingReceiver, Rc5WindowTakesRc5AndRefusesOtherManchesterCodes) {
  struct Case {
    const char *what;
    double unit_us;       // RC5's 889 µs half bit (every frame must decode), or another code's unit
    int bits;             // of the other code's frames (none may decode)
    double shift_us;      // every pulse this much shorter, every space this much longer
    double first_cut_us;  // the first pulse shorter besides
  };
  const Case cases[] = {
      {"RC5", irsim::kRc5HalfBit, 14, 0, 0},
      {"RC5, long pulses", irsim::kRc5HalfBit, 14, -160, 0},
      {"RC5, short pulses", irsim::kRc5HalfBit, 14, 160, 0},
      {"RC5, short first pulse", irsim::kRc5HalfBit, 14, 0, 200},
      {"RC5, short pulses, shorter first pulse", irsim::kRc5HalfBit, 14, 160, 200},
      {"RC5, long pulses, short first pulse", irsim::kRc5HalfBit, 14, -160, 200},
      {"500 µs units, 14 bits", 500, 14, 0, 0},
      {"550 µs units, 14 bits", 550, 14, 0, 0},
      {"600 µs units, 14 bits", 600, 14, 0, 0},
      {"500 µs units, 12 bits", 500, 12, 0, 0},
      {"550 µs units, 16 bits", 550, 16, 0, 0},
      {"600 µs units, 20 bits", 600, 20, 0, 0},
      {"500 µs units, 24 bits", 500, 24, 0, 0},
      {"550 µs units, 32 bits", 550, 32, 0, 0},
      {"600 µs units, 32 bits", 600, 32, 0, 0},
      {"500 µs units, 14 bits, long pulses", 500, 14, -160, 0},
      {"600 µs units, 14 bits, short pulses", 600, 14, 160, 0},
      {"550 µs units, 24 bits, long pulses", 550, 24, -160, 0},
      {"550 µs units, 24 bits, short pulses", 550, 24, 160, 0},
  };
  // Every address is listed: a frame read as RC5 bits would decode whatever its address.
  static int all[32];
  for (int a = 0; a < 32; ++a) all[a] = a;
  for (const Case &c : cases) {
    const bool rc5 = c.unit_us == irsim::kRc5HalfBit;
    Plugin p("rc5", "ir-rc5.conf");
    ASSERT_EQ(p.init(), 0);
    p.record().remote = all;
    p.record().nremote = 32;
    irsim::sampler rx(52, 20, 11);
    int decoded = 0, total = 0;
    std::string example;  // the first frame that went the wrong way
    for (int round = 0; round < 4; ++round)
      for (uint32_t i = 0; i < 128; ++i) {
        // RC5: every address and command, the toggle changed each round. The other codes: a
        // start bit, then bits spread over the whole frame.
        uint32_t word = ((i * 0x9e3779b1u) >> (32 - c.bits)) | 1u << (c.bits - 1);
        irsim::runs r = rc5 ? irsim::rc5(static_cast<int>(i % 32), static_cast<int>(i), round & 1)
                            : manchester(word, c.bits, c.unit_us);
        double gap = rc5 ? irsim::rc5_gap(r) : 40000;
        r = shifted(r, c.shift_us);
        r.front().us -= c.first_cut_us;
        auto got = p.feed(rx.samples(r, gap + c.shift_us + c.first_cut_us));
        bool hit = rc5 ? decoded_to(got, ev(1, DEVID_REMOTE, {static_cast<unsigned char>(i)}))
                       : got != std::vector<event>{kNone};
        ++total;
        if (hit) ++decoded;
        if (hit != rc5 && example.empty()) {
          std::ostringstream o;
          if (rc5) o << "command 0x" << std::hex << i;
          else o << "word 0x" << std::hex << word;
          o << " gave " << got.back();
          example = o.str();
        }
      }
    EXPECT_EQ(decoded, rc5 ? total : 0) << c.what << ": " << decoded << " of " << total << " frames decoded, e.g. " << example;
  }
}

TEST(SamplingReceiver, RcmmFramesDecode) {
  every_frame_decodes("rcmm", "ir-rcmm.conf", {{0, 15}, {20, 5}, {-20, 5}}, 128, [](int d) {
    int bits = d % 3 == 0 ? 12 : d % 3 == 1 ? 24 : 32;
    uint32_t w = bits == 12 ? irsim::rcmm12(0, 0, d) : bits == 24 ? irsim::rcmm24(0x5a5 + d, 0, 0, d)
                                                                  : irsim::rcmm_gmode(0x0b00, d, false);
    return std::tuple{irsim::rcmm(w, bits), irsim::kRcmmGap, ev(1, DEVID_KEYBOARD, {static_cast<unsigned char>(d)})};
  });
}

TEST(SamplingReceiver, PpmFramesDecode) {
  every_frame_decodes("4ppm", "ir-4ppm.conf", {{0, 20}, {40, 5}, {-40, 5}}, 256, [](int code) {
    return std::tuple{irsim::ppm4(irsim::ppm4_key(0x021, code, 0, true)), irsim::kPpmGap,
                      ev(1, DEVID_REMOTE, {static_cast<unsigned char>(code)})};
  });
}

}  // namespace
