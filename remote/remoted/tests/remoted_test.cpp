// remoted's parts in process, with the real plug-ins and a scripted receiver: keymaps, the
// time-out, protocol loading, frame assembly, the decoding pass with held keys and modifiers,
// the time-out handling and the channel commands, with the FIFO records byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "conf.h"
#include "ipc.h"
#include "irdecoder.h"
#include "irencode.hpp"
#include "remoted.hpp"
#include "remoted_box.hpp"
#include "vela/owner.hpp"
#include "vela_test.hpp"
#include "velapath.h"

namespace {

using bytes = std::vector<unsigned char>;

// ------------------------------------------------------------------------------------ keymaps

struct keymap_deleter {
  void operator()(keymap_entry *t) const { free_keymap(t); }
};
using keymap_ptr = std::unique_ptr<keymap_entry, keymap_deleter>;

std::string seq(const unsigned char *s) { return s ? reinterpret_cast<const char *>(s) : "<none>"; }

TEST(Keymap, LinesOfATable) {
  vela::test::TempDir dir;
  struct {
    const char *line;
    int code;           // entry expected filled, or -1 for none
    const char *press;  // bytes as text, null for none
    const char *release;
  } const cases[] = {
      {"1c, 1c, 9c", 0x1c, "\x1c", "\x9c"},
      {"  2a ,\t e0 2a , e0 aa   trailing words", 0x2a, "\xe0\x2a", "\xe0\xaa"},
      {"3b, *, bb", 0x3b, nullptr, "\xbb"},
      {"3c, 3c, *", 0x3c, "\x3c", nullptr},
      {"0x3d, 0x3d 0x01, 0xbd", 0x3d, "\x3d\x01", "\xbd"},
      {"3e, 1 2 3 4 5 6 7 8 9, *", 0x3e, "\x01\x02\x03\x04\x05\x06\x07\x08\x09", nullptr},
      {"# a comment", -1, nullptr, nullptr},
      {"0, 1c, 9c", -1, nullptr, nullptr},          // key code 0
      {"85, 1c, 9c", -1, nullptr, nullptr},         // out of range
      {"4a, 1 2 3 4 5 6 7 8 9 a, *", -1, nullptr, nullptr},  // ten values do not fit
      {"4b, 4b 00, cb", -1, nullptr, nullptr},      // a zero byte would cut the sequence
      {"4c, 4c", -1, nullptr, nullptr},             // two fields only
      {"4d, zz, cd", -1, nullptr, nullptr},         // not a number
      {"4e, ,cd", -1, nullptr, nullptr},            // empty field
      {"4f, # rest", -1, nullptr, nullptr},         // comment in place of a field
  };
  std::string text;
  for (const auto &c : cases) text += std::string(c.line) + "\n";
  text += "1c, 1d, 9d";  // a later line replaces an entry; the last line has no newline
  vela::test::write_file(dir / "keymap", text);
  keymap_ptr map(load_keymap((dir / "keymap").c_str()));
  ASSERT_TRUE(map);
  for (const auto &c : cases) {
    if (c.code < 0 || c.code == 0x1c) continue;  // 0x1c is replaced by the last line
    SCOPED_TRACE(c.line);
    const keymap_entry &e = map.get()[c.code];
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(seq(e.press), c.press ? c.press : "<none>");
    EXPECT_EQ(seq(e.release), c.release ? c.release : "<none>");
  }
  EXPECT_EQ(seq(map.get()[0x1c].press), "\x1d");
  for (int code : {0x00, 0x4a, 0x4b, 0x4c, 0x4d, 0x4e, 0x4f, 0x80}) {
    EXPECT_EQ(map.get()[code].code, 0) << code;
    EXPECT_EQ(map.get()[code].press, nullptr) << code;
  }
}

TEST(Keymap, TextEndsAtTheFirstNulAndErrorsGiveNull) {
  vela::test::TempDir dir;
  vela::test::write_file(dir / "keymap", std::string("1c, 1c, 9c\n\0" "2a, 2a, aa\n", 23));
  keymap_ptr map(load_keymap((dir / "keymap").c_str()));
  ASSERT_TRUE(map);
  EXPECT_EQ(map.get()[0x1c].code, 0x1c);
  EXPECT_EQ(map.get()[0x2a].code, 0);
  EXPECT_EQ(load_keymap((dir / "missing").c_str()), nullptr);
  EXPECT_EQ(load_keymap(dir.path().c_str()), nullptr);  // a folder cannot be read
  free_keymap(nullptr);
}

TEST(Keymap, OnlyRegularFilesOfSaneSizeAreRead) {
  vela::test::TempDir dir;
  std::string big = "1c, 1c, 9c\n";
  while (big.size() <= (1u << 20)) big += "# " + std::string(100, 'c') + "\n";
  vela::test::write_file(dir / "big", big);
  keymap_ptr limit(load_keymap((dir / "big").c_str()));
  EXPECT_EQ(limit, nullptr);
  vela::test::write_file(dir / "limit", big.substr(0, 1u << 20));
  limit.reset(load_keymap((dir / "limit").c_str()));
  ASSERT_TRUE(limit);  // 1 MiB is taken
  EXPECT_EQ(limit.get()[0x1c].code, 0x1c);
  ASSERT_EQ(::symlink("/dev/null", (dir / "null").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir / "zero").c_str()), 0);
  // A FIFO whose writer would hand over a keymap line to a reader that waits for it.
  std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    // The reader may be gone again before the write: EPIPE then, not a signal for the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    vela::unique_fd w(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
    if (w) {
      [[maybe_unused]] ssize_t n = ::write(w.get(), "1c, 1c, 9c\n", 11);
    }
  });
  for (const char *name : {"null", "fifo", "zero"}) {
    testing::internal::CaptureStderr();
    keymap_ptr map(load_keymap((dir / name).c_str()));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(map, nullptr) << name;
    EXPECT_NE(err.find(std::string(name) + " is not a regular file"), std::string::npos) << err;
  }
  vela::unique_fd release(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));  // lets the writer go
  writer.join();
}

