// ptrsim: steers the pointer with the remote control's arrow and select keys.
//
// Other programs send it commands on the channel "ptrsim": a direction with a speed, a click, a
// stop. It writes PS/2-style pointer packets into the FIFO "/dev/gpmdata" (resolved under
// VELA_ROOT) and repeats the last movement at a rate given by the speed. "cursor" commands are
// passed on to the browser. With the mouse mode off, movements and clicks are dropped (the
// behaviour is pointer.cpp's; this is the daemon around it).
//
// Like every long-running daemon of the box it is watched by wardend: it registers once its
// channel is open (so that the first ping finds it) and answers the pings, which are status
// queries, with "cmd=reply" and the ping's "seq".
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ipc.h"
#include "pointer.hpp"
#include "vela/clock.hpp"
#include "vela/io.hpp"
#include "vela/owner.hpp"
#include "velapath.h"
#include "wardend_client.h"

namespace {

constexpr int kMsgSize = 3300;
constexpr int kMemNow = 115;  // memory limit for wardend: this much percent of the size at start

// Packets into "/dev/gpmdata", opened on first use and kept open, and messages on the box's
// channels. Failures are not reported; the FIFO is opened non-blocking so that a reader that
// stalls never stalls us.
class BoxOutputs final : public vela::ptrsim::Outputs {
 public:
  void packet(const vela::ptrsim::Packet &p) override {
    if (!gpm_) gpm_.reset(::open(vela::path("/dev/gpmdata").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!gpm_) return;
    unsigned char out[4];
    vela::ptrsim::encode(p, out);
    (void)vela::io::retry([&] { return ::write(gpm_.get(), out, sizeof out); });
  }
  void send(const char *channel, const char *msg) override { ipc_send_msg(channel, msg); }

 private:
  vela::unique_fd gpm_;
};

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  BoxOutputs outputs;
  vela::ptrsim::Pointer pointer(outputs);
  char msg[kMsgSize];
  bool watched = false;
  for (;;) {
    // A peer that does not read ("browser") must never hold up the loop.
    ipc_set_send_wait(IPC_DAEMON_SEND_WAIT_MS);
    int fd = ipc_init("ptrsim");
    if (fd < 0) {
      std::fprintf(stderr, "PTRSIM -> can't open channel ptrsim: %s\n", std::strerror(errno));
      vela::clock().sleep_ms(1000);
      continue;
    }
    // Once: a channel opened again keeps its name, and wardend its slot.
    if (!watched) {
      watch_me("ptrsim", kMemNow);
      watched = true;
    }
    for (;;) {
      pollfd pfd{fd, POLLIN, 0};
      int r = vela::clock().poll(&pfd, 1, pointer.wait_ms());
      if (r < 0) {
        if (errno == EINTR) continue;  // eintr: the wait for the next repeat starts again
        break;
      }
      if (r == 0) {
        pointer.repeat();
        continue;
      }
      if (ipc_nrecv_msg("ptrsim", msg, sizeof msg) < 0) {
        if (errno == EMSGSIZE) {
          // Consumed whole; re-opening the channel would only lose the messages behind it.
          std::fprintf(stderr, "PTRSIM_RECV -> message longer than %d bytes dropped\n", kMsgSize);
          continue;
        }
        break;
      }
      pointer.handle(msg);
    }
    std::fprintf(stderr, "PTRSIM_RECV -> Restarting FIFO!\n");
    ipc_close("ptrsim");
  }
}
