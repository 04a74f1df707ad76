#include "device.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "exports.hpp"
#include "keys.hpp"
#include "vela/clock.hpp"

namespace remoted {

namespace {

// Plans the next re-open of a closed receiver after a pause, or gives up after kReopenTriesMax
// tries without a read that gave samples ("enable" opens it again).
void schedule_reopen(daemon &d) {
  if (d.reopen_tries >= kReopenTriesMax) {
    RD_ERROR("IR device reads keep failing: closed until \"enable\"");
    d.reopen_pending = false;
    return;
  }
  ++d.reopen_tries;
  RD_ERROR("IR device reads give nothing: re-opening it in %d ms (%d of %d)", kReopenPauseMs, d.reopen_tries,
           kReopenTriesMax);
  d.reopen_at_ms = vela::clock().monotonic_ms() + kReopenPauseMs;
  d.reopen_pending = true;
}

}  // namespace

void reopen_device(daemon &d) {
  if (d.ir_fd >= 0) return;
  int fd = d.rx.open(d.device.c_str());
  if (fd < 0) {
    RD_ERROR("Error re-opening IR device: %s!", std::strerror(errno));
    return;
  }
  unsigned char junk[64];
  while (::read(fd, junk, sizeof junk) > 0) {
  }
  d.ir_fd = fd;
}

void close_device(daemon &d) {
  if (d.ir_fd < 0) return;
  if (d.frame_pending) handle_timeout(d);  // keys held now could never be released while closed
  d.rx.close(d.ir_fd);
  d.ir_fd = -1;
}

// A read that gives nothing happens now and then (half a frame, a frame with a bad checksum);
// many in a row mean the reads fail while the device stays readable, and waiting on it again
// would spin: the device is closed and re-opened after a pause (as "enable" re-opens it), a
// bounded number of times.
void receiver_read_done(daemon &d) {
  if (d.fs.last_read > 0) {
    d.empty_reads = 0;
    d.reopen_tries = 0;
    return;
  }
  if (++d.empty_reads < kEmptyReadsMax) return;
  d.empty_reads = 0;
  close_device(d);
  schedule_reopen(d);
}

int64_t reopen_left_ms(const daemon &d) {
  int64_t left = d.reopen_at_ms - vela::clock().monotonic_ms();
  return left > 0 ? left : 0;
}

void reopen_when_due(daemon &d) {
  if (d.ir_fd >= 0 || !d.reopen_pending || reopen_left_ms(d) > 0) return;
  d.reopen_pending = false;
  reopen_device(d);
  if (d.ir_fd < 0) schedule_reopen(d);
}

}  // namespace remoted