TEST(Keymap, TheSampleKeymapLoads) {
  keymap_ptr map(load_keymap((vela::test::source_dir() + "/remote/remoted/conf/keymap.sample").c_str()));
  ASSERT_TRUE(map);
  EXPECT_EQ(seq(map.get()[0x48].press), "\xe0\x48");
  EXPECT_EQ(seq(map.get()[0x3b].release), "<none>");
}

TEST(Exports, IsAddress) {
  const int list[] = {0, 5, 0x1f0};
  EXPECT_EQ(is_address(list, 3, 5), 1);
  EXPECT_EQ(is_address(list, 3, 0x1f0), 1);
  EXPECT_EQ(is_address(list, 2, 0x1f0), 0);
  EXPECT_EQ(is_address(nullptr, 0, 0), 0);
}

// ------------------------------------------------------------------------ a box with plug-ins

// Scripted receiver: each read hands out the next chunk (or part of it).
std::deque<bytes> g_chunks;
int g_flashes = 0, g_leds = -1, g_opens = 0;

int script_read(int, unsigned char *buf, int size) {
  if (g_chunks.empty()) return 0;
  bytes &c = g_chunks.front();
  int n = std::min<int>(size, static_cast<int>(c.size()));
  std::memcpy(buf, c.data(), static_cast<size_t>(n));
  c.erase(c.begin(), c.begin() + n);
  if (c.empty()) g_chunks.pop_front();
  return n;
}

remoted::receiver scripted() {
  remoted::receiver rx{};
  rx.open = [](const char *) {
    ++g_opens;
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  };
  rx.close = [](int fd) { return ::close(fd); };
  rx.setbaudrate = [](int, int r) { return r ? r : 19230; };
  rx.read = script_read;
  rx.source_set = [](const char *) { return 0; };
  rx.leds_on = [] { g_leds = 1; };
  rx.leds_off = [] { g_leds = 0; };
  rx.leds_flash = [] { ++g_flashes; };
  return rx;
}

std::string sample_conf(const std::string &name) {
  return vela::test::read_file(vela::test::source_dir() + "/remote/remoted/conf/" + name);
}

// The sections of the three sample configurations under one set of globals.
std::string all_protocols(const std::string &globals) {
  std::string out = globals;
  for (const char *f : {"ir-rc5.conf", "ir-rcmm.conf", "ir-4ppm.conf"}) {
    std::string t = sample_conf(f);
    out += "\n" + t.substr(t.find('['));
  }
  return out;
}

