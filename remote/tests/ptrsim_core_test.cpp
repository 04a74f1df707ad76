// The pointer's behaviour on the test's clock: the exact schedule of repeated movements (their
// interval rounded up to whole milliseconds, their count from the speed), a click's pause, a stop
// in the middle of a repetition, and the mouse mode with forced clicks. The daemon around it
// (channel, FIFO, wardend) is tested as a process in ptrsim_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "manual_clock.hpp"
#include "pointer.hpp"

namespace {

using vela::ptrsim::Packet;

struct Stamped {
  int buttons, x, y;
  int64_t ms;
  bool operator==(const Stamped &) const = default;
};

struct Record final : vela::ptrsim::Outputs {
  std::vector<Stamped> packets;
  std::vector<std::pair<std::string, std::string>> sent;
  void packet(const Packet &p) override {
    packets.push_back({p.buttons, p.x, p.y, vela::clock().monotonic_ms()});
  }
  void send(const char *channel, const char *msg) override { sent.emplace_back(channel, msg); }
};

class PointerTest : public ::testing::Test {
 protected:
  // Lets the daemon's wait run out as often as the pointer asks, as its loop does with no
  // message coming; at most `limit` times.
  void run_repeats(int limit = 1000) {
    for (int w; limit-- > 0 && (w = pointer.wait_ms()) >= 0;) {
      clock.advance(w);
      pointer.repeat();
    }
  }
  vela::test::ManualClock clock;
  Record out;
  vela::ptrsim::Pointer pointer{out};
};

TEST_F(PointerTest, RepeatsAtTheSpeedsIntervalForItsCount) {
  struct Case {
    const char *speed;
    int interval_ms;  // 210000 / (|speed| + 1) microseconds, rounded up
    int repeats;      // |speed| + 1
  };
  for (const Case &c : {Case{"0", 210, 1}, Case{"3", 53, 4}, Case{"-2", 70, 3}, Case{"9", 21, 10}}) {
    SCOPED_TRACE(c.speed);
    out.packets.clear();
    const int64_t start = clock.monotonic_ms();
    pointer.handle((std::string("cmd=move&direction=right&speed=") + c.speed).c_str());
    run_repeats();
    std::vector<Stamped> want;
    for (int i = 0; i <= c.repeats; ++i) want.push_back({0, 2, 0, start + int64_t{i} * c.interval_ms});
    EXPECT_EQ(out.packets, want);
  }
  // Speeds out of range leave no interval: one packet and no wait.
  for (const char *speed : {"-9223372036854775808", "99999999999999999999", "-1000001"}) {
    out.packets.clear();
    pointer.handle((std::string("cmd=move&direction=up&speed=") + speed).c_str());
    EXPECT_EQ(pointer.wait_ms(), -1) << speed;
    EXPECT_EQ(out.packets.size(), 1u) << speed;
  }
}

TEST_F(PointerTest, StopEndsARepetitionAndAClickPausesBetweenPressAndRelease) {
  pointer.handle("cmd=move&direction=down&speed=5");  // 35 ms, 6 repeats
  run_repeats(2);
  pointer.handle("cmd=move&direction=stop");
  EXPECT_EQ(pointer.wait_ms(), -1);
  ASSERT_EQ(out.packets.size(), 4u);
  EXPECT_EQ(out.packets.back(), (Stamped{0, 0, 0, 70}));

  out.packets.clear();
  pointer.handle("cmd=move&direction=click");
  EXPECT_EQ(out.packets, (std::vector<Stamped>{{1, 0, 0, 70}, {0, 0, 0, 270}}));
  // After a click, a repetition set before goes on with the still packet.
  out.packets.clear();
  pointer.handle("cmd=move&speed=1&direction=klick");
  run_repeats();
  EXPECT_EQ(out.packets, (std::vector<Stamped>{{1, 0, 0, 270}, {0, 0, 0, 470}, {0, 0, 0, 575}, {0, 0, 0, 680}}));
}

TEST_F(PointerTest, MouseModeDropsMovesButNotForcedClicks) {
  pointer.handle("cmd=forcedclick");  // the mode is on: nothing
  pointer.handle("cmd=mouse&mode=off");
  pointer.handle("cmd=move&direction=left&speed=2");
  run_repeats();
  pointer.handle("cmd=mouse");  // no mode given: still off
  EXPECT_FALSE(pointer.mouse_on());
  EXPECT_TRUE(out.packets.empty());
  const int64_t t = clock.monotonic_ms();
  pointer.handle("cmd=forcedclick");
  EXPECT_EQ(out.packets, (std::vector<Stamped>{{1, 0, 0, t}, {0, 0, 0, t + 200}}));
  pointer.handle(("cmd=mouse&mode=" + std::string(40, 'x')).c_str());  // too long to be "off"
  EXPECT_TRUE(pointer.mouse_on());

  pointer.handle("cmd=cursor&x=1&y=2");
  pointer.handle("cmd=query&get=status&seq=7&from=wardend");
  EXPECT_EQ(out.sent, (std::vector<std::pair<std::string, std::string>>{
                          {"browser", "cmd=cursor&x=1&y=2"}, {"wardend", "cmd=reply&seq=7&answer=OK"}}));
}

}  // namespace
