// remoted as a process on the simulated box: IR timings from the encoders fed into the AVR
// receiver model, key records read from the FIFOs byte for byte, commands on its channel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "hwsim/hwsim.hpp"
#include "ipc.h"
#include "irdecoder.h"
#include "irencode.hpp"
#include "vela/owner.hpp"
#include "vela_test.hpp"

namespace {

using namespace std::chrono_literals;
using bytes = std::vector<unsigned char>;
namespace fs = std::filesystem;

std::string sample_conf(const std::string &name) {
  return vela::test::read_file(vela::test::source_dir() + "/remote/remoted/conf/" + name);
}

// Globals, then the sections of the three sample configurations.
std::string conf_with(const std::string &globals) {
  std::string out = globals;
  for (const char *f : {"ir-rc5.conf", "ir-rcmm.conf", "ir-4ppm.conf"}) {
    std::string t = sample_conf(f);
    out += "\n" + t.substr(t.find('['));
  }
  return out;
}

bytes rc5(int cmd, bool toggle) { return irsim::to_samples(irsim::rc5(0, cmd, toggle), 19230, 90000); }
bytes rcmm12(int data) { return irsim::to_samples(irsim::rcmm(irsim::rcmm12(0, 0, data), 12), 19230, 30000); }

// The records a FIFO receives are exactly these (waiting for them, then for any extra one).
#define EXPECT_RECORDS(device, ...) \
  do { \
    const bytes want_ = __VA_ARGS__; \
    EXPECT_EQ(records(device, want_.size()), want_); \
  } while (0)

class Remoted : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char *d : {"dev", "etc", "lib"}) fs::create_directories(box / d);
    fs::create_symlink(fs::path(vela::test::lib("remoted")).lexically_normal(), box / "lib/remoted");
    ::setenv(hwsim::kStateEnv, (box / "hw").c_str(), 1);
    ASSERT_TRUE(machine.init(true));
    // The supervisor's channel, so that watch_me is answered at once and can be checked.
    wardend_ = ipc_init("wardend");
    ASSERT_GT(wardend_, 0);
    cli_ = ipc_init("e2e_cli");
    ASSERT_GT(cli_, 0);
  }
  void TearDown() override {
    daemon_.reset();
    ipc_close("wardend");
    ipc_close("e2e_cli");
    ::unsetenv(hwsim::kStateEnv);
  }
  // Starts remoted on the simulated box with this configuration; readers on its FIFOs.
  void start(const std::string &conf, std::vector<std::string> args = {}) {
    vela::test::write_file(box / "etc/ir.conf", conf);
    std::vector<std::string> argv{vela::test::bin("hwsim"), "--state", box / "hw", "--", vela::test::bin("remoted")};
    argv.insert(argv.end(), args.begin(), args.end());
    daemon_ = std::make_unique<vela::test::Process>(argv);
    ASSERT_TRUE(daemon_->wait_for_channel("remoted")) << daemon_->err();
    for (size_t i = 0; i < 3; ++i) {
      static const char *const kFifo[3] = {"dev/irkeyb", "dev/irremote", "dev/gpmdata"};
      readers_[i].reset(::open((box / kFifo[i]).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      ASSERT_TRUE(readers_[i]);
    }
    char msg[IPC_MSG_MAX];
    pollfd p{wardend_, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    ASSERT_GT(ipc_nrecv_msg("wardend", msg, sizeof msg), 0);
    EXPECT_EQ(std::string(msg), "cmd=watchme&from=remoted&pid=" + std::to_string(daemon_->pid()) + "&memnow=115");
  }
  void feed(const std::vector<std::string> &items) {
    hwsim::Lock lock(machine);
    std::vector<std::string> all{"feed"};
    all.insert(all.end(), items.begin(), items.end());
    std::ostringstream out, err;
    ASSERT_EQ(machine.device("ir")->control(all, out, err), 0) << err.str();
  }
  void feed(const bytes &samples) { feed(std::vector<std::string>{"samples:" + hwsim::to_hex(samples)}); }
  // The records of one FIFO: waits up to 5 s for `want` bytes, then until `quiet` passes
  // without another record (so that extra records show too).
  bytes records(int device, size_t want, std::chrono::milliseconds quiet = 150ms) {
    bytes out;
    int fd = readers_[static_cast<size_t>(device - 1)].get();
    auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      int wait = out.size() < want ? static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)) : static_cast<int>(quiet.count());
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, wait) <= 0) break;
      unsigned char buf[64];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
  // Waits up to 10 s for one message on the test's "e2e_cli" channel.
  std::string reply() {
    pollfd p{cli_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return "<none>";
    char buf[IPC_MSG_MAX];
    return ipc_nrecv_msg("e2e_cli", buf, sizeof buf) > 0 ? buf : "<error>";
  }
  // Sends a command, then a query: the daemon handles its channel in order, so its reply shows
  // that the command has been carried out (however slow the machine).
  std::string command(const std::string &msg) {
    EXPECT_GE(ipc_send_msg("remoted", msg.c_str()), 0);
    std::string seq = std::to_string(++seq_);
    EXPECT_GE(ipc_send_msg("remoted", ("cmd=query&get=status&seq=" + seq + "&from=e2e_cli").c_str()), 0);
    EXPECT_EQ(reply(), "cmd=reply&seq=" + seq + "&answer=OK") << msg;
    return daemon_->err();
  }
  vela::test::BoxEnv box;
  hwsim::Machine machine{box / "hw"};
  std::unique_ptr<vela::test::Process> daemon_;
  vela::unique_fd readers_[3];
  int wardend_ = -1;
  int cli_ = -1;
  int seq_ = 0;
};