class Box : public ::testing::Test {
 protected:
  void SetUp() override {
    remoted::test::prepare_box(box);
    g_chunks.clear();
    g_flashes = 0;
    g_leds = -1;
    g_opens = 0;
  }
  void TearDown() override {
    remoted::close_outputs(d);
    if (d.ir_fd >= 0) ::close(d.ir_fd);
    d.ir_fd = -1;
    remoted::free_protocol_list(&d.list);
    delconflist(confglobal);
    delconflist(confroot);
  }
  // Loads the configuration and the protocols named, in order, opens the outputs and a reader
  // on each FIFO.
  void start(const std::string &conf, std::vector<std::string> names) {
    vela::test::write_file(box / "etc/ir.conf", conf);
    ASSERT_NE(loadconf((box / "etc/ir.conf").c_str()), 0);
    for (const auto &n : names) ASSERT_EQ(remoted::load_protocol(&d.list, n.c_str()), 0) << n;
    d.timeout_us = calculate_timeout(d.list);
    for (size_t i = 0; i < 3; ++i) {
      std::string path = vela::path(d.out[i].box_path);
      ASSERT_TRUE(::mkfifo(path.c_str(), 0666) == 0 || errno == EEXIST);
      readers[i].reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      ASSERT_TRUE(readers[i]);
    }
    ASSERT_EQ(remoted::open_outputs(d), 0);
    d.rx = scripted();
    d.ir_fd = d.rx.open("x");
  }
  // Everything written into a FIFO so far.
  bytes drain(int device) {
    bytes out;
    unsigned char buf[256];
    for (ssize_t n; (n = ::read(readers[static_cast<size_t>(device - 1)].get(), buf, sizeof buf)) > 0;)
      out.insert(out.end(), buf, buf + n);
    return out;
  }
  // One received burst: frame assembly, and the decoding pass for each frame completed.
  int receive(const bytes &samples) {
    g_chunks.push_back(samples);
    int frames = 0;
    do {
      if (remoted::get_irdata(d) > 0) {
        ++frames;
        remoted::decode_irdata(d);
      }
    } while (!g_chunks.empty() || (d.fs.carry.count > 0 && d.fs.int_reset));
    return frames;
  }
  vela::test::BoxEnv box;
  remoted::daemon d;
  vela::unique_fd readers[3];
};

bytes rc5(int cmd, bool toggle) { return irsim::to_samples(irsim::rc5(0, cmd, toggle), 19230, 90000); }
bytes rcmm12(int mode, int addr, int data) {
  return irsim::to_samples(irsim::rcmm(irsim::rcmm12(mode, addr, data), 12), 19230, 30000);
}
bytes ppm(uint32_t w) { return irsim::to_samples(irsim::ppm4(w), 19230, 90000); }
bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(Box, ProtocolsAreTriedLastNamedFirstAndTheTimeOutIsTheLargest) {
  start(all_protocols("device = /dev/ir\n"), {"rc5", "rcmm", "4ppm"});
  ASSERT_NE(d.list, nullptr);
  EXPECT_STREQ(d.list->name, "4ppm");
  EXPECT_STREQ(d.list->next->name, "rcmm");
  EXPECT_STREQ(d.list->next->next->name, "rc5");
  EXPECT_EQ(d.timeout_us, 350000);
  delconflist(confglobal);
  delconflist(confroot);
  vela::test::write_file(box / "etc/ir.conf", all_protocols("timeout = 500\n"));
  ASSERT_NE(loadconf((box / "etc/ir.conf").c_str()), 0);
  EXPECT_EQ(calculate_timeout(d.list), 500000);
  EXPECT_EQ(calculate_timeout(nullptr), 500000);
  vela::test::write_file(box / "etc/ir.conf", all_protocols("timeout = 0\n"));
  ASSERT_NE(loadconf((box / "etc/ir.conf").c_str()), 0);
  EXPECT_EQ(calculate_timeout(nullptr), 0);
}

