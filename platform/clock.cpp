// The system clock behind vela::clock(), and the switch a test uses to replace it.
#include "vela/clock.hpp"

#include <cerrno>

namespace vela {
namespace {

class SystemClock final : public Clock {
 public:
  int64_t monotonic_ms() override {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds and nanoseconds become milliseconds: 2 s plus 750000000 ns gives 2750.
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }
  std::time_t wall_seconds() override { return std::time(nullptr); }
  void sleep_ms(int64_t ms) override {
    if (ms <= 0) return;
    // 1500 ms becomes 1 s plus 500000000 ns.
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the time still left into ts, so after a signal the loop sleeps only for the
    // remainder.
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }
  void sleep_us(int64_t us) override {
    if (us <= 0) return;
    timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000L};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }
  int poll(struct pollfd* fds, nfds_t count, int ms, const sigset_t* mask) override {
    if (!mask) return ::poll(fds, count, ms);
    timespec ts{};
    if (ms >= 0) ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // A negative ms gives a null timeout, so ppoll waits with no limit, as poll does with -1.
    return ::ppoll(fds, count, ms >= 0 ? &ts : nullptr, mask);
  }
};

// While this is null, clock() hands out the system clock.
Clock* installed = nullptr;

}  // namespace

Clock& system_clock() {
  static SystemClock c;
  return c;
}

Clock& clock() { return installed ? *installed : system_clock(); }

// The previous clock is returned so a test can put it back; passing null restores the system
// clock.
Clock* set_clock(Clock* c) {
  Clock* previous = installed;
  installed = c;
  return previous;
}

}  // namespace vela
