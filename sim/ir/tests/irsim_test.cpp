// Capture text as the IR tools print it, read into messages of runs with their gaps.
#include <gtest/gtest.h>

#include <cmath>

#include "irencode.hpp"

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

}  // namespace