TEST_F(Box, LoadingRefusesWhatIsIncomplete) {
  std::string conf = all_protocols("device = /dev/ir\n");
  conf += "\n[norcmm]\nremote = 1\nkeyboard =\n\n[nocleanup]\nremote = 0\nkeyboard =\nmouse =\n";
  vela::test::write_file(box / "etc/ir.conf", conf);
  ASSERT_NE(loadconf((box / "etc/ir.conf").c_str()), 0);
  EXPECT_EQ(remoted::load_protocol(&d.list, "missing"), -1);      // no section, no library
  EXPECT_EQ(remoted::load_protocol(&d.list, "norcmm"), -1);       // no "mouse" list
  EXPECT_EQ(remoted::load_protocol(&d.list, "nocleanup"), -1);    // lacks one of the five names
  EXPECT_EQ(remoted::load_protocol(&d.list, "../rc5"), -1);       // not a protocol name
  EXPECT_EQ(d.list, nullptr);
  ASSERT_EQ(remoted::load_protocol(&d.list, "rc5"), 0);
  EXPECT_EQ(remoted::load_protocol(&d.list, "rc5"), -1);          // once only
  // rc5 without its window: init fails and nothing stays loaded.
  remoted::free_protocol_list(&d.list);
  std::string bad = conf;
  bad.replace(bad.find("minsamples"), 10, "xminsamples");
  vela::test::write_file(box / "etc/ir.conf", bad);
  ASSERT_NE(loadconf((box / "etc/ir.conf").c_str()), 0);
  EXPECT_EQ(remoted::load_protocol(&d.list, "rc5"), -1);
  EXPECT_EQ(d.list, nullptr);
}

TEST_F(Box, HeldKeyMakesPerRepeatAndOneBreakByTimeOut) {
  start(all_protocols(""), {"rc5"});
  EXPECT_EQ(receive(rc5(0x0c, false)), 1);
  EXPECT_EQ(receive(rc5(0x0c, false)), 1);
  EXPECT_EQ(receive(rc5(0x0c, false)), 1);
  EXPECT_EQ(drain(DEVID_REMOTE), (bytes{0x0c, 0, 0, 0, 0x0c, 0, 0, 0, 0x0c, 0, 0, 0}));
  EXPECT_EQ(g_flashes, 3);
  remoted::handle_timeout(d);
  EXPECT_EQ(drain(DEVID_REMOTE), (bytes{0x0c, 0, 0, 0x80}));
  EXPECT_EQ(d.list->keys_down, nullptr);
  EXPECT_TRUE(d.ext_reset);
  EXPECT_FALSE(d.frame_pending);
  // A second time-out has nothing to release; the next press (other toggle) is a plain make.
  remoted::handle_timeout(d);
  EXPECT_EQ(receive(rc5(0x0d, true)), 1);
  EXPECT_EQ(drain(DEVID_REMOTE), (bytes{0x0d, 0, 0, 0}));
  // A new key while the first is held: the break of the first, then the make.
  EXPECT_EQ(receive(rc5(0x0e, false)), 1);
  EXPECT_EQ(drain(DEVID_REMOTE), (bytes{0x0d, 0, 0, 0x80, 0x0e, 0, 0, 0}));
  EXPECT_EQ(drain(DEVID_KEYBOARD), bytes{});
}

TEST_F(Box, RcmmKeysBreaksMouseButtonsAndPointerPackets) {
  start(all_protocols(""), {"rc5", "rcmm"});
  receive(rcmm12(0, 0, 0x1c));  // keyboard make, twice
  receive(rcmm12(0, 0, 0x1c));
  receive(rcmm12(0, 0, 0x9c));  // and its break
  receive(rcmm12(0, 0, 0x9c));  // a break of a key not down: nothing
  EXPECT_EQ(drain(DEVID_KEYBOARD), (bytes{0x1c, 0, 0, 0, 0x1c, 0, 0, 0, 0x1c, 0, 0, 0x80}));
  receive(rcmm12(0, 0, 0x57));  // W: first mouse button
  receive(rcmm12(0, 0, 0xd7));
  receive(irsim::to_samples(irsim::rcmm(irsim::rcmm_gmode(0x0c00, 0x34, false), 32), 19230, 30000));
  EXPECT_EQ(drain(DEVID_MOUSE), (bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0}));
  EXPECT_EQ(drain(DEVID_KEYBOARD), bytes{});
}

