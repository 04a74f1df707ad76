// The daemon's wait: one message from the channel "wardend" or the tick, whichever comes first.
// Time is read and waited for through vela::clock(), so that a test drives the ticks with a
// clock of its own.
#pragma once

#include <signal.h>

#include <array>
#include <cstdint>

#include "args.hpp"
#include "table.hpp"

namespace vela::wardend {

class Loop {
 public:
  // `fd`: the channel's descriptor (from ipc_init("wardend")). `wait_mask`: the signal mask
  // while waiting, or null for the present one. The first tick is due one tick from now.
  Loop(State &st, int fd, const sigset_t *wait_mask = nullptr);

  // Waits for a message or the tick and handles what came: a message is dispatched, a tick runs
  // while the power level is 1 or more. The time left to the tick carries over between messages,
  // so traffic never delays it; the next tick is timed from the end of this one. A failed receive
  // re-opens the channel. A signal that ends the wait (SIGCHLD) just returns.
  void step();

  int fd() const { return fd_; }

 private:
  State &st_;
  int fd_;
  const sigset_t *wait_mask_;
  int64_t next_tick_;
  std::array<char, kMsgSize> msg_{};
};

}  // namespace vela::wardend
