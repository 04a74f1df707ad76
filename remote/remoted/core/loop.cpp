#include "loop.hpp"

#include <poll.h>

#include <cerrno>
#include <cstring>

#include "commands.hpp"
#include "device.hpp"
#include "exports.hpp"
#include "frames.hpp"
#include "ipc.h"
#include "keys.hpp"
#include "vela/clock.hpp"

namespace remoted {

namespace {

constexpr int kChannelRetryMs = 1000;

bool work_waiting(const daemon &d) { return (d.fs.carry.count > 0 && d.fs.int_reset) || d.fs.maybe_more; }

// Whole milliseconds to wait for a time left in microseconds, rounded up: waking early would
// only spin until the deadline.
int wait_ms(long long left_us) { return static_cast<int>((left_us + 999) / 1000); }

// How long the wait may last: no limit (-1) unless a deadline or waiting work bounds it.
int wait_limit(const daemon &d) {
  if (d.ir_fd < 0) return d.reopen_pending ? static_cast<int>(reopen_left_ms(d)) : -1;
  if (work_waiting(d)) return 0;  // samples wait in the carry-over or the receiver's ring
  if (d.frame_pending) return wait_ms(timeout_left_us(d, vela::clock().monotonic_ms()));
  return -1;
}

bool readable(const pollfd &p) { return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0; }

// A message of the channel; false when the channel broke and could not be opened again.
bool take_message(daemon &d) {
  char msg[kMsgSize];
  int n = ipc_nrecv_msg(kChannel, msg, sizeof msg);
  if (n < 0 && errno == EMSGSIZE) {
    RD_IPC(1, "message too long, dropped");
    return true;
  }
  if (n >= 0) {
    handle_command(d, msg);
    return true;
  }
  RD_ERROR("REMOTED_CHN -> Restarting FIFO!");
  ipc_close(kChannel);
  d.ipc_fd = ipc_init(kChannel);
  if (d.ipc_fd <= 0) {
    vela::clock().sleep_ms(kChannelRetryMs);
    d.ipc_fd = ipc_init(kChannel);
  }
  if (d.ipc_fd <= 0) {
    RD_ERROR("Error opening IPC listener");
    return false;
  }
  return true;
}

}  // namespace

bool step(daemon &d) {
  pollfd fds[2] = {{d.ipc_fd, POLLIN, 0}, {d.ir_fd, POLLIN, 0}};
  const bool have_ir = d.ir_fd >= 0;
  int ready = vela::clock().poll(fds, have_ir ? 2 : 1, wait_limit(d));
  if (!have_ir && (ready < 0 || (ready == 0 && !d.reopen_pending))) {
    RD_DEBUG(5, "Select on command fifo timed out?");
    return true;
  }
  // eintr: a signal ends the wait early, not an error; the loop looks again.
  if (ready < 0 && errno != EINTR) RD_DEBUG(1, "select: %s", std::strerror(errno));
  const bool ir_ready = ready > 0 && have_ir && readable(fds[1]);
  if (ready > 0 && readable(fds[0])) {
    if (!take_message(d)) return false;
  } else if (have_ir && (ir_ready || work_waiting(d))) {
    if (!d.frame_pending) d.first_data_ms = vela::clock().monotonic_ms();
    d.frame_pending = true;
    if (get_irdata(d) > 0) decode_irdata(d);
    if (ir_ready) receiver_read_done(d);
  }
  reopen_when_due(d);
  if (d.ir_fd >= 0 && d.frame_pending && timeout_left_us(d, vela::clock().monotonic_ms()) == 0) {
    RD_DEBUG(3, "timeout after send");
    handle_timeout(d);
  }
  return true;
}

}  // namespace remoted