TEST_F(Box, ModifierResultsSendTheModifierKeysAroundTheKey) {
  start(all_protocols(""), {"4ppm"});
  receive(ppm(irsim::ppm4_key(0x021, 0x30, 0x020, true)));   // with left shift
  receive(ppm(irsim::ppm4_key(0x021, 0x31, 0x002, true)));   // with ctrl: shift released first
  receive(ppm(irsim::ppm4_key(0x021, 0x32, 0, true)));       // plain: ctrl released
  EXPECT_EQ(drain(DEVID_REMOTE), (bytes{0x07, 0, 0, 0, 0x30, 0, 0, 0,                  //
                                        0x07, 0, 0, 0x80, 0x5f, 0, 0, 0, 0x31, 0, 0, 0,  //
                                        0x5f, 0, 0, 0x80, 0x32, 0, 0, 0}));
  // The keyboard group's modifiers come as keys of their own, before the key.
  receive(ppm(irsim::ppm4_key(0x001, 0x2c, 0x020, true)));
  receive(ppm(irsim::ppm4_key(0x001, 0x2c, 0x020, false)));
  receive(ppm(irsim::ppm4_key(0x001, 0x07, 0x000, false)));
  EXPECT_EQ(drain(DEVID_KEYBOARD), (bytes{0x07, 0, 0, 0, 0x2c, 0, 0, 0, 0x2c, 0, 0, 0x80, 0x07, 0, 0, 0x80}));
  receive(ppm(irsim::ppm4_mouse(0x1f1, 1, 0x05, 0xfb)));
  EXPECT_EQ(drain(DEVID_MOUSE), (bytes{0x01, 0x05, 0xfb, 0x00}));
}

TEST_F(Box, OnlyWholeRecordsReachTheFifos) {
  // An RC-MM address listed as a mouse yields one-byte records: they would break the packet
  // framing of the pointer's FIFO for good, so they are not written; real packets still are.
  std::string conf = all_protocols("");
  conf.replace(conf.find("mouse = 0x0c00"), 14, "mouse = 0x0c00 0x2");
  start(conf, {"rcmm"});
  receive(rcmm12(0, 2, 0x10));
  receive(irsim::to_samples(irsim::rcmm(irsim::rcmm_gmode(0x0c00, 0x34, false), 32), 19230, 30000));
  EXPECT_EQ(drain(DEVID_MOUSE), (bytes{0, 0, 4, 0}));
  EXPECT_EQ(drain(DEVID_KEYBOARD), bytes{});
  EXPECT_EQ(drain(DEVID_REMOTE), bytes{});
}

TEST_F(Box, ModifiersAreReleasedWhereTheyWerePressedAlsoByTheTimeOut) {
  start(all_protocols(""), {"4ppm"});
  // A shifted remote key, then a pointer move: the shift's break goes to the remote's FIFO, the
  // pointer's FIFO gets the packet alone.
  receive(ppm(irsim::ppm4_key(0x021, 0x30, 0x020, true)));
  receive(ppm(irsim::ppm4_mouse(0x1f1, 0, 0x05, 0xfb)));
  EXPECT_EQ(drain(DEVID_MOUSE), (bytes{0x00, 0x05, 0xfb, 0x00}));
  EXPECT_EQ(drain(DEVID_REMOTE), (bytes{0x07, 0, 0, 0, 0x30, 0, 0, 0, 0x07, 0, 0, 0x80}));
  // A modifier still held when the time-out comes is released with the keys.
  receive(ppm(irsim::ppm4_key(0x021, 0x31, 0x002, true)));
  remoted::handle_timeout(d);
  EXPECT_EQ(drain(DEVID_REMOTE),
            (bytes{0x5f, 0, 0, 0, 0x31, 0, 0, 0, 0x31, 0, 0, 0x80, 0x30, 0, 0, 0x80, 0x5f, 0, 0, 0x80}));
  receive(ppm(irsim::ppm4_key(0x021, 0x32, 0, true)));
  EXPECT_EQ(drain(DEVID_REMOTE), (bytes{0x32, 0, 0, 0}));  // nothing left to release
  remoted::handle_timeout(d);
  drain(DEVID_REMOTE);
  // The keyboard's shift released by the time-out: the next shifted key sends it again first.
  receive(ppm(irsim::ppm4_key(0x001, 0x2c, 0x020, true)));
  remoted::handle_timeout(d);
  receive(ppm(irsim::ppm4_key(0x001, 0x2d, 0x020, true)));
  EXPECT_EQ(drain(DEVID_KEYBOARD), (bytes{0x07, 0, 0, 0, 0x2c, 0, 0, 0, 0x2c, 0, 0, 0x80, 0x07, 0, 0, 0x80,  //
                                          0x07, 0, 0, 0, 0x2d, 0, 0, 0}));
  EXPECT_EQ(drain(DEVID_MOUSE), bytes{});
}