TEST_F(Remoted, HeldKeyMakesPerRepeatAndOneBreakByTimeOut) {
  // A time-out well above the repeat period, so that a loaded machine cannot stretch a repeat
  // past it.
  start(conf_with("device = /dev/i2c-1\nsamplerate = 19230\ntimeout = 1000\ndecoders = rc5\n"));
  // A key held for three frames, played from capture text in real time by irplay.
  std::string text;
  for (int i = 0; i < 3; ++i) text += irsim::to_mode2(irsim::rc5(0, 0x0c, false), 89000);
  vela::test::write_file(box / "held.txt", text);
  auto r = vela::test::run({vela::test::bin("irplay"), "--state", box / "hw", box / "held.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_RECORDS(DEVID_REMOTE, bytes{0x0c, 0, 0, 0, 0x0c, 0, 0, 0, 0x0c, 0, 0, 0, 0x0c, 0, 0, 0x80});
  // After the time-out every plug-in was reset: the next press, with the other toggle, is a
  // plain make (no break of the old key first), and it is released again by the time-out.
  feed(rc5(0x0d, true));
  EXPECT_RECORDS(DEVID_REMOTE, bytes{0x0d, 0, 0, 0, 0x0d, 0, 0, 0x80});
  EXPECT_RECORDS(DEVID_KEYBOARD, bytes{});
  // The AVR's frames came through one rate exchange and non-blocking reads.
  EXPECT_EQ(hwsim::Settings(box / "hw/ir/settings").get_number("period"), 52);
}

// The three protocols with their sample configurations, played from capture text through irplay's
// sampling receiver (a random phase per frame, edges jittered): RC5 as a detector at the edge of
// its datasheet gives it, half-bit pulses of 729 µs and spaces of 1049 µs, the first pulse cut
// by a further 200 µs while its gain control settles.
TEST_F(Remoted, SampledFramesOfEachProtocolDecodeWithTheSampleConfigurations) {
  start(conf_with("device = /dev/i2c-1\nsamplerate = 19230\ntimeout = 1000\ndecoders = rc5 rcmm 4ppm\n"));
  auto detector = [](irsim::runs r) {
    for (auto &x : r) x.us += x.pulse ? -160 : 160;
    r.front().us -= 200;
    return r;
  };
  std::string text;
  for (int cmd : {0x10, 0x11, 0x12})
    for (int frame = 0; frame < 3; ++frame) {
      auto r = detector(irsim::rc5(0, cmd, cmd == 0x11));
      text += irsim::to_mode2(r, irsim::rc5_gap(r) + 160);
    }
  for (int data : {0x1c, 0x9c}) text += irsim::to_mode2(irsim::rcmm(irsim::rcmm12(0, 0, data), 12), irsim::kRcmmGap);
  text += irsim::to_mode2(irsim::ppm4(irsim::ppm4_mouse(0x1f1, 1, 0x05, 0xfb)), irsim::kPpmGap);
  vela::test::write_file(box / "keys.txt", text);
  auto r = vela::test::run({vela::test::bin("irplay"), "--state", box / "hw", "--fast", "--sampling", "--jitter", "10",
                            "--seed", "5", box / "keys.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  bytes remote;
  for (int cmd : {0x10, 0x11, 0x12}) {
    if (cmd != 0x10) remote.insert(remote.end(), {static_cast<unsigned char>(cmd - 1), 0, 0, 0x80});
    for (int frame = 0; frame < 3; ++frame) remote.insert(remote.end(), {static_cast<unsigned char>(cmd), 0, 0, 0});
  }
  remote.insert(remote.end(), {0x12, 0, 0, 0x80});
  EXPECT_RECORDS(DEVID_REMOTE, remote);
  EXPECT_RECORDS(DEVID_KEYBOARD, bytes{0x1c, 0, 0, 0, 0x1c, 0, 0, 0x80});
  EXPECT_RECORDS(DEVID_MOUSE, bytes{0x01, 0x05, 0xfb, 0x00});
}

TEST_F(Remoted, PluginOrderBreaksByReleaseFramesAndCarryOver) {
  start(conf_with("device = /dev/i2c-1\ndecoders = rc5 rcmm\n"), {"+remoted.debug:5", "+remoted.ir:5"});
  feed(rc5(0x0c, false));
  EXPECT_RECORDS(DEVID_REMOTE, bytes{0x0c, 0, 0, 0});
  std::string err = daemon_->err();
  EXPECT_LT(err.find("trying rcmm"), err.find("trying rc5")) << err;  // named last, tried first
  // RC-MM keyboard: two makes and the release frame's break.
  feed(rcmm12(0x1c));
  feed(rcmm12(0x1c));
  feed(rcmm12(0x9c));
  EXPECT_RECORDS(DEVID_KEYBOARD, bytes{0x1c, 0, 0, 0, 0x1c, 0, 0, 0, 0x1c, 0, 0, 0x80});
  // Two frames in one read of the receiver: the second is carried over and decoded too.
  bytes two = rcmm12(0x1d);
  bytes next = rcmm12(0x9d);
  two.insert(two.end(), next.begin(), next.end());
  feed(two);
  EXPECT_RECORDS(DEVID_KEYBOARD, bytes{0x1d, 0, 0, 0, 0x1d, 0, 0, 0x80});
  EXPECT_NE(daemon_->err().find("enqueued!"), std::string::npos);
}

TEST_F(Remoted, TimeOutResetsTheFrameBufferAndAFullBufferIsFlushed) {
  // A time-out of 700 ms: long enough that a loaded machine's pause while the noise below is fed
  // does not reset the buffer before it fills.
  start(conf_with("device = /dev/i2c-1\ntimeout = 700\ndecoders = rc5 4ppm\n"), {"+remoted.ir:5"});
  // Half a frame, then nothing: after the time-out the next frame starts from an empty buffer.
  bytes f = rc5(0x21, false);
  feed(bytes(f.begin(), f.begin() + 12));
  std::this_thread::sleep_for(1500ms);
  feed(f);
  EXPECT_RECORDS(DEVID_REMOTE, bytes{0x21, 0, 0, 0, 0x21, 0, 0, 0x80});
  // 4072 samples without a frame end are dropped; the frame after them decodes.
  bytes noise;
  for (int i = 0; i < 4072; ++i) noise.push_back(i % 2 ? 0x83 : 0x03);
  feed(noise);
  feed(irsim::to_samples(irsim::ppm4(irsim::ppm4_mouse(0x1f1, 1, 0x05, 0xfb)), 19230, 90000));
  EXPECT_RECORDS(DEVID_MOUSE, bytes{0x01, 0x05, 0xfb, 0x00});
  EXPECT_NE(daemon_->err().find("The rcvbuf is full! Flushing IR data."), std::string::npos) << daemon_->err().substr(daemon_->err().size() > 3000 ? daemon_->err().size() - 3000 : 0) << daemon_->out();
}

TEST_F(Remoted, ChannelCommands) {
  // A key-release time-out of 2.5 s: the releases this test expects from "unload" and "disable"
  // cannot come from the time-out first on a machine that is slow for a moment.
  start(conf_with("device = /dev/i2c-1\ntimeout = 2500\ndecoders = rc5\n"));
  EXPECT_GE(ipc_send_msg("remoted", "cmd=query&get=status&seq=7&from=e2e_cli"), 0);
  EXPECT_EQ(reply(), "cmd=reply&seq=7&answer=OK");
  // Load rcmm at run time: its keys decode; unload it: they do not; reload rc5: still decodes.
  command("cmd=load&protocol=rcmm");
  feed(rcmm12(0x1c));
  EXPECT_RECORDS(DEVID_KEYBOARD, bytes{0x1c, 0, 0, 0});
  command("cmd=unload&protocol=rcmm");
  EXPECT_RECORDS(DEVID_KEYBOARD, bytes{0x1c, 0, 0, 0x80});  // released as it goes
  feed(rcmm12(0x1c));
  EXPECT_RECORDS(DEVID_KEYBOARD, bytes{});
  command("cmd=reload&protocol=rc5");
  feed(rc5(0x0c, false));
  EXPECT_RECORDS(DEVID_REMOTE, bytes{0x0c, 0, 0, 0});
  std::string err = command("cmd=info");
  EXPECT_NE(err.find("remoted:handle_command: rc5"), std::string::npos) << err;
  // Disabled, the receiver is not read (the held key is released); enabled again, it is.
  command("cmd=disable");
  EXPECT_RECORDS(DEVID_REMOTE, bytes{0x0c, 0, 0, 0x80});
  feed(rc5(0x0d, true));
  EXPECT_RECORDS(DEVID_REMOTE, bytes{});
  command("cmd=enable");  // drains what came while disabled
  feed(rc5(0x0e, true));
  EXPECT_RECORDS(DEVID_REMOTE, bytes{0x0e, 0, 0, 0, 0x0e, 0, 0, 0x80});
  // LEDs: on at start, off with "fakedisable".
  command("cmd=fakedisable");
  std::string lines = vela::test::read_file(box / "hw/gpio/lines.log");
  EXPECT_NE(lines.find("remoted"), std::string::npos) << lines;
}

// A querier that never reads its reply channel costs the daemon a few milliseconds once, not a
// full send time-out per reply: the next querier is answered at once.
TEST_F(Remoted, AQuerierThatDoesNotReadNeverHoldsUpTheDaemon) {
  start(conf_with("device = /dev/i2c-1\ndecoders = rc5\n"));
  ASSERT_GT(ipc_init("e2e_stuck"), 0);
  int old = ipc_set_send_wait(0);
  int queued = 0;
  while (queued < 100000 && ipc_send_msg("e2e_stuck", "cmd=fill") >= 0) ++queued;
  ipc_set_send_wait(old);
  ASSERT_LT(queued, 100000);
  for (int i = 0; i < 20; ++i)
    EXPECT_GE(ipc_send_msg("remoted", "cmd=query&get=status&from=e2e_stuck"), 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_GE(ipc_send_msg("remoted", "cmd=query&get=status&seq=1&from=e2e_cli"), 0);
  EXPECT_EQ(reply(), "cmd=reply&seq=1&answer=OK");
  // Twenty replies at the default send wait would take 20 s; the bound leaves room for a
  // loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ipc_close("e2e_stuck");
}

TEST_F(Remoted, StartFailures) {
  struct {
    const char *name;
    std::string conf;
    const char *says = "";
  } const cases[] = {
      {"plug-in without cleanup", conf_with("device = /dev/i2c-1\ndecoders = nocleanup\n") + "\n[nocleanup]\nremote =\nkeyboard =\nmouse =\n"},
      {"no section", "device = /dev/i2c-1\ndecoders = rc5\n"},
      {"no address list", conf_with("device = /dev/i2c-1\ndecoders = rcmm\n").replace(conf_with("device = /dev/i2c-1\ndecoders = rcmm\n").find("mouse = 0x0c00"), 14, "")},
      {"no decoders", conf_with("device = /dev/i2c-1\n")},
      {"no device", conf_with("decoders = rc5\n")},
      // Rates the receiver can never take are a configuration error, not a reason to retry.
      {"sample rate too high", conf_with("device = /dev/i2c-1\nsamplerate = 33334\ndecoders = rc5\n"),
       "Sample rate 33334 Hz cannot be set: the receiver takes 3921 to 33333 Hz"},
      {"sample rate too low", conf_with("device = /dev/i2c-1\nsamplerate = 3906\ndecoders = rc5\n"), "Sample rate 3906 Hz"},
  };
  for (const auto &c : cases) {
    vela::test::write_file(box / "etc/ir.conf", c.conf);
    auto r = vela::test::run({vela::test::bin("hwsim"), "--state", box / "hw", "--", vela::test::bin("remoted")}, "", 20s);
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
  }
  ::unlink((box / "etc/ir.conf").c_str());
  auto r = vela::test::run({vela::test::bin("remoted")}, "", 20s);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("failed to read config file!"), std::string::npos);
}

TEST_F(Remoted, FailingReadsOfTheReceiverAreRetriedAfterPausesNotInABusyLoop) {
  start(conf_with("device = /dev/i2c-1\ndecoders = rc5\n"));
  auto fired = [&](long long times) {
    auto list = machine.faults("ir").list();
    return list.empty() ? times : times - list[0].times;
  };
  auto wait_for_err = [&](const std::string &text) {
    for (int i = 0; i < 200 && daemon_->err().find(text) == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
    return daemon_->err().find(text) != std::string::npos;
  };
  // A few failing reads: the device is opened again after a pause and the key comes through.
  ASSERT_TRUE(machine.faults("ir").add("read-fails EIO times=15"));
  feed(rc5(0x0c, false));
  EXPECT_RECORDS(DEVID_REMOTE, bytes{0x0c, 0, 0, 0, 0x0c, 0, 0, 0x80});
  EXPECT_TRUE(machine.faults("ir").list().empty());
  // Reads that keep failing: ten a try, the first and three re-opens (each with a read of its
  // drain), then the receiver stays closed instead of spinning on its readable descriptor.
  constexpr long long kTimes = 1000000;
  ASSERT_TRUE(machine.faults("ir").add("read-fails EIO times=" + std::to_string(kTimes)));
  feed(rc5(0x0d, true));
  ASSERT_TRUE(wait_for_err("IR device reads keep failing: closed until \"enable\"")) << fired(kTimes) << " failed reads";
  long long reads = fired(kTimes);
  EXPECT_LE(reads, 10 + 3 * 11);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fired(kTimes), reads);
  EXPECT_RECORDS(DEVID_REMOTE, bytes{});
  // Mended, the receiver is back with "enable".
  ASSERT_TRUE(machine.faults("ir").clear());
  command("cmd=enable");
  feed(rc5(0x0e, false));
  EXPECT_RECORDS(DEVID_REMOTE, bytes{0x0e, 0, 0, 0, 0x0e, 0, 0, 0x80});
}

TEST_F(Remoted, AFailedOpenOfTheReceiverNamesItsError) {
  vela::test::write_file(box / "etc/ir.conf", conf_with("device = /dev/i2c-1\ndecoders = rc5\n"));
  ASSERT_TRUE(machine.faults("ir").add("open-fails ENXIO"));
  auto r = vela::test::run({vela::test::bin("hwsim"), "--state", box / "hw", "--", vela::test::bin("remoted")}, "", 20s);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("oxir: Error opening IR device: No such device or address\n"), std::string::npos) << r.err;
  // The daemon's own line names the same error.
  std::istringstream lines(r.err);
  int daemon_lines = 0;
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("remoted:", 0) == 0 && line.find("Error opening IR device") != std::string::npos) {
      ++daemon_lines;
      EXPECT_NE(line.find("Error opening IR device: No such device or address"), std::string::npos) << line;
    }
  EXPECT_EQ(daemon_lines, 1) << r.err;
}

TEST(RemotedExports, TheFiveNamesAreInTheDynamicSymbolTable) {
  const char *nm = std::getenv("VELA_NM");  // the tool chain's: a cross build's remoted too
  auto r = vela::test::run({nm && *nm ? nm : "/usr/bin/nm", "-D", "--defined-only", vela::test::bin("remoted")});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char *name : {" is_address", " calculate_timeout", " load_keymap", " free_keymap", " remoted_trace"})
    EXPECT_NE(r.out.find(std::string(name) + "\n"), std::string::npos) << name;
  EXPECT_EQ(r.out.find(" _ZN7remoted"), std::string::npos);  // nothing else of the daemon's
}

}  // namespace
