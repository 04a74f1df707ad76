// The process clock can be replaced by a test clock and restored; the system clock moves on.
#include <unistd.h>

#include <gtest/gtest.h>

#include "manual_clock.hpp"
#include "vela/clock.hpp"

namespace {

TEST(Clock, SystemClockMovesForwardAndWaitsOnDescriptors) {
  vela::Clock& c = vela::clock();
  EXPECT_EQ(&c, &vela::system_clock());
  int64_t before = c.monotonic_ms();
  c.sleep_ms(20);
  EXPECT_GE(c.monotonic_ms() - before, 20);
  EXPECT_NE(c.wall_seconds(), std::time_t(-1));

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pollfd fd{p[0], POLLIN, 0};
  EXPECT_EQ(c.poll(&fd, 1, 10), 0);
  ASSERT_EQ(::write(p[1], "x", 1), 1);
  sigset_t none;
  sigemptyset(&none);
  EXPECT_EQ(c.poll(&fd, 1, 10, &none), 1);
  EXPECT_TRUE(fd.revents & POLLIN);
  ::close(p[0]);
  ::close(p[1]);
}

TEST(Clock, ManualClockRunsTimeOutsAtOnceAndSeesDataFedOnTheWay) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  {
    vela::test::ManualClock manual(1000);
    EXPECT_EQ(&vela::clock(), &manual);
    // Five minutes of silence pass in one wait.
    pollfd fd{p[0], POLLIN, 0};
    EXPECT_EQ(vela::clock().poll(&fd, 1, 300000), 0);
    EXPECT_EQ(vela::clock().monotonic_ms(), 300000);
    EXPECT_EQ(vela::clock().wall_seconds(), 1300);
    // Data the test feeds when time reaches a point is seen by the wait that crossed it.
    bool fed = false;
    manual.on_advance = [&](int64_t now) {
      if (now >= 301000 && !fed) {
        fed = true;
        ASSERT_EQ(::write(p[1], "x", 1), 1);
      }
    };
    EXPECT_EQ(vela::clock().poll(&fd, 1, 500), 0);
    EXPECT_EQ(vela::clock().poll(&fd, 1, 5000), 1);
    EXPECT_EQ(vela::clock().monotonic_ms(), 305500);
    vela::clock().sleep_ms(-5);
    EXPECT_EQ(manual.waits(), 4);
  }
  EXPECT_EQ(&vela::clock(), &vela::system_clock());
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