TEST_F(Box, OrderDecidesAndFramesTheFirstProtocolDecodesAreNotOfferedFurther) {
  // rc5 and rcmm both know nothing of the other's frames; the 4PPM frame is decoded by 4ppm only.
  start(all_protocols(""), {"rc5", "rcmm", "4ppm"});
  receive(rc5(0x0c, false));
  receive(rcmm12(0, 0, 0x1c));
  receive(ppm(irsim::ppm4_key(0x021, 0x40, 0, true)));
  EXPECT_EQ(drain(DEVID_REMOTE), (bytes{0x0c, 0, 0, 0, 0x40, 0, 0, 0}));
  EXPECT_EQ(drain(DEVID_KEYBOARD), (bytes{0x1c, 0, 0, 0}));
  EXPECT_NE(d.list->next->keys_down, nullptr);  // rcmm holds 0x1c
  remoted::handle_timeout(d);
  EXPECT_EQ(drain(DEVID_KEYBOARD), (bytes{0x1c, 0, 0, 0x80}));
  bytes both = drain(DEVID_REMOTE);
  EXPECT_EQ(both.size(), 8u);  // 0x0c and 0x40 released, each by its protocol
}

TEST_F(Box, FrameAssembly) {
  start(all_protocols(""), {"rc5"});
  // Leading spaces into an empty buffer are stripped; spaces alone reset the assembly.
  g_chunks = {{0xff, 0xff, 0xff}};
  EXPECT_EQ(remoted::get_irdata(d), 0);
  EXPECT_TRUE(d.fs.int_reset);
  // A frame cut over three reads, the next frame's start in the same read as the end of the
  // first: the tail is carried over and heads the next buffer.
  bytes a = rc5(0x01, false), b = rc5(0x02, true);
  bytes first(a.begin(), a.begin() + 10), second(a.begin() + 10, a.end());
  bytes b1(b.begin(), b.begin() + 6), b2(b.begin() + 6, b.end());
  second.insert(second.end(), b1.begin(), b1.end());
  g_chunks = {bytes{0xff}, first, second, b2};
  EXPECT_EQ(remoted::get_irdata(d), 0);  // the stripped space of the idle line
  EXPECT_EQ(remoted::get_irdata(d), 0);
  int n = remoted::get_irdata(d);
  EXPECT_EQ(n, static_cast<int>(a.size()));
  EXPECT_EQ(bytes(d.buf.samples, d.buf.samples + n), a);
  EXPECT_EQ(d.fs.carry.count, 6);
  n = remoted::get_irdata(d);
  EXPECT_EQ(bytes(d.buf.samples, d.buf.samples + n), b);
  // A whole frame in the carry-over is found without waiting for more data.
  g_chunks = {cat({a, b})};
  EXPECT_EQ(remoted::get_irdata(d), static_cast<int>(a.size()));
  EXPECT_EQ(remoted::get_irdata(d), static_cast<int>(b.size()));
  // A buffer that fills without a frame end is flushed.
  bytes noise;
  for (int i = 0; i < 4072; ++i) noise.push_back(i % 2 ? 0x90 : 0x10);
  g_chunks = {noise, a};
  EXPECT_EQ(remoted::get_irdata(d), 0);
  EXPECT_EQ(d.buf.count, 4072);
  EXPECT_EQ(remoted::get_irdata(d), static_cast<int>(a.size()));
  EXPECT_EQ(bytes(d.buf.samples, d.buf.samples + a.size()), a);
  // After a time-out the carry-over is dropped with the buffer.
  g_chunks = {cat({a, b1})};
  EXPECT_EQ(remoted::get_irdata(d), static_cast<int>(a.size()));
  remoted::handle_timeout(d);
  g_chunks = {a};
  EXPECT_EQ(remoted::get_irdata(d), static_cast<int>(a.size()));
  EXPECT_EQ(bytes(d.buf.samples, d.buf.samples + a.size()), a);
}

