// A clock the test drives: time stands still until the code under test sleeps or waits, and
// then jumps by exactly the time asked for, so a five-minute time-out runs in microseconds.
// Descriptors are still looked at for real (without waiting): data already there is seen at
// once, data that never comes lets time run out.
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>

#include "vela/clock.hpp"

namespace vela::test {

class ManualClock final : public Clock {
 public:
  // Installs itself as the clock of the process for its lifetime.
  explicit ManualClock(std::time_t wall_start = 1700000000) : wall_start_(wall_start) {
    previous_ = set_clock(this);
  }
  ~ManualClock() override { set_clock(previous_); }
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  int64_t monotonic_ms() override { return now_; }
  std::time_t wall_seconds() override { return wall_start_ + static_cast<std::time_t>(now_ / 1000); }
  void sleep_ms(int64_t ms) override {
    ++waits_;
    if (ms > 0) advance(ms);
  }
  int poll(struct pollfd* fds, nfds_t count, int ms, const sigset_t*) override {
    ++waits_;
    int ready = ::poll(fds, count, 0);
    if (ready != 0) return ready;
    // Nothing there: the wait lasts its whole time (an unlimited wait counts as one minute, so
    // that a test cannot hang on it), then the test may make something happen.
    advance(ms >= 0 ? ms : 60000);
    return ::poll(fds, count, 0);
  }

  // Moves time forward and tells the test's hook, which may feed descriptors at that time.
  void advance(int64_t ms) {
    now_ += ms;
    if (on_advance) on_advance(now_);
  }
  int64_t waits() const { return waits_; }

  // Called with the new time whenever time moves forward.
  std::function<void(int64_t now_ms)> on_advance;

 private:
  std::time_t wall_start_;
  int64_t now_ = 0;
  int64_t waits_ = 0;
  Clock* previous_ = nullptr;
};

}  // namespace vela::test
