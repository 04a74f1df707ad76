// pnxctl as a process against the simulated chip: the set-up sequences transfer by transfer
// against golden logs, failures at chosen steps, its command line, and the caption loop.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "cctable.hpp"
#include "transfer_log.hpp"
#include "vela_test.hpp"

namespace {

using namespace std::chrono_literals;
using pnxtest::golden;
using pnxtest::read_transfers;
using pnxtest::texts;
using pnxtest::transfer;
using vela::test::BoxEnv;
using vela::test::bin;
using vela::test::run;
using strings = std::vector<std::string>;

// Option errors print this hint after their message; cases whose expected error is just a part of
// standard error can leave it off.
const std::string kTryHelp = "Try `pnxctl --help' for more information.\n";
// Every run begins its transfer log with these four writes of register 0x00, one per bank, so the
// checks below start comparing at index 4.
const strings kProbeRow0 = {"v1 w 0x00 0x00", "v2 w 0x00 0x00", "a1 w 0x00 0x00", "a2 w 0x00 0x00"};

// One command line and its expected result; status is the exact exit status of the process.
struct tool_case {
  strings args;
  int status;
  std::string out;  // exact standard output
  std::string err;  // a part of standard error ("" = none at all)
};

// A status mismatch prints the whole standard error. An empty err demands that nothing at all was
// written there; otherwise only a substring has to appear, so a case names just the distinctive
// part.
void check(const vela::test::Result &r, const tool_case &c) {
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.out, c.out);
  if (c.err.empty())
    EXPECT_EQ(r.err, "");
  else
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
}

// Joins the arguments behind "pnxctl" so that a failing case reports its command line through
// SCOPED_TRACE.
std::string trace(const strings &args) {
  std::string line = "pnxctl";
  for (const auto &a : args) line += " " + a;
  return line;
}