TEST_F(Box, TimeOutDeadlines) {
  start(all_protocols(""), {"rc5"});
  d.timeout_us = 300000;
  d.frame_pending = true;
  d.first_data_ms = 100900;
  EXPECT_EQ(remoted::timeout_left_us(d, 101000), 500000);  // twice the time-out
  d.have_event = true;
  d.last_event_ms = 101800;
  EXPECT_EQ(remoted::timeout_left_us(d, 101900), 200000);
  EXPECT_EQ(remoted::timeout_left_us(d, 102100), 0);
}

TEST_F(Box, TimeOutsUpToAnHourDoNotWrap) {
  // Above 2147483 ms the microseconds no longer fit an int: such a time-out once came out
  // negative, and every frame was followed by its break at once.
  for (long ms : {2147483L, 2147484L, 3600000L}) {
    for (bool global : {true, false}) {
      SCOPED_TRACE(testing::Message() << ms << " ms, " << (global ? "global" : "rc5's own"));
      std::string conf = all_protocols(global ? "timeout = " + std::to_string(ms) + "\n" : "");
      if (!global) conf.replace(conf.find("timeout = 300"), 13, "timeout = " + std::to_string(ms));
      start(conf, {"rc5"});
      remoted::handle_command(d, "cmd=reload&protocol=rc5");  // the daemon works the time-out out
      EXPECT_EQ(d.timeout_us, ms * 1000LL);
      EXPECT_EQ(calculate_timeout(d.list), std::min(ms * 1000LL, static_cast<long long>(INT_MAX)));
      d.frame_pending = d.have_event = true;
      d.last_event_ms = 1000000;
      EXPECT_EQ(remoted::timeout_left_us(d, 1001000), ms * 1000LL - 1000000);
      EXPECT_EQ(remoted::timeout_left_us(d, 1000000 + ms), 0);
      TearDown();  // for the next start
    }
  }
}

