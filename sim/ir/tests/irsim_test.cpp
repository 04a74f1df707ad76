// Capture text as the IR tools print it, read into messages of runs with their gaps.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>

#include "irencode.hpp"
#include "vela_test.hpp"

namespace {

std::string show(const std::vector<irsim::message> &m) {
  std::string s;
  for (const auto &msg : m) {
    for (const auto &r : msg.r) s += (r.pulse ? "+" : "-") + std::to_string(static_cast<long>(r.us)) + " ";
    s += "/" + std::to_string(static_cast<long>(msg.gap_us)) + "\n";
  }
  return s;
}

TEST(Capture, FormsOfTheTools) {
  struct {
    const char *text;
    const char *messages;
  } const cases[] = {
      {"pulse 889\nspace 889\npulse 1778\ntimeout 125000\npulse 889\n", "+889 -889 +1778 /125000\n+889 /100000\n"},
      {"# a capture\n+889 -889 +1778 -889\n+889 # timeout 90000\n+500 -500 +500\n",
       "+889 -889 +1778 -889 +889 /90000\n+500 -500 +500 /100000\n"},
      {"space 16777215\npulse 400\nspace 300\nspace 200\npulse 100\nspace 30000\npulse 7\n",
       "+400 -500 +100 /30000\n+7 /100000\n"},
      {"carrier 36000\npulse 10\nscancode rc5:0x1234\ntimeout 1000\ntimeout 2000\n", "+10 /3000\n"},
      {"", ""},
  };
  for (const auto &c : cases) {
    std::vector<irsim::message> m;
    std::string err;
    ASSERT_TRUE(irsim::parse_capture(c.text, m, err)) << err;
    EXPECT_EQ(show(m), c.messages) << c.text;
  }
}

TEST(Capture, OtherTextIsRefusedWithItsLine) {
  for (auto [text, err_want] : {std::pair{"pulse 10\nbogus 3\n", "line 2: \"bogus\" is no run"},
                                {"pulse\n", "line 1: \"pulse\" needs a number of microseconds"},
                                {"+10 -x\n", "line 1: \"-x\" is no run"},
                                {"space -5\n", "line 1: \"space\" needs a number of microseconds"}}) {
    std::vector<irsim::message> m;
    std::string err;
    EXPECT_FALSE(irsim::parse_capture(text, m, err));
    EXPECT_EQ(err, err_want);
  }
}

TEST(Capture, EncodersAndTheTextAgree) {
  auto r = irsim::rc5(0, 0x0c, true);
  std::vector<irsim::message> m;
  std::string err;
  ASSERT_TRUE(irsim::parse_capture(irsim::to_mode2(r, 90000), m, err));
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].gap_us, 90000);
  ASSERT_EQ(m[0].r.size(), r.size());
  for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(m[0].r[i].us, std::lround(r[i].us));
}