// With no bus device in the box, option errors must come out before any chip access. The -r case
// fails in pnx8510_init with -2. The -i case with an unusable device name fails there with -1.
TEST(PnxctlNoChip, HelpOptionErrorsAndMissingBus) {
  BoxEnv box;  // no /dev/i2c-0 in it
  const tool_case cases[] = {
      {{"-x"}, 1, "", kTryHelp},
      {{"-s"}, 1, "", kTryHelp},  // option without its argument
      // A TV system that is neither PAL nor NTSC is refused before the chip is looked for.
      {{"-s", "secam"}, 1, "", "pnxctl: Option '-s': Unknown TV system 'secam'\n" + kTryHelp},
      {{"-s", "", "-r", "v1", "0"}, 1, "", "pnxctl: Option '-s': Unknown TV system ''\n"},
      {{"-f", "1"}, 1, "", "pnxctl:550: Assertion failed '0'\n"},
      {{"-e", "maybe"}, 1, "", "pnxctl: Option '-e': Invalid value 'maybe'\n" + kTryHelp},
      {{"-r", "v1", "0x10"}, 1, "", "pnxctl: pnx8510_init() failed with error code -2\n"},
      {{"-i", "/dev/i2c-0123456789abcdef", "-t"}, 1, "", "pnxctl: pnx8510_init() failed with error code -1\n"},
  };
  // Each case runs pnxctl directly, not under hwsim, so no simulated chip answers.
  for (const auto &c : cases) {
    SCOPED_TRACE(trace(c.args));
    strings argv = {bin("pnxctl")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    check(run(argv), c);
  }

  // --help comes before an unknown option here: the exit status is 0 and nothing goes to standard
  // error, so the later -x is never reported.
  auto r = run({bin("pnxctl"), "--help", "-x"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // rfind with position 0 only matches at the start, so a result of 0 proves that the usage text
  // begins the output.
  EXPECT_EQ(r.out.rfind("Usage:  pnxctl OPTION...\n  or:   pnxctl -w BANK OFFSET VALUE\n", 0), 0u) << r.out;
  const std::string tail = "  -i i2cdev\tSet i2c device, e.g. '/dev/i2c-1'\n\n(CVS: $Revision: 1.18 $)\n";
  // Guards the substr below, which would throw out_of_range if the output were shorter than the
  // expected tail.
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

// A scratch box with simulated machines (one per state folder) and pnxctl run against them.
class PnxctlSim : public ::testing::Test {
 protected:
  // A fresh machine of the standard box in its own state folder.
  std::string machine(const std::string &name = "state") {
    // Each name gets its own state folder, so runs on different machines share no registers and no
    // transfer log.
    const std::string dir = box / name;
    auto r = run({bin("hwsim"), "--state", dir, "init"});
    EXPECT_EQ(r.status, 0) << r.err;
    return dir;
  }
  // Runs pnxctl under hwsim with the given state, so its bus transfers reach the simulated chip
  // and are logged. Input goes to standard input, and the run is limited to 30 seconds.
  vela::test::Result pnxctl(const std::string &state, const strings &args, const std::string &input = "") {
    strings argv = {bin("hwsim"), "--state", state, "--", bin("pnxctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, input, 30s);
  }
  // Sends a control command such as fault or ctl to the simulated machine; it must succeed for the
  // test to mean anything.
  void hwsim(const std::string &state, const strings &args) {
    strings argv = {bin("hwsim"), "--state", state};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // Parses the chip's transfer log of this machine; index 0 is the first transfer of whatever ran
  // since the log was last cleared.
  std::vector<transfer> log(const std::string &state) { return read_transfers(state + "/pnx8510/transfers.log"); }
  // Emptying the log makes the next run's probe transfers land at indices 0 to 3 again.
  void clear_log(const std::string &state) { vela::test::write_file(state + "/pnx8510/transfers.log", ""); }
  // Every register 0xff but 0x2d (0x9f), so that kept, cleared and set bits all show.
  void fill_banks(const std::string &state) {
    // A bank file holds one byte per register offset, 256 in all.
    std::string bank(256, '\xff');
    bank[0x2d] = '\x9f';
    for (const char *b : {"v1", "v2", "a1", "a2"}) vela::test::write_file(state + "/pnx8510/" + b, bank);
  }
  // Reads the register straight from the bank file. It gives 0x100, a value no byte can hold, when
  // the file is shorter than r+1 bytes.
  unsigned reg(const std::string &state, const std::string &bank, unsigned r) {
    std::string data = vela::test::read_file(state + "/pnx8510/" + bank);
    return r < data.size() ? static_cast<unsigned char>(data[r]) : 0x100;
  }
  // The serial number prefix is what the PAL golden logs depend on: RX52 picks the -rx52 log,
  // anything else the -other log.
  void board(bool rx52) {
    std::filesystem::create_directories(box / "etc");
    vela::test::write_file(box / "etc/serialno", rx52 ? "RX52-0012345\n" : "RX50-0012345\n");
  }
  // Golden logs live in the source tree, not in the scratch box.
  std::string golden_file(const std::string &name) { return vela::test::source_dir() + "/video/tests/golden/" + name; }

  // Each test gets a fresh scratch box, so files written by one test never reach another.
  BoxEnv box;
};

// Covers 2 TV systems × 3 outputs × 2 paths × 2 boards = 24 runs, each on its own machine numbered
// by n.
TEST_F(PnxctlSim, VideoPathSetUpsMatchTheGoldenTransferLogs) {
  int n = 0;
  for (std::string tv : {"pal", "ntsc"}) {
    for (std::string output : {"rgb", "composite", "svideo"}) {
      for (int channel : {0, 1}) {
        for (bool rx52 : {false, true}) {
          // Only PAL logs differ by board; for example NTSC S-video uses "ntsc-svideo.log" on both
          // boards, and PAL composite on RX52 uses "pal-composite-rx52.log".
          const std::string file =
              tv + "-" + output + (tv == "pal" ? (rx52 ? "-rx52" : "-other") : "") + ".log";
          // Channel 0 of a golden log is path 1 (-p 1), channel 1 is path 2.
          const strings args = {"-s", tv, "-o", output, "-p", channel ? "2" : "1"};
          SCOPED_TRACE(trace(args) + (rx52 ? " on RX52" : "") + " against " + file);
          const std::string state = machine("m" + std::to_string(n++));
          fill_banks(state);
          board(rx52);
          auto r = pnxctl(state, args);
          // Even a refused run is compared against its golden channel, which holds what was
          // transferred before the refusal.
          const bool refused = output == "rgb" && channel == 1;  // RGB only on the primary path
          EXPECT_EQ(r.status, refused ? 1 : 0);
          EXPECT_EQ(r.out, "");
          EXPECT_EQ(r.err, refused ? "pnxctl: pnx8510_setup_video_path() failed with error code -1\n" : "");
          auto l = log(state);
          // Fatal, because the slice of the first four entries below would read past the end.
          ASSERT_GE(l.size(), 4u);
          const strings all = texts(l);
          EXPECT_EQ(strings(all.begin(), all.begin() + 4), kProbeRow0);
          // golden returns the expected transfer texts for one channel of the file; an empty
          // result means the file or channel was not found.
          const strings expected = golden(golden_file(file), channel);
          ASSERT_FALSE(expected.empty());
          EXPECT_EQ(texts(l, 4), expected);
          // No fault is injected here, so every transfer, probe included, must have succeeded.
          for (const auto &t : l) EXPECT_EQ(t.result, "ok");
        }
      }
    }
  }
}

// Each case makes one chosen step of the PAL composite set-up fail every attempt and checks that
// the set-up stops there.
TEST_F(PnxctlSim, AFailingStepStopsTheSetUpThere) {
  const strings g = golden(golden_file("pal-composite-other.log"), 0);
  struct step_case {
    std::string step;     // the transfer that fails all its 50 attempts
    size_t still_written;  // transfers of the same group made after it
    std::string message;   // a part of standard error besides the set-up failure
  } cases[] = {
      {"v1 w 0xa5 0x00", 0, "SMBus write of register 0xa5 at address 0x67 failed 50 times"},
      {"v1 r 0x54 0xff", 0, "i2c_read_byte(0, 0x54) failed"},
      {"v1 w 0x54 0x7f", 0, "i2c_write_byte(0, 0x54, 0x7f) failed"},
      {"v1 w 0xa2 0x80", 2, ""},  // the three output levels are all written
      {"v1 w 0xa4 0x80", 0, ""},
      {"a1 w 0xf8 0x00", 1, "at address 0x77"},  // both first audio registers are written
      {"a1 w 0x01 0x00", 0, ""},
      {"v1 w 0x5b 0x7e", 0, ""},
      {"v1 r 0x7c 0xef", 0, "i2c_read_byte(0, 0x7c) failed"},
      {"v1 w 0x6c 0x07", 0, ""},
      {"v1 w 0x2d 0x5f", 0, "i2c_write_byte(0, 0x2d, 0x5f) failed"},
      {"v1 w 0x3a 0x48", 0, "i2c_write_byte(0, 0x3a, 0x48) failed"},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.step);
    // Uses the first occurrence of the step in the golden log; its index k counts the set-up
    // transfers made before it.
    const auto at = std::find(g.begin(), g.end(), c.step);
    ASSERT_NE(at, g.end());
    const size_t k = static_cast<size_t>(at - g.begin());
    const std::string state = machine("m" + std::to_string(n++));
    fill_banks(state);
    board(false);
    // after=4+k lets the four probe transfers and the k earlier set-up transfers succeed, so the
    // chosen step is the first to fail. For example, a step at k=10 gives after=14, and all 50 of
    // its attempts fail.
    hwsim(state, {"fault", "pnx8510", "transfer-fails", "after=" + std::to_string(4 + k), "times=50"});
    auto r = pnxctl(state, {"-s", "pal", "-o", "composite"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("pnxctl: pnx8510_setup_video_path() failed with error code -1\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;

    std::string failing = c.step;
    // A failed read is logged without a value, so "v1 r 0x54 0xff" becomes "v1 r 0x54 --".
    if (failing[3] == 'r') failing = failing.substr(0, 9) + " --";  // a failed read has no value
    // Expected log: the golden transfers before the step, its 50 failed attempts, then the
    // still_written transfers that follow it in the golden log.
    strings expected(g.begin(), at);
    expected.insert(expected.end(), 50, failing);
    expected.insert(expected.end(), at + 1, at + 1 + static_cast<long>(c.still_written));
    auto l = log(state);
    EXPECT_EQ(texts(l, 4), expected);
    // Only indices 4+k through 4+k+49 may be failures; everything before and after must have
    // succeeded.
    for (size_t i = 0; i < l.size(); ++i)
      EXPECT_EQ(l[i].result, i >= 4 + k && i < 4 + k + 50 ? "fail" : "ok") << "transfer " << i;
  }
}

TEST_F(PnxctlSim, CommandLine) {
  // One machine serves every case in order, so state carries over. For example, the first -w sets
  // v1:0x3a to 0x49, which the later -r reads back.
  const std::string state = machine();
  // Ends with the registers' bits: "BANK REG MASK VALUE" means (register & MASK) == VALUE.
  struct cli_case {
    strings args;
    int status;
    std::string out, err;
    strings effects = {};
    std::string fault = {};  // injected for this command only (after=1: past the probe's transfer)
  } cases[] = {
      {{"-w", "v1", "0x3a", "0x49"}, 0, "", "", {"v1 0x3a 0xff 0x49"}},
      {{"-w", "a2", "255", "017"}, 0, "", "", {"a2 0xff 0xff 0x0f"}},
      {{"-r", "v1", "0x3a"}, 0, "v1:0x3a = 0x49\n", ""},
      {{"-r", "a2", "0xff"}, 0, "a2:0xff = 0x0f\n", ""},
      {{"-r", "v3", "0x10"}, 1, "", "pnxctl: Argument 1 ('v3') is not a valid bank\n" + kTryHelp},
      {{"-w", "v1", "0x3a", "0x1zz"}, 1, "", "pnxctl: Argument 3 ('0x1zz') is not a valid offset\n" + kTryHelp},
      {{"-w", "v1", "-1", "0"}, 1, "", "invalid option -- '1'\n" + kTryHelp},
      {{"-w", "--", "v1", "-1", "0"}, 1, "", "pnxctl: Argument 2 ('-1') is not a valid offset\n"},
      {{"-w", "v1", "0x13a", "0"}, 1, "", "pnxctl: Argument 2 ('0x13a') is not a valid offset\n"},
      {{"-w", "v1", "0x10"}, 1, "", "pnxctl: Wrong number of arguments for '-w'\n" + kTryHelp},
      {{"-r", "v1"}, 1, "", "pnxctl: Wrong number of arguments for '-r'\n"},
      {{"-r", "v1", ""}, 1, "", "pnxctl: Argument 2 ('') is not a valid offset\n"},
      {{"-g", "1", "1"}, 0, "", "", {"v1 0x90 0xff 0x07"}},
      {{"-g", "5", "0"}, 0, "", "", {"v1 0x94 0xff 0x03"}},
      {{"-g", "6", "1"}, 1, "", "pnxctl: Argument 1 ('6') is not a valid gpio\n" + kTryHelp},
      {{"-g", "1", "on"}, 1, "", "pnxctl: Argument 2 ('on') is not a valid value\n"},
      {{"-g", "1"}, 1, "", "pnxctl: Wrong number of arguments for '-g'\n"},
      {{"-d"}, 1, "", "pnxctl: Wrong number of arguments for '-d'\n"},
      {{"-d", "x1"}, 1, "", "pnxctl: Argument 1 ('x1') is not a valid bank\n"},
      {{"-a", "v1", "v2"}, 1, "", "pnxctl: Wrong number of arguments for '-a'\n"},
      {{"-e", "0"}, 0, "", "", {"v1 0xa5 0x01 0x01"}},
      {{"-e", "1", "-p", "2"}, 0, "", "", {"v2 0xa5 0x01 0x00"}},
      {{"-e", "1"}, 0, "", "", {"v1 0xa5 0x01 0x00"}},
      {{"-b", "1"}, 0, "", "", {"v1 0x6e 0x60 0x40"}},
      {{"-p", "3", "-b", "0"}, 0, "", "pnxctl: Option '-p': Unknown video path '3' ignored\n", {"v1 0x6e 0x60 0x00"}},
      {{"-o", "rgb", "-b", "1", "-p", "2"}, 0, "", "pnxctl: Warning: Option '-o' makes sense only with '-s' or '-h'.\n",
       {"v2 0x6e 0x60 0x40"}},
      {{"-f", "x"}, 1, "", "pnxctl:550: Assertion failed '0'\n"},
      {{"-q"}, 1, "", kTryHelp},
      {{"-s", "ntsc", "-o", "rgb", "-p", "2"}, 1, "", "pnxctl: pnx8510_setup_video_path() failed with error code -1\n"},
      {{"-h", "640x400x60", "-o", "rgb"}, 1, "", "pnxctl: pnx8510_setup_video_path() failed with error code -1\n"},
      {{"-s", "PAL", "-h", "1x1x1"}, 1, "", "pnxctl: pnx8510_setup_video_path() failed with error code -1\n",
       {"v1 0x28 0xff 0x21"}},  // the SD set-up ran first
      {{"-v", "cc", "-s", "pal"}, 1, "", "pnxctl: CC is for NTSC only\n"},
      {{"-v", "cc"}, 1, "", "pnxctl: CC is for NTSC only\n"},
      {{"-v", "16x9"}, 0, "", "", {"v1 0x26 0xff 0x07", "v1 0x27 0xff 0x82"}},
      {{"-v", "4x3", "-p", "2"}, 0, "", "", {"v2 0x26 0xff 0x08", "v2 0x27 0xff 0x82"}},
      {{"-v", "0"}, 0, "", "", {"v1 0x27 0xff 0x02"}},
      {{"-v", "wide"}, 0, "", "pnxctl: Option '-v': Unknown VBI argument 'wide' ignored\n", {"v1 0x27 0xff 0x02"}},
      {{"-s", "ntsc", "-c", "1"}, 0, "", "", {"v1 0x28 0xff 0x19", "v1 0x3a 0xff 0xc8"}},
      // The TV system in any case; NTSC is not what is left over.
      {{"-s", "Pal", "-c", "1"}, 0, "", "", {"v1 0x28 0xff 0x21"}},
      {{"-s", "NTSC", "-c", "0"}, 0, "", "", {"v1 0x28 0xff 0x19"}},
      {{"-s", "ntsc-j", "-c", "1"}, 1, "", "pnxctl: Option '-s': Unknown TV system 'ntsc-j'\n" + kTryHelp,
       {"v1 0x28 0xff 0x19"}},  // nothing written: the NTSC set-up before it stays
      {{"-c", "0"}, 0, "", "", {"v1 0x3a 0xff 0x48"}},
      {{"-c", "1", "-p", "2"}, 0, "", "", {"v2 0x3a 0x80 0x80"}},
      // Failures of the chip.
      {{"-c", "1"}, 255, "", "pnxctl: Accessing PNX8510 failed with error code -1\n", {}, "bank-fails v1 after=1"},
      {{"-r", "a1", "7"}, 1, "", "pnxctl: pnx8510_read_raw() failed with error code -1\n", {}, "bank-fails a1 after=1"},
      {{"-w", "a1", "7", "7"}, 1, "", "pnxctl: pnx8510_write_raw() failed with error code -1\n", {}, "bank-fails a1 after=1"},
      {{"-g", "2", "1"}, 1, "", "pnxctl: pnx8510_gpio_outp() failed with error code -1\n", {}, "bank-fails v1 after=1"},
      {{"-e", "0", "-p", "2"}, 1, "", "pnxctl: pnx8510_disable_video_channel() failed with error code -1\n", {}, "bank-fails v2 after=1"},
      {{"-b", "0"}, 1, "", "pnxctl: pnx8510_blank_video_channel() failed with error code -1\n", {}, "bank-fails v1 after=1"},
      {{"-v", "16x9"}, 1, "", "pnxctl: pnx8510_set_wss_mode() failed with error code -1\n", {}, "bank-fails v1 after=1"},
      {{"-t"}, 0, "Testing bank v1: OK\nTesting bank v2: OK\nTesting bank a1: OK\nTesting bank a2: Failed\n",
       "SMBus write of register 0x00 at address 0x7F failed 50 times", {},
       "bank-fails a2 after=1"},
      {{"-t"}, 0, "Testing bank v1: OK\nTesting bank v2: OK\nTesting bank a1: OK\nTesting bank a2: OK\n", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(trace(c.args) + (c.fault.empty() ? "" : " with " + c.fault));
    // The fault is set only for this command and cleared right after it, so later cases see a
    // healthy chip.
    if (!c.fault.empty()) {
      strings args = {"fault", "pnx8510"};
      std::istringstream words(c.fault);
      // The fault string is split on spaces into separate hwsim arguments after "fault pnx8510".
      for (std::string w; words >> w;) args.push_back(w);
      hwsim(state, args);
    }
    // The expected output is rebuilt as a tool_case so that the shared check rules apply.
    check(pnxctl(state, c.args), {c.args, c.status, c.out, c.err});
    if (!c.fault.empty()) hwsim(state, {"fault", "pnx8510", "clear"});
    for (const auto &e : c.effects) {
      std::istringstream f(e);
      std::string bank, r, mask, value;
      f >> bank >> r >> mask >> value;
      // Base 0 accepts the "0x" hex notation used in the effect strings.
      const unsigned m = static_cast<unsigned>(std::stoul(mask, nullptr, 0));
      // For example, "v1 0x6e 0x60 0x40" requires bits 0x60 of v1 register 0x6e to read exactly
      // 0x40.
      EXPECT_EQ(reg(state, bank, static_cast<unsigned>(std::stoul(r, nullptr, 0))) & m, std::stoul(value, nullptr, 0))
          << e;
    }
  }

  // Dumps: every register of the bank's range, or the 32 of a video path, in the -r format.
  auto r = pnxctl(state, {"-d", "v2"});
  EXPECT_EQ(r.status, 0);
  // 0xc9 lines means offsets 0x00 through 0xc8 of v2, one line each.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 0xc9);
  EXPECT_EQ(r.out.rfind("v2:0x00 = 0x00\nv2:0x01 = 0x00\n", 0), 0u);
  EXPECT_NE(r.out.find("\nv2:0x3a = 0xc9\nv2:0x3b = 0x00\n"), std::string::npos) << r.out;
  // One dump line, "v2:0xc8 = 0x00\n", is exactly 15 characters, so this compares the last line.
  EXPECT_EQ(r.out.substr(r.out.size() - 15), "v2:0xc8 = 0x00\n");
  r = pnxctl(state, {"-d", "a2"});
  // The a2 range is offsets 0x00 through 0xfd, 0xfe lines in all.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 0xfe);
  EXPECT_EQ(r.out.substr(r.out.size() - 15), "a2:0xfd = 0x00\n");
  r = pnxctl(state, {"-a", "v1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 32);
  // A video path dump lists its registers in a fixed order that does not follow the offsets,
  // starting with 0x27, 0x54, 0x2d and 0x3a.
  EXPECT_EQ(r.out.rfind("v1:0x27 = 0x00\nv1:0x54 = 0x00\nv1:0x2d = 0x20\nv1:0x3a = 0x48\n", 0), 0u) << r.out;
  // 30 characters are the last two 15-character lines, 0x6d then 0x6c.
  EXPECT_EQ(r.out.substr(r.out.size() - 30), "v1:0x6d = 0x00\nv1:0x6c = 0xfa\n");
  // A dump stops at the first failing read, with the read's error.
  hwsim(state, {"fault", "pnx8510", "transfer-fails", "after=14", "times=50"});
  r = pnxctl(state, {"-d", "v1"});
  hwsim(state, {"fault", "pnx8510", "clear"});
  EXPECT_EQ(r.status, 1);
  // Fourteen transfers succeed: the four probe writes and ten reads, so ten registers are printed
  // before the failing read stops the dump.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 10);
  EXPECT_NE(r.err.find("pnxctl: pnx8510_read_raw() failed with error code -1\n"), std::string::npos);

  // The chip on the other address row, and no chip at all.
  hwsim(state, {"ctl", "pnx8510", "row", "1"});
  // After clearing, the write below is the log's last entry, so back() is that write.
  clear_log(state);
  r = pnxctl(state, {"-w", "a2", "0x10", "0x33"});
  EXPECT_EQ(r.status, 0);
  // On address row 1, bank a2 is reached at address 0xf2.
  EXPECT_EQ(log(state).back().addr, "0xf2");
  hwsim(state, {"ctl", "pnx8510", "row", "absent"});
  // With no chip on any row, init fails with -3. This differs from the -2 seen when the bus device
  // itself is absent.
  check(pnxctl(state, {"-t"}), {{}, 1, "", "pnxctl: pnx8510_init() failed with error code -3\n"});
}

// A child with a pipe on its standard input, ended by its pid.
class Child {
 public:
  // Standard input is the read end of a pipe and standard output is a new file; standard error
  // stays shared with the test.
  explicit Child(const strings &argv_in, const std::string &out_file) {
    // The argument list is passed through with_emulator before it is run.
    const strings argv = vela::test::with_emulator(argv_in);
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    // In the child the string vectors are still alive until execvp, so the c_str pointers taken
    // below stay valid.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(p[0], 0);
      // The output file is created or truncated with mode 0600, so each Child starts with an empty
      // file.
      int fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::close(p[0]);
      ::close(p[1]);
      std::vector<char *> a;
      for (const auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
      a.push_back(nullptr);
      ::execvp(a[0], a.data());
      ::_exit(127);
    }
    ::close(p[0]);
    // The parent keeps only the write end. Closing it is what gives the child end of input.
    in_ = p[1];
  }
  // Closing the pipe comes first. A child that wait never saw end is then killed and reaped, so no
  // process outlives the test.
  ~Child() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Any short or failed write counts as a test failure.
  void type(const std::string &s) { EXPECT_EQ(::write(in_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // The exit status, or -1 when it has not ended in time.
  int wait(std::chrono::milliseconds timeout) {
    // Polls with WNOHANG every 10 ms instead of blocking, so a hung child cannot stall the test
    // beyond the timeout.
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      int st;
      // A normal exit gives its code; a death by signal gives 128 plus the signal number. Storing
      // it tells the destructor that the child has been reaped.
      if (::waitpid(pid_, &st, WNOHANG) == pid_) return status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      std::this_thread::sleep_for(10ms);
    }
    // On timeout the child keeps running, and the destructor later kills it.
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int status_ = -1;
};

// The transfers of the caption loop after the NTSC set-up: CC on, the caption pairs to both
// fields, CC off.
void check_caption_transfers(const std::vector<transfer> &l, size_t setup_end, size_t min_pairs) {
  // The caption registers 0x67 to 0x6a are filled with 0x80 both when CC is switched on by 0x6f
  // 0xd1 and when it is switched off by 0x6f 0x11.
  const strings filler = {"v1 w 0x67 0x80", "v1 w 0x68 0x80", "v1 w 0x69 0x80", "v1 w 0x6a 0x80"};
  strings on = filler, off = filler;
  on.push_back("v1 w 0x6f 0xd1");
  off.push_back("v1 w 0x6f 0x11");
  // Only transfers after the set-up are checked; setup_end already includes the four probe
  // transfers.
  strings t = texts(l, setup_end);
  // The on and off sequences take five transfers each, plus four per caption pair.
  ASSERT_GE(t.size(), 10u + 4 * min_pairs);
  EXPECT_EQ(strings(t.begin(), t.begin() + 5), on);
  EXPECT_EQ(strings(t.end() - 5, t.end()), off);
  const size_t pairs = (t.size() - 10) / 4;
  // Fails if the loop ended in the middle of a pair.
  EXPECT_EQ(t.size(), 10 + 4 * pairs);
  for (size_t p = 0; p < pairs; ++p) {
    // Pairs go through kCcTable in order and start over after kCcPairs, so pair p uses table entry
    // p % kCcPairs.
    const size_t i = p % pnxctl::kCcPairs;
    char b1[8], b2[8];
    std::snprintf(b1, sizeof b1, "0x%02x", pnxctl::kCcTable[2 * i]);
    std::snprintf(b2, sizeof b2, "0x%02x", pnxctl::kCcTable[2 * i + 1]);
    const strings expect = {std::string("v1 w 0x67 ") + b1, std::string("v1 w 0x68 ") + b2,
                            std::string("v1 w 0x69 ") + b1, std::string("v1 w 0x6a ") + b2};
    // Pair p occupies transfers 5+4p to 8+4p: its two bytes go to 0x67/0x68 and then again to
    // 0x69/0x6a.
    EXPECT_EQ(strings(t.begin() + 5 + 4 * static_cast<long>(p), t.begin() + 9 + 4 * static_cast<long>(p)), expect)
        << "pair " << p;
  }
}

TEST_F(PnxctlSim, CaptionLoopEndsByReturnOrEndOfInput) {
  const std::string state = machine();
  auto r = pnxctl(state, {"-s", "ntsc"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The set-up alone is measured once, so that later runs of the same command can skip it by
  // index.
  const size_t setup = log(state).size() - 4;  // the probe comes first in every run

  // RETURN pressed while the captions go out.
  clear_log(state);
  {
    // Standard input stays open on the pipe, so the loop only ends when a newline is typed.
    Child c({bin("hwsim"), "--state", state, "--", bin("pnxctl"), "-s", "ntsc", "-v", "cc"}, box / "out");
    // Wait until a few pairs went out (the loop paces them at one a frame).
    auto until = std::chrono::steady_clock::now() + 20s;
    // Waits for the probe, the set-up, the five CC-on transfers and 8 pairs of four, 37 transfers
    // past the set-up, or gives up after 20 seconds.
    while (log(state).size() < 4 + setup + 5 + 4 * 8 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    c.type("\n");
    EXPECT_EQ(c.wait(10s), 0);
  }
  const std::string out = vela::test::read_file(box / "out");
  // The output starts with the prompt followed by at least one dot before anything else.
  EXPECT_EQ(out.rfind("Transmitting CC VBI. Press RETURN to quit!\n.", 0), 0u) << out;
  EXPECT_EQ(out.back(), '\n');
  // At least the 8 pairs waited for above must have gone out in order.
  check_caption_transfers(log(state), 4 + setup, 8);

  // A chip that stops answering ends the loop with the error instead of sending on for ever:
  // the first byte of the fourth pair fails, the pair's other bytes still go out, then CC off.
  clear_log(state);
  // The probe, the set-up, CC on and three full pairs come before this index, which makes it the
  // first byte of the fourth pair.
  const size_t fails_at = 4 + setup + 5 + 4 * 3;
  hwsim(state, {"fault", "pnx8510", "transfer-fails", "after=" + std::to_string(fails_at), "times=50"});
  {
    Child c({bin("hwsim"), "--state", state, "--", bin("pnxctl"), "-s", "ntsc", "-v", "cc"}, box / "out");
    // With nothing typed, an exit status of 1 can only come from the chip failure ending the loop.
    EXPECT_EQ(c.wait(20s), 1);  // standard input stays open: only the failure can end it
  }
  hwsim(state, {"fault", "pnx8510", "clear"});
  auto l = log(state);
  // 50 failed attempts, the three remaining bytes of that pair, then the five CC-off transfers,
  // and nothing after.
  ASSERT_EQ(l.size(), fails_at + 50 + 3 + 5);
  for (size_t i = fails_at; i < fails_at + 50; ++i) {
    EXPECT_EQ(l[i].text(), "v1 w 0x67 0x80");
    EXPECT_EQ(l[i].result, "fail");
  }
  EXPECT_EQ(texts(l, fails_at + 50), (strings{"v1 w 0x68 0x80", "v1 w 0x69 0x80", "v1 w 0x6a 0x80", "v1 w 0x67 0x80",
                                              "v1 w 0x68 0x80", "v1 w 0x69 0x80", "v1 w 0x6a 0x80", "v1 w 0x6f 0x11"}));

  // End of input counts as RETURN, and so does a closed standard input.
  for (const bool closed : {false, true}) {
    // In both runs the loop must end with status 0 and only a single dot printed, because input
    // ends at once.
    SCOPED_TRACE(closed ? "closed" : "end of input");
    clear_log(state);
    if (closed) {
      // exec with <&- starts the command with file descriptor 0 closed; "sh" fills $0 so that "$@"
      // holds exactly the command.
      strings argv = {"/bin/sh", "-c", "exec \"$@\" <&-", "sh"};
      for (const auto &a : vela::test::with_emulator({bin("hwsim"), "--state", state, "--", bin("pnxctl"), "-s",
                                                      "ntsc", "-v", "cc"}))
        argv.push_back(a);
      r = run(argv, "", 30s);
    } else {
      // An empty input string gives pnxctl an immediate end of input.
      r = pnxctl(state, {"-s", "ntsc", "-v", "cc"});
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Transmitting CC VBI. Press RETURN to quit!\n.\n");
    // No pairs are required, since the loop may stop before the first one goes out.
    check_caption_transfers(log(state), 4 + setup, 0);
  }
}

}  // namespace