TEST_F(Box, SlowOrMissingReadersNeverBlockAndNothingPilesUp) {
  start(all_protocols(""), {"rc5"});
  // A reader that does not read: the pipe fills, later records are dropped, nothing blocks.
  for (int i = 0; i < 17000; ++i) receive(rc5(0x0c, false));
  EXPECT_GT(d.dropped, 0);
  bytes queued = drain(DEVID_REMOTE);
  EXPECT_GT(queued.size(), 0u);
  EXPECT_LE(queued.size(), 17000u * 4);
  EXPECT_EQ(queued.size() % 4, 0u);
  // The reader gone: records are dropped, not kept for a reader that comes later.
  readers[1].reset();
  long before = d.dropped;
  receive(rc5(0x0c, false));
  receive(rc5(0x0c, false));
  EXPECT_EQ(d.dropped, before + 2);
  readers[1].reset(::open(vela::path("/dev/irremote").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  EXPECT_EQ(drain(DEVID_REMOTE), bytes{});
  receive(rc5(0x0c, false));
  EXPECT_EQ(drain(DEVID_REMOTE), (bytes{0x0c, 0, 0, 0}));
}

// ------------------------------------------------------------------------------------ commands

class Commands : public Box {
 protected:
  void SetUp() override {
    Box::SetUp();
    cli_ = ipc_init("remoted_cli");
    ASSERT_GT(cli_, 0);
  }
  void TearDown() override {
    ipc_close("remoted_cli");
    Box::TearDown();
  }
  std::string reply() {
    pollfd p{cli_, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return "<none>";
    char buf[IPC_MSG_MAX];
    return ipc_nrecv_msg("remoted_cli", buf, sizeof buf) < 0 ? "<error>" : buf;
  }
  int cli_ = -1;
};

TEST_F(Commands, QueryAnswersOnTheFromChannel) {
  start(all_protocols(""), {"rc5"});
  remoted::handle_command(d, "cmd=query&get=status&seq=7&from=remoted_cli");
  EXPECT_EQ(reply(), "cmd=reply&seq=7&answer=OK");
  remoted::handle_command(d, "cmd=query&get=stats&from=remoted_cli");
  EXPECT_EQ(reply(), "cmd=reply&answer=parameters:none");
  remoted::handle_command(d, "cmd=query&get=other&from=remoted_cli");
  EXPECT_EQ(reply(), "cmd=reply");
  remoted::handle_command(d, "cmd=query&get=status");  // no "from": no answer
  remoted::handle_command(d, "");
  remoted::handle_command(d, "cmd=nonsense");
  remoted::handle_command(d, "cmd=info");
  remoted::handle_command(d, "cmd=trace&module=%2Bremoted.debug:1");
  EXPECT_TRUE(TRACE_WANTED(remoted_trace[1], 1));
  remoted::handle_command(d, "cmd=trace&module=-remoted.debug");
  EXPECT_FALSE(TRACE_WANTED(remoted_trace[1], 1));
}

TEST_F(Commands, LoadUnloadReloadAtRunTime) {
  start(all_protocols(""), {"rc5"});
  remoted::handle_command(d, "cmd=load&protocol=rcmm");
  ASSERT_NE(d.list, nullptr);
  EXPECT_STREQ(d.list->name, "rcmm");
  EXPECT_EQ(d.timeout_us, 350000);
  remoted::handle_command(d, "cmd=load");  // no protocol: nothing
  remoted::handle_command(d, "cmd=load&protocol=nosuch");
  EXPECT_STREQ(d.list->name, "rcmm");
  receive(rcmm12(0, 0, 0x1c));  // held by rcmm
  EXPECT_EQ(drain(DEVID_KEYBOARD), (bytes{0x1c, 0, 0, 0}));
  // Unloading releases what the protocol holds down.
  remoted::handle_command(d, "cmd=unload&protocol=rcmm");
  EXPECT_EQ(drain(DEVID_KEYBOARD), (bytes{0x1c, 0, 0, 0x80}));
  EXPECT_STREQ(d.list->name, "rc5");
  EXPECT_EQ(d.list->next, nullptr);
  EXPECT_EQ(d.timeout_us, 300000);
  receive(rcmm12(0, 0, 0x1c));
  EXPECT_EQ(drain(DEVID_KEYBOARD), bytes{});
  // Reload: a fresh library; it decodes again.
  remoted::handle_command(d, "cmd=reload&protocol=rc5");
  ASSERT_NE(d.list, nullptr);
  EXPECT_STREQ(d.list->name, "rc5");
  receive(rc5(0x0c, false));
  EXPECT_EQ(drain(DEVID_REMOTE), (bytes{0x0c, 0, 0, 0}));
  remoted::handle_command(d, "cmd=unload&protocol=rc5");
  EXPECT_EQ(d.list, nullptr);
  EXPECT_EQ(drain(DEVID_REMOTE), (bytes{0x0c, 0, 0, 0x80}));
  EXPECT_EQ(d.timeout_us, 0);
}

TEST_F(Commands, DisableEnableAndTheLeds) {
  start(all_protocols(""), {"rc5"});
  receive(rc5(0x0c, false));
  d.frame_pending = true;
  remoted::handle_command(d, "cmd=disable");
  EXPECT_EQ(d.ir_fd, -1);
  EXPECT_EQ(drain(DEVID_REMOTE), (bytes{0x0c, 0, 0, 0, 0x0c, 0, 0, 0x80}));  // nothing stays down
  int opens = g_opens;
  remoted::handle_command(d, "cmd=enable");
  EXPECT_GE(d.ir_fd, 0);
  EXPECT_EQ(g_opens, opens + 1);
  remoted::handle_command(d, "cmd=enable");  // open already: nothing
  EXPECT_EQ(g_opens, opens + 1);
  remoted::handle_command(d, "cmd=fakedisable");
  EXPECT_EQ(g_leds, 0);
  int flashes = g_flashes;
  receive(rc5(0x0d, true));
  EXPECT_EQ(g_flashes, flashes);  // decoding goes on without flashing
  EXPECT_EQ(drain(DEVID_REMOTE).size(), 4u);
  remoted::handle_command(d, "cmd=fakeenable");
  EXPECT_EQ(g_leds, 1);
  receive(rc5(0x0d, true));
  EXPECT_EQ(g_flashes, flashes + 1);
}

}  // namespace
