/*
 * Brings a daemon record from its settings to ready for the loop, loading protocols before
 * anything else because key_timeout_us reads the loaded list; each failure returns -1 and leaves
 * the release of whatever was opened to the daemon's destructor.
 */
#include "startup.hpp"

#include <cerrno>
#include <cstring>

#include "exports.hpp"
#include "ipc.h"
#include "outputs.hpp"
#include "protocols.hpp"
#include "vela/clock.hpp"

namespace remoted {

namespace {
constexpr int kBaudRetryMs = 1000;
}

int start(daemon &d, const settings &s) {
  d.device = s.device;
  RD_INFO("loading protocols:");
  for (const auto &name : s.decoders) {
    if (load_protocol(&d.list, name.c_str()) != 0) {
      RD_ERROR("failed to load %s", name.c_str());
      return -1;
    }
    RD_INFO("  %s", name.c_str());
  }
  d.timeout_us = key_timeout_us(d.list);
  d.ir_fd = d.rx.open(d.device.c_str());
  if (d.ir_fd < 0) {
    RD_ERROR("Error opening IR device: %s", std::strerror(errno));
    return -1;
  }
  // This retry has no bound: a receiver that keeps refusing holds start here, one try every
  // kBaudRetryMs.
  while (d.rx.setbaudrate(d.ir_fd, s.rate) <= 0) {
    RD_ERROR("Error setting baudrate");
    vela::clock().sleep_ms(kBaudRetryMs);
  }
  RD_INFO("Baud rates set");
  if (open_outputs(d) != 0) {
    RD_ERROR("error opening output fifos");
    return -1;
  }
  // A querier that does not read its reply channel must never hold up the key loop.
  ipc_set_send_wait(IPC_DAEMON_SEND_WAIT_MS);
  d.ipc_fd = ipc_init(kChannel);
  // A descriptor of 0 counts as failure, matching the destructor, which closes the channel only
  // when ipc_fd > 0.
  if (d.ipc_fd <= 0) {
    RD_ERROR("Error opening IPC listener");
    return -1;
  }
  if (s.has_source) d.rx.source_set(s.source.c_str());
  if (d.rx.leds_on) d.rx.leds_on();
  return 0;
}

}  // namespace remoted
