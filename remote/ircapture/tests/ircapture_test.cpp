// ircapture: sample bytes written as mode2 text, and a capture played into the simulated
// receiver (irplay), captured out again (ircapture) and read back with the same runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "hwsim/hwsim.hpp"
#include "irencode.hpp"
#include "mode2.hpp"
#include "vela_test.hpp"

namespace {

using bytes = std::vector<unsigned char>;

TEST(Mode2Writer, RunsLinesAndTheEndsOfMessages) {
  struct {
    const char *name;
    std::vector<bytes> reads;  // what each read delivers
    bool silence;              // the receiver then falls silent
    const char *text;
  } const cases[] = {
      {"runs, a long run in pieces, the idle line ends the message",
       {{0xff, 0x10, 0x85}, {0x7f, 0x01, 0xff, 0xff, 0xff}},
       false,
       "pulse 884\nspace 312\npulse 6760\ntimeout 13312\n"},
      {"split across reads, ended by silence", {{0x10, 0x80}, {0x81, 0x10}, {0x9f}}, true,
       "pulse 884\nspace 156\npulse 884\ntimeout 1664\n"},
      {"a pulse still coming is printed at the end", {{0x03}}, false, "pulse 208\n"},
      {"two messages", {{0x03, 0xff, 0xff, 0x04, 0xff, 0x7f}}, false, "pulse 208\ntimeout 13312\npulse 260\nspace 6656\npulse 6656\n"},
  };
  for (const auto &c : cases) {
    vela::ircapture::mode2_writer w(52);
    std::string text;
    for (const auto &r : c.reads) text += w.add(r);
    if (c.silence) text += w.idle();
    text += w.finish();
    EXPECT_EQ(text, c.text) << c.name;
  }
  vela::ircapture::mode2_writer w(52);
  EXPECT_EQ(w.add(bytes{0x03, 0xff, 0xff, 0x03, 0x85}), "pulse 208\ntimeout 13312\npulse 208\n");
  EXPECT_EQ(w.messages(), 1);
  EXPECT_EQ(w.idle(), "timeout 312\n");
  EXPECT_EQ(w.messages(), 2);
  EXPECT_EQ(w.idle(), "");
}

class Ircapture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(vela::test::run({vela::test::bin("hwsim"), "--state", state, "init"}).status, 0); }
  vela::test::Result capture(std::vector<std::string> args, const std::string &play_file = "",
                             std::vector<std::string> play_args = {}) {
    std::vector<std::string> argv{vela::test::bin("hwsim"), "--state", state, "--", vela::test::bin("ircapture")};
    argv.insert(argv.end(), args.begin(), args.end());
    vela::test::Process p(argv);
    // Played once the receiver is open and set: its banner is on standard error.
    for (int i = 0; i < 200 && p.err().find("ircapture: reading") == std::string::npos && p.running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!play_file.empty()) {
      std::vector<std::string> play{vela::test::bin("irplay"), "--state", state};
      play.insert(play.end(), play_args.begin(), play_args.end());
      play.push_back(play_file);
      auto r = vela::test::run(play);
      EXPECT_EQ(r.status, 0) << r.err;
    }
    vela::test::Result r;
    r.status = p.wait(std::chrono::seconds(30));
    r.out = p.out();
    r.err = p.err();
    return r;
  }
  vela::test::BoxEnv box;
  std::string state = box / "hw";
};

// A capture played in and captured out gives the same runs within one sample period, message by
// message; read by irplay again, it plays the same samples.
TEST_F(Ircapture, RoundTripThroughTheSimulatedReceiver) {
  std::vector<irsim::message> played;
  auto r5 = irsim::rc5(0, 0x57, true);
  played.push_back({r5, irsim::rc5_gap(r5)});
  played.push_back({irsim::rcmm(irsim::rcmm_gmode(0x0a00, 0x42, false), 32), irsim::kRcmmGap});
  played.push_back({irsim::ppm4(irsim::ppm4_key(0x021, 0x30, 0, true)), irsim::kPpmGap});
  std::string text;
  for (const auto &m : played) text += irsim::to_mode2(m.r, m.gap_us);
  vela::test::write_file(box / "in.txt", text);
  for (bool sampling : {false, true}) {
    SCOPED_TRACE(sampling ? "sampling receiver" : "rounding receiver");
    std::vector<std::string> how{"--fast"};
    if (sampling) how = {"--fast", "--sampling", "--jitter", "10", "--seed", "4"};
    auto r = capture({"--count", "3"}, box / "in.txt", how);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("ircapture: reading /dev/i2c-1 at 19230 Hz (52 µs samples)"), std::string::npos) << r.err;
    std::vector<irsim::message> got;
    std::string err;
    ASSERT_TRUE(irsim::parse_capture(r.out, got, err)) << err << r.out;
    ASSERT_EQ(got.size(), played.size()) << r.out;
    for (size_t m = 0; m < played.size(); ++m) {
      ASSERT_EQ(got[m].r.size(), played[m].r.size()) << "message " << m << "\n" << r.out;
      for (size_t k = 0; k < played[m].r.size(); ++k) {
        EXPECT_EQ(got[m].r[k].pulse, played[m].r[k].pulse);
        EXPECT_LE(std::fabs(got[m].r[k].us - played[m].r[k].us), 52.0) << "message " << m << " run " << k;
      }
      EXPECT_EQ(got[m].gap_us, 256 * 52);  // the receiver's idle line
    }
  }
}

TEST_F(Ircapture, LimitsAndRefusals) {
  // A time limit with nothing received: nothing printed, status 0.
  auto r = capture({"--time", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // The rate and receiver of /etc/ir.conf; a rate the receiver cannot take.
  std::filesystem::create_directories(box / "etc");
  vela::test::write_file(box / "etc/ir.conf", "device = /dev/i2c-1\nsamplerate = 33333\ndecoders = rc5\n");
  r = capture({"--time", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("at 33333 Hz (30 µs samples)"), std::string::npos) << r.err;
  r = capture({"--rate", "40000", "--time", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ircapture: the receiver /dev/i2c-1 does not take the sample rate 40000 Hz"), std::string::npos) << r.err;
  r = capture({"--device", "/dev/i2c-7", "--time", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ircapture: cannot open the receiver /dev/i2c-7"), std::string::npos) << r.err;
  r = vela::test::run({vela::test::bin("ircapture"), "--count", "0"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--count: not a number of messages: 0"), std::string::npos) << r.err;
}

// remoted reads the receiver: a second reader would share its samples, so ircapture refuses. A
// remoted of another box (another VELA_ROOT) reads another receiver.
TEST_F(Ircapture, RefusesWhileRemotedRuns) {
  // Programs named remoted (a copy of a program that waits), as the box's process list shows it.
  std::filesystem::copy_file("/bin/sleep", box / "remoted");
  vela::test::Process other({box / "remoted", "30"}, {{"VELA_ROOT", box / "other"}});
  for (int i = 0; i < 100 && vela::test::read_file("/proc/" + std::to_string(other.pid()) + "/comm") != "remoted\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(capture({"--time", "1"}).status, 0);
  vela::test::Process remoted({box / "remoted", "30"});
  for (int i = 0; i < 100 && vela::test::read_file("/proc/" + std::to_string(remoted.pid()) + "/comm") != "remoted\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto r = vela::test::run({vela::test::bin("ircapture"), "--time", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ircapture: remoted (pid " + std::to_string(remoted.pid()) +
                       ") is reading the receiver: stop it first, the receiver's samples go to one reader only\n");
}

}  // namespace
