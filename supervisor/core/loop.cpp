#include "loop.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "commands.hpp"
#include "ipc.h"
#include "tick.hpp"
#include "trace.h"
#include "vela/clock.hpp"

namespace vela::wardend {

Loop::Loop(State &st, int fd, const sigset_t *wait_mask)
    : st_(st), fd_(fd), wait_mask_(wait_mask), next_tick_(vela::clock().monotonic_ms() + st.tick_ms) {}

void Loop::step() {
  Clock &clock = vela::clock();
  int64_t left = std::clamp<int64_t>(next_tick_ - clock.monotonic_ms(), 0, INT_MAX);
  pollfd p{fd_, POLLIN, 0};
  int r = clock.poll(&p, 1, static_cast<int>(left), wait_mask_);
  if (r < 0) {
    if (errno == EINTR) return;  // eintr: a signal ended the wait; the main loop handles it
    trace_printf("wardend:%s: WARDEND=> select failed: %s", "main", std::strerror(errno));
    clock.sleep_ms(100);
    return;
  }
  if (r == 0) {
    if (st_.power >= 1) tick(st_);
    // Timed from the end of this tick: a long tick (the free-memory check's pauses) never makes
    // the next one follow at once.
    next_tick_ = clock.monotonic_ms() + st_.tick_ms;
    return;
  }
  if (ipc_nrecv_msg("wardend", msg_.data(), kMsgSize) < 0) {
    if (errno == EMSGSIZE) {
      // Consumed whole and dropped; the channel itself is sound, and re-opening it would lose the
      // messages queued behind this one.
      trace_printf("wardend:%s: WARDEND=> message longer than %d bytes dropped", "main", kMsgSize);
      return;
    }
    trace_printf("wardend:%s: WARDEND_FIFO=> Restarting FIFO!", "main");
    ipc_close("wardend");
    while ((fd_ = ipc_init("wardend")) <= 0) {
      trace_printf("wardend:%s: WARDEND=> Can't open ipc fd", "main");
      clock.sleep_ms(1000);
    }
    return;
  }
  dispatch(st_, msg_.data());
}

}  // namespace vela::wardend