// A value a frame's field cannot hold is refused with the field's range, never cut to its bits
// (which would send another key).
TEST(Irencode, ValuesOutsideAFieldAreRefusedWithTheRange) {
  struct Case {
    std::vector<std::string> args;
    const char *range;  // empty: encoded
  } cases[] = {{{"rc5", "--command", "0x100"}, "0 to 127"},
               {{"rc5", "--command", "127"}, ""},
               {{"rc5", "--address", "32", "--command", "1"}, "0 to 31"},
               {{"rc5", "--command", "1", "--toggle", "2"}, "0 to 1"},
               {{"rcmm", "--mode", "4", "--data", "1"}, "0 to 3"},
               {{"rcmm", "--data", "256"}, "0 to 255"},
               {{"rcmm", "--bits", "24", "--extension", "0x1000"}, "0 to 4095"},
               {{"rcmm", "--gmode", "--address", "0x10000", "--data", "1"}, "0 to 65535"},
               {{"rcmm", "--bits", "12", "--word", "0x1000"}, "0 to 0xfff"},
               {{"rcmm", "--bits", "32", "--word", "0xffffffff"}, ""},
               {{"4ppm", "--code", "-1"}, "0 to 255"},
               {{"4ppm", "--mouse", "--x", "128"}, "-128 to 127"},
               {{"4ppm", "--mouse", "--x", "-128", "--y", "127"}, ""}};
  for (const Case &c : cases) {
    std::vector<std::string> argv{vela::test::bin("irencode")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = vela::test::run(argv);
    std::string line = c.args[0] + " " + c.args[1] + " " + c.args[2];
    if (*c.range) {
      EXPECT_EQ(r.status, 1) << line;
      EXPECT_EQ(r.out, "") << line;
      EXPECT_NE(r.err.find(std::string("(") + c.range), std::string::npos) << line << ": " << r.err;
    } else {
      EXPECT_EQ(r.status, 0) << line << ": " << r.err;
      EXPECT_NE(r.out.find("pulse"), std::string::npos) << line;
    }
  }
}

// Both tools read their command lines alike: --help on standard output with status 0; a line
// that cannot be read gives the reason and the usage on standard error with status 2; an option's
// value may follow it or be joined with "=".
TEST(IrTools, CommandLines) {
  vela::test::BoxEnv box;
  std::string state = box / "hw";
  ASSERT_EQ(vela::test::run({vela::test::bin("hwsim"), "--state", state, "init"}).status, 0);
  struct Case {
    std::vector<std::string> argv;
    int status;
    const char *out;  // found in standard output
    const char *err;  // found in standard error ("" : it is empty)
  } const cases[] = {
      {{"irencode", "--help"}, 0, "usage: irencode rc5", ""},
      {{"irencode", "rc5", "--help"}, 0, "usage: irencode", ""},
      {{"irencode", "rc5", "--command=0x0c", "--toggle=1"}, 0, "pulse 889\nspace 889\npulse 889\n", ""},
      {{"irencode", "--address", "3", "rcmm", "--data", "7"}, 0, "pulse 417", ""},
      {{"irencode", "4ppm", "--mouse", "--x", "-128"}, 0, "pulse", ""},
      {{"irencode"}, 2, "", "irencode: no protocol given"},
      {{"irencode", "rc6", "--command", "1"}, 2, "", "irencode: unknown protocol \"rc6\""},
      {{"irencode", "rc5", "rcmm", "--command", "1"}, 2, "", "one protocol only: rcmm"},
      {{"irencode", "rc5"}, 2, "", "irencode: rc5 needs --command"},
      {{"irencode", "rc5", "--command"}, 2, "", "option --command needs a value"},
      {{"irencode", "rc5", "--command", "1", "--colour", "red"}, 2, "", "unknown option --colour"},
      {{"irencode", "rcmm", "--gmode=1", "--data", "1"}, 2, "", "option --gmode takes no value"},
      {{"irencode", "rcmm", "--bits", "16", "--data", "1"}, 2, "", "--bits: 12, 24 or 32"},
      {{"irencode", "rc5", "--command", "twelve"}, 2, "", "--command: not a number: twelve"},
      {{"irplay", "--help"}, 0, "usage: irplay [--state DIR]", ""},
      {{"irplay", "--state=" + state, "--fast", "--device=ir", "--rate=19200"}, 0, "", "warning: no program"},
      {{"irplay", "--state", state, "--fast", "-"}, 0, "", "warning: no program"},
      {{"irplay", "--state", state, "--fast", "-x"}, 2, "", "irplay: unknown option -x"},
      {{"irplay", "--state", state, "--fast=yes"}, 2, "", "option --fast takes no value"},
      {{"irplay", "--state"}, 2, "", "option --state needs a value"},
      {{"irplay", "--state", state, "--rate", "fast"}, 2, "", "--rate: not a rate in Hz: fast"},
      {{"irplay", "--state", state, "a.txt", "b.txt"}, 2, "", "one FILE at most: b.txt"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> argv = c.argv;
    argv[0] = vela::test::bin(argv[0]);
    auto r = vela::test::run(argv, "pulse 889\nspace 889\npulse 889\n");
    std::string line;
    for (const auto &a : c.argv) line += a + " ";
    EXPECT_EQ(r.status, c.status) << line << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << line << r.out;
    if (*c.err) EXPECT_NE(r.err.find(c.err), std::string::npos) << line << r.err;
    else EXPECT_EQ(r.err, "") << line;
    // Misuse shows the usage beside its reason, and never on standard output.
    if (c.status == 2) {
      EXPECT_NE(r.err.find("usage: " + c.argv[0]), std::string::npos) << line << r.err;
      EXPECT_EQ(r.out, "") << line;
    }
  }
}

// Played into a receiver that no program has open, the samples only wait: irplay says so.
TEST(Irplay, WarnsWhenNoProgramHasTheReceiverOpen) {
  vela::test::BoxEnv box;
  std::string state = box / "hw";
  ASSERT_EQ(vela::test::run({vela::test::bin("hwsim"), "--state", state, "init"}).status, 0);
  auto play = [&] {
    return vela::test::run({vela::test::bin("irplay"), "--state", state, "--fast"}, "pulse 889\nspace 889\npulse 889\n");
  };
  auto r = play();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("irplay: warning: no program has the receiver \"ir\" of " + state + " open"),
            std::string::npos)
      << r.err;
  // A program holding the device (its wake FIFO open, as the simulation keeps it): no warning.
  std::string fifo = state + "/ir/wake";
  ASSERT_TRUE(::mkfifo(fifo.c_str(), 0644) == 0 || errno == EEXIST);
  int held = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(held, 0);
  r = play();
  ::close(held);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

}  // namespace
