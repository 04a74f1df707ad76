// The retrying receive step of the carousel readers.
#include "mc_receive.hpp"

#include "vbc_trace.h"
#include "vela/clock.hpp"

using namespace vela::vbc;

namespace {

// Pause between closing a failed channel and opening it again.
constexpr int kRetryPauseMs = 2000;  // before re-opening a failed channel

}  // namespace

int vela::vbc::receive_retrying(mc_channel &ch, const char *group, int port, int &budget, const char *fn,
                          bool bare_give_up) {
  for (;;) {
    const int r = mcget(&ch);
    if (r == 0) return 0;
    // The budget lives in the caller and counts failures across the whole download or search; with
    // 3 left, two failures re-open the channel and the third returns its own code, while 1 or less
    // gives up at the first failure.
    if (--budget < 1) {
      if (dbg(3)) {
        if (bare_give_up) trace_printf_pre("mcget() failed - giving up\n");
        else trace_printf("libvbc:%s: mcget() failed - giving up\n", fn);
      }
      return r;
    }
    if (dbg(3)) trace_printf("libvbc:%s: mcget() failed - retrying\n", fn);
    // Closing drops the group membership, so the re-open joins the group afresh.
    close_mcchannel(&ch);
    vela::clock().sleep_ms(kRetryPauseMs);
    if (open_mcchannel(&ch, group, port) != 0) {
      if (dbg(3)) trace_printf("libvbc:%s: Failed to re-open socket\n", fn);
      return VBC_ERR_CHANNEL;
    }
  }
}
