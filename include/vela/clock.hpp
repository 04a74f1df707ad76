// The box's view of time. Product code reads the time, sleeps and waits on descriptors through
// vela::clock(), never through time(), sleep() or poll() directly, so that a test can install a
// clock that it drives itself: a 300-second silence or a supervisor tick then takes
// milliseconds to test instead of minutes.
#pragma once

#include <poll.h>
#include <signal.h>

#include <cstdint>
#include <ctime>

namespace vela {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds on a clock that never goes back, from an arbitrary start.
  virtual int64_t monotonic_ms() = 0;
  // Calendar time in seconds since the epoch (expiry dates, time stamps), or -1 as time(2).
  virtual std::time_t wall_seconds() = 0;
  // Sleeps `ms` milliseconds (nothing for ms <= 0); a signal does not cut the sleep short.
  virtual void sleep_ms(int64_t ms) = 0;
  // Sleeps `us` microseconds, for hardware timing below a millisecond (a programming pulse).
  // A clock that counts only milliseconds sleeps the whole milliseconds that cover it.
  virtual void sleep_us(int64_t us) { sleep_ms((us + 999) / 1000); }
  // poll(2) over `fds`, waiting at most `ms` milliseconds (negative: no limit). With `mask`,
  // the signal mask is `mask` while waiting (as ppoll), so a signal blocked elsewhere can end
  // the wait with -1/EINTR. Returns poll's result.
  virtual int poll(struct pollfd* fds, nfds_t count, int ms, const sigset_t* mask = nullptr) = 0;
};

// The clock of the process: the system clock unless a test installed another.
Clock& clock();

// Installs `c` as the clock of the process (nullptr: the system clock again) and returns the
// one it replaces. For tests; not for use while other threads read the clock.
Clock* set_clock(Clock* c);

// The system clock: CLOCK_MONOTONIC, time(2), nanosleep(2) and ppoll(2).
Clock& system_clock();

}  // namespace vela
