// Capture text as the IR tools print it, read into messages of runs with their gaps.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "irencode.hpp"
#include "sampler.hpp"
#include "vela_test.hpp"

namespace {

// --- Capture texts made here from a timing description, in each form the tools print or take.

// Three messages: an RC5 key and its repeat (89 ms apart), then an RC-MM frame.
std::vector<irsim::message> timing_description() {
  auto whole = [](irsim::runs r) {
    for (auto &x : r) x.us = static_cast<double>(std::lround(x.us));
    return r;
  };
  auto key = whole(irsim::rc5(3, 0x21, true));
  return {{key, 89000}, {key, 89000}, {whole(irsim::rcmm(irsim::rcmm12(1, 2, 0x5a), 12)), 30000}};
}

std::string n(double us) { return std::to_string(std::lround(us)); }

// LIRC mode2 as it prints: its banner, the idle space, pulse/space lines, "timeout N".
std::string as_mode2(const std::vector<irsim::message> &ms) {
  std::string s = "Using driver default on device /dev/lirc0\nTrying device: /dev/lirc0\nUsing device: /dev/lirc0\n"
                  "space 16777215\n";
  for (const auto &m : ms) {
    for (const auto &r : m.r) s += std::string(r.pulse ? "pulse " : "space ") + n(r.us) + "\n";
    s += "timeout " + n(m.gap_us) + "\n";
  }
  return s;
}

// "mode2 -m": columns of eight, a new line after six values, an empty line after a long space.
std::string as_columns(const std::vector<irsim::message> &ms) {
  std::string s = " 16777215\n\n";
  for (const auto &m : ms) {
    int col = 0;
    auto value = [&](double us, bool is_gap) {
      char buf[32];
      std::snprintf(buf, sizeof buf, " %8ld", std::lround(us));
      s += buf;
      if (is_gap) {
        s += "\n\n";
        col = 0;
      } else if (++col == 6) {
        s += "\n";
        col = 0;
      }
    };
    for (const auto &r : m.r) value(r.us, false);
    value(m.gap_us, true);
  }
  return s;
}

// ir-ctl -r: signed runs on one line a message, "# timeout N" after it.
std::string as_irctl(const std::vector<irsim::message> &ms, const char *eol = "\n", bool comment_timeout = true) {
  std::string s;
  for (const auto &m : ms) {
    for (const auto &r : m.r) s += (r.pulse ? "+" : "-") + n(r.us) + " ";
    s += comment_timeout ? "# timeout " + n(m.gap_us) + eol : std::string("-") + n(m.gap_us) + eol;
  }
  return s;
}

// An ir-ctl file without signs: the values alternate, the gap is the space after the last pulse.
std::string as_unsigned(const std::vector<irsim::message> &ms) {
  std::string s = "# my remote, key 0x21 twice\ncarrier 36000\n";
  for (const auto &m : ms) {
    for (const auto &r : m.r) s += n(r.us) + "\t";
    s += n(m.gap_us) + "\n";
  }
  return s;
}

// ir-ctl -r --mode2 with the carrier it measured.
std::string as_irctl_mode2(const std::vector<irsim::message> &ms) {
  std::string s;
  for (const auto &m : ms) {
    s += "carrier 36000\r\n";
    for (const auto &r : m.r) s += std::string(r.pulse ? "pulse\t" : "space\t") + n(r.us) + "\r\n";
    s += "timeout " + n(m.gap_us) + "\r\n";
  }
  return s;
}

std::string show(const std::vector<irsim::message> &m) {
  std::string s;
  for (const auto &msg : m) {
    for (const auto &r : msg.r) s += (r.pulse ? "+" : "-") + std::to_string(std::lround(r.us)) + " ";
    s += "/" + std::to_string(std::lround(msg.gap_us)) + "\n";
  }
  return s;
}

TEST(Capture, EveryFormOfTheToolsGivesTheSameMessagesAndGaps) {
  const auto ms = timing_description();
  const std::string want = show(ms);
  // The same messages where the last one has no gap of its own: the default follows it.
  auto open_end = ms;
  open_end.back().gap_us = 100000;
  std::string mode2 = as_mode2(ms), irctl = as_irctl(ms);
  struct {
    const char *form;
    std::string text, messages;
  } const cases[] = {
      {"mode2", mode2, want},
      {"mode2 -m", as_columns(ms), want},
      {"ir-ctl -r", irctl, want},
      {"ir-ctl -r, CRLF", as_irctl(ms, "\r\n"), want},
      {"ir-ctl, gaps as spaces", as_irctl(ms, "\n", false), want},
      {"ir-ctl file without signs, tabs, a comment, a carrier", as_unsigned(ms), want},
      {"ir-ctl -r --mode2, CRLF and tabs", as_irctl_mode2(ms), want},
      // The last message as a capture cut off after its last pulse.
      {"mode2 without the last time-out", mode2.substr(0, mode2.rfind("timeout")), show(open_end)},
      // Scancodes encoded as the tools do, each its own message with its protocol's gap.
      {"ir-ctl scancodes", "scancode rc5:0x321\nscancode RC5:0x0321\nscancode rc_mm_12:0x65a\n",
       show({{irsim::rc5(3, 0x21, false), irsim::rc5_gap(irsim::rc5(3, 0x21, false))},
             {irsim::rc5(3, 0x21, false), irsim::rc5_gap(irsim::rc5(3, 0x21, false))},
             {irsim::rcmm(0x65a, 12), irsim::kRcmmGap}})},
  };
  for (const auto &c : cases) {
    std::vector<irsim::message> m;
    std::string err;
    ASSERT_TRUE(irsim::parse_capture(c.text, m, err)) << c.form << ": " << err << "\n" << c.text;
    EXPECT_EQ(show(m), c.messages) << c.form << "\n" << c.text;
  }
}

// What parts two messages, and what the text says about the gap between them.
TEST(Capture, WhatPartsMessages) {
  struct {
    const char *text, *messages;
  } const cases[] = {
      // An overflow, as a line or as ir-ctl's comment: runs were lost, the repeat is its own.
      {"+889 -889 +889\n# overflow\n+889 -889 +889\n# timeout 90000\n", "+889 -889 +889 /20000\n+889 -889 +889 /90000\n"},
      {"pulse 889\nspace 300\noverflow\npulse 889\n", "+889 /20300\n+889 /100000\n"},
      // A space of 20 ms or more ends a message; a shorter one does not.
      {"+400 -19999 +400 -20000 +400\n", "+400 -19999 +400 /20000\n+400 /100000\n"},
      // Spaces in a row join: pieces that make 20 ms end a message too.
      {"+400 -15000 -5000 +400 -9000\nspace 9000\n+400\n", "+400 /20000\n+400 -18000 +400 /100000\n"},
      // A time-out after a space adds to it; a second time-out or idle space to the gap.
      {"+10 -500\ntimeout 1000\ntimeout 2000\nspace 300\n+20\n", "+10 /3800\n+20 /100000\n"},
      // mode2's idle marker ends a message with the default gap, adds nothing between messages.
      {"space 16777215\npulse 400\nspace 16777215\nspace 16777215\npulse 7\n", "+400 /100000\n+7 /100000\n"},
      // Runs of one kind in a row merge, as the line shows them; a zero-length run is nothing.
      {"pulse 400\npulse 100\nspace 0\nspace 200\npulse 0\n-100 +5\n", "+500 -300 +5 /100000\n"},
      // mode2 -m: a value out of the alternating order carries its kind.
      {"     9000-pulse     4500      560\n      560      560-space      560\n", "+9000 -4500 +560 -1120 +560 /100000\n"},
      // Signed and unsigned mixed: an unsigned value is the other kind than the one before.
      {"+100 200 300 -400 500\n", "+100 -200 +300 -400 +500 /100000\n"},
      // Comments that are not the tools' notes are only comments.
      {"+100 # timeout soon\n-200 # overflowing\n+300\n", "+100 -200 +300 /100000\n"},
      {"", ""},
  };
  for (const auto &c : cases) {
    std::vector<irsim::message> m;
    std::string err;
    ASSERT_TRUE(irsim::parse_capture(c.text, m, err)) << err << "\n" << c.text;
    EXPECT_EQ(show(m), c.messages) << c.text;
  }
}

TEST(Capture, AnUnreadableLineIsNamedWithWhatWasExpectedAndNothingIsRead) {
  const std::string expected = "expected a run (pulse N, space N, +N, -N or N), timeout N, overflow, carrier N, "
                               "scancode PROTOCOL:VALUE or a # comment";
  struct {
    const char *text;
    std::string err;
  } const cases[] = {
      {"pulse 10\nbogus 3\n", "line 2: \"bogus\": " + expected},
      {"pulse\n", "line 1: \"pulse\" needs a number (of microseconds)"},
      {"pulse 10\r\nspace x\r\n", "line 2: \"space x\": expected a number of microseconds (0 to 100000000)"},
      {"space -5\n", "line 1: \"space -5\": expected a number of microseconds (0 to 100000000)"},
      {"+10 -x\n", "line 1: \"-x\": " + expected},
      {"+10 12.5\n", "line 1: \"12.5\": " + expected},
      {"+10 -100000001\n", "line 1: \"-100000001\": " + expected},
      {"carrier fast\n", "line 1: \"carrier fast\": expected a number of Hz (0 to 100000000)"},
      {"Using driver default on device /dev/lirc0\n+10\nTried device: /dev/lirc0\n", "line 3: \"Tried\": " + expected},
      {"\n\nscancode\n", "line 3: \"scancode\" needs PROTOCOL:VALUE"},
      {"scancode rc5\n", "line 1: scancode \"rc5\": expected PROTOCOL:VALUE"},
      {"scancode rc6:0x1\n", "line 1: scancode \"rc6:0x1\": unknown protocol (rc5, rc-mm-12, rc-mm-24, rc-mm-32 or 4ppm)"},
      {"scancode rc5:0x2000\n", "line 1: scancode \"rc5:0x2000\": value 0x2000 out of range: rc5 scancodes are "
                                 "ADDRESS << 8 | COMMAND, address 0-31, command 0-127"},
      {"scancode rc5:0x80\n", "line 1: scancode \"rc5:0x80\": value 0x80 out of range: rc5 scancodes are "
                               "ADDRESS << 8 | COMMAND, address 0-31, command 0-127"},
      {"scancode rc-mm-12:0x1000\n", "line 1: scancode \"rc-mm-12:0x1000\": value 0x1000 out of range: rc-mm-12 words are 0 to 0xfff"},
      {"scancode rc-mm-32:0x100000000\n", "line 1: scancode \"rc-mm-32:0x100000000\": value 0x100000000 out of range: rc-mm-32 words are 0 to 0xffffffff"},
      {"scancode 4ppm:key\n", "line 1: scancode \"4ppm:key\": \"key\" is no number"},
  };
  for (const auto &c : cases) {
    std::vector<irsim::message> m{{{{true, 1}}, 2}};
    std::string err;
    EXPECT_FALSE(irsim::parse_capture(c.text, m, err)) << c.text;
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(m.size(), 1u) << c.text;  // nothing added to what was there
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
      {{"irplay", "--state", state, "--fast", "--sampling", "--jitter=12.5", "--seed", "3"}, 0, "", "warning: no program"},
      {{"irplay", "--state", state, "--fast", "--jitter", "5"}, 2, "", "--jitter and --seed go with --sampling"},
      {{"irplay", "--state", state, "--sampling", "--jitter", "-1"}, 2, "", "--jitter: not a number of microseconds: -1"},
      {{"irplay", "--state", state, "--sampling", "--seed", "x"}, 2, "", "--seed: not a number: x"},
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

namespace {

// The sample bytes of the frames waiting in the simulated receiver's queue.
std::vector<unsigned char> queued_samples(const std::string &state) {
  std::string q = vela::test::exists(state + "/ir/queue.bin") ? vela::test::read_file(state + "/ir/queue.bin") : "";
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 2 < q.size();) {
    size_t count = static_cast<unsigned char>(q[i + 1]);
    out.insert(out.end(), q.begin() + static_cast<long>(i) + 2, q.begin() + static_cast<long>(i + 2 + count));
    i += count + 3;
  }
  return out;
}

// Each message of a file reaches the receiver on its own, followed by its gap; a file with a
// line it cannot read plays nothing, and its error names the file and the line.
TEST(Irplay, PlaysEveryMessageOfAFileOrNothing) {
  vela::test::BoxEnv box;
  std::string state = box / "hw";
  ASSERT_EQ(vela::test::run({vela::test::bin("hwsim"), "--state", state, "init"}).status, 0);
  auto ms = timing_description();
  // The key and its repeat parted by an overflow only.
  std::string text = as_irctl(ms);
  text.replace(text.find("# timeout 89000"), 15, "\n# overflow");
  vela::test::write_file(box / "capture.txt", text);
  auto r = vela::test::run({vela::test::bin("irplay"), "--state", state, "--fast", box / "capture.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<unsigned char> want;
  ms[0].gap_us = 20000;
  for (const auto &m : ms) {
    auto s = irsim::to_samples_period(m.r, 52, m.gap_us);
    want.insert(want.end(), s.begin(), s.end());
  }
  EXPECT_EQ(queued_samples(state), want);

  ASSERT_EQ(vela::test::run({vela::test::bin("hwsim"), "--state", state, "ctl", "ir", "clear"}).status, 0);
  std::string good = as_mode2(ms);
  vela::test::write_file(box / "bad.txt", good + "pulse 889\nspace 88O\n");
  long bad_line = std::count(good.begin(), good.end(), '\n') + 2;
  r = vela::test::run({vela::test::bin("irplay"), "--state", state, "--fast", box / "bad.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "irplay: " + box / "bad.txt" + ": line " + std::to_string(bad_line) +
                       ": \"space 88O\": expected a number of microseconds (0 to 100000000)\n");
  EXPECT_EQ(queued_samples(state), std::vector<unsigned char>{});
}

}  // namespace

namespace {

// The sampling receiver: each run becomes the number of samples that fall into it.
TEST(Sampler, RunsBecomeCountsOfTheSamplesThatFallIntoThem) {
  const double T = 52;
  // Lengths between whole periods, a whole number of periods, and one shorter than a period.
  const irsim::runs r{{true, 660}, {false, 1118}, {true, 8 * T}, {false, 889}, {true, 30}, {false, 889}, {true, 700}};
  std::map<size_t, std::set<long long>> seen;  // counts of each run over many phases
  int merged = 0;
  irsim::sampler rx(T, 0, 7);
  for (int i = 0; i < 400; ++i) {
    auto c = rx.counts(r, 90000);
    ASSERT_FALSE(c.empty());
    EXPECT_FALSE(c.back().first);  // the gap: 1730.8 periods
    EXPECT_TRUE(c.back().second == 1730 || c.back().second == 1731) << c.back().second;
    if (c.size() == r.size() + 1) {
      for (size_t k = 0; k < r.size(); ++k) {
        EXPECT_EQ(c[k].first, r[k].pulse);
        seen[k].insert(c[k].second);
        // What one run gains, the next loses: two runs together are never two samples off.
        if (k + 1 < r.size()) {
          EXPECT_LE(std::fabs(c[k].second + c[k + 1].second - (r[k].us + r[k + 1].us) / T), 1.0 + 1e-9);
        }
      }
    } else {
      // The 30 µs pulse fell between two samples: the spaces around it are one run.
      ++merged;
      ASSERT_EQ(c.size(), r.size() - 1);
      EXPECT_FALSE(c[3].first);
      EXPECT_NEAR(static_cast<double>(c[3].second), (889 + 30 + 889) / T, 1.0);
    }
  }
  EXPECT_EQ(seen[0], (std::set<long long>{12, 13}));  // 660 µs: 12.7 periods
  EXPECT_EQ(seen[1], (std::set<long long>{21, 22}));  // 1118 µs: 21.5 periods
  EXPECT_EQ(seen[2], (std::set<long long>{8}));       // whole periods: always the same
  EXPECT_EQ(seen[4], (std::set<long long>{1}));       // seen once, or not at all
  EXPECT_GT(merged, 100);                             // 30 of 52 µs: missed about 4 times in 10
  EXPECT_LT(merged, 250);
  // Seeded: the same seed gives the same samples, another seed other phases.
  irsim::sampler a(T, 5, 3), b(T, 5, 3), other(T, 5, 4);
  std::string sa, sb, so;
  for (int i = 0; i < 20; ++i) {
    for (auto x : a.samples(r, 90000)) sa += static_cast<char>(x);
    for (auto x : b.samples(r, 90000)) sb += static_cast<char>(x);
    for (auto x : other.samples(r, 90000)) so += static_cast<char>(x);
  }
  EXPECT_EQ(sa, sb);
  EXPECT_NE(sa, so);
}

TEST(Sampler, JitterMovesEachEdgeWithinItsBound) {
  const double T = 52, J = 20;
  const irsim::runs r{{true, 8 * T}, {false, 8 * T}, {true, 8 * T}};
  irsim::sampler rx(T, J, 1);
  std::set<long long> seen;
  for (int i = 0; i < 500; ++i) {
    auto c = rx.counts(r, 300);
    ASSERT_EQ(c.size(), 4u);
    for (size_t k = 0; k < 3; ++k) seen.insert(c[k].second);
  }
  // 416 µs ± 2 × 20 µs: 7 to 9 samples (never without jitter: always 8).
  EXPECT_EQ(seen, (std::set<long long>{7, 8, 9}));
  // The bytes: long runs split into 128-sample pieces, the idle line at most 256 samples.
  irsim::sampler plain(T);
  EXPECT_EQ(plain.samples({{true, 200 * T}}, 1000 * T), (std::vector<unsigned char>{0x7f, 0x47, 0xff, 0xff}));
}

}  // namespace

namespace {

// irencode --key sends what the key table says: the same text as the protocol's own options.
TEST(Irencode, KeysByTheirNamesInTheKeyTable) {
  vela::test::TempDir dir;
  vela::test::write_file(dir / "my.keys", "# a remote of three protocols\nKEY_OK rc5 0x05 0x57\r\n"
                                          "KEY_UP\trcmm 0x6 0x21\nKEY_DOWN rcmm 0x0a00 0x22 # G-mode\n"
                                          "KEY_LEFT 4ppm 0x021 0x4b\n");
  auto enc = [](std::vector<std::string> args) {
    args.insert(args.begin(), vela::test::bin("irencode"));
    return vela::test::run(args);
  };
  struct {
    std::vector<std::string> key, same_as;
  } const cases[] = {
      // The installed table beside the program (the build tree keeps it there too).
      {{"--key", "KEY_OK"}, {"rc5", "--address", "0", "--command", "0x57"}},
      {{"--key", "volumeup", "--toggle", "1", "--repeat", "2"}, {"rc5", "--command", "0x10", "--toggle", "1", "--repeat", "2"}},
      {{"--key", "ok", "--keys", dir / "my.keys"}, {"rc5", "--address", "5", "--command", "0x57"}},
      {{"--key", "UP", "--keys", dir / "my.keys"}, {"rcmm", "--mode", "1", "--address", "2", "--data", "0x21"}},
      {{"--key", "KEY_DOWN", "--keys", dir / "my.keys"}, {"rcmm", "--gmode", "--address", "0x0a00", "--data", "0x22"}},
      {{"--key", "left", "--keys", dir / "my.keys", "--release"}, {"4ppm", "--address", "0x021", "--code", "0x4b", "--release"}},
  };
  for (const auto &c : cases) {
    auto a = enc(c.key), b = enc(c.same_as);
    EXPECT_EQ(a.status, 0) << c.key[1] << ": " << a.err;
    EXPECT_EQ(a.out, b.out) << c.key[1];
    EXPECT_NE(a.out, "");
  }
  auto r = enc({"--key", "KEY_RECORD"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("irencode: no key KEY_RECORD in "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("; the keys are: KEY_0 KEY_1"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" KEY_OK"), std::string::npos) << r.err;
  vela::test::write_file(dir / "bad.keys", "KEY_OK rc5 0 0x57\nKEY_UP rc5 0\n");
  r = enc({"--key", "OK", "--keys", dir / "bad.keys"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "irencode: " + dir / "bad.keys" + ": line 2: expected NAME PROTOCOL ADDRESS COMMAND\n");
  vela::test::write_file(dir / "odd.keys", "KEY_OK nec 0 0x57\n");
  r = enc({"--key", "OK", "--keys", dir / "odd.keys"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("unknown protocol \"nec\""), std::string::npos) << r.err;
  r = enc({"--key", "OK", "--keys", dir / "none.keys"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("none.keys: No such file or directory"), std::string::npos) << r.err;
  EXPECT_EQ(enc({"--key", "OK", "rc5"}).status, 2);
  EXPECT_EQ(enc({"--key", "OK", "--command", "1"}).status, 2);
  EXPECT_EQ(enc({"rc5", "--command", "1", "--keys", "x"}).status, 2);
}

}  // namespace
