// Client side of the supervisor: one command sent to the channel "wardend", retried while the
// supervisor is not reachable (it may be starting, or restarting its channel).
#include <cstdio>

#include "ipc.h"
#include "vela/clock.hpp"
#include "wardend_client.h"

namespace {

constexpr int kAttempts = 5;

int send_to_wardend(const char *msg) {
  int r = ipc_send_msg("wardend", msg);
  for (int attempt = 1; r == -1 && attempt < kAttempts; ++attempt) {
    vela::clock().sleep_ms(1000);
    r = ipc_send_msg("wardend", msg);
  }
  return r;
}

// Formats into `buf`; false when the text does not fit (an over-long channel is refused, not cut).
template <typename... Args>
bool format(char (&buf)[500], const char *fmt, Args... args) {
  int n = std::snprintf(buf, sizeof buf, fmt, args...);
  return n >= 0 && static_cast<size_t>(n) < sizeof buf;
}

}  // namespace

extern "C" int watch_me(const char *channel, int memnow) {
  if (!channel || !*channel) return -1;
  char msg[500];
  bool ok = memnow >= 100
                ? format(msg, "cmd=watchme&from=%s&pid=%d&memnow=%d", channel, static_cast<int>(::getpid()), memnow)
                : format(msg, "cmd=watchme&from=%s&pid=%d", channel, static_cast<int>(::getpid()));
  return ok ? send_to_wardend(msg) : -1;
}

extern "C" int ignore_me(const char *channel) {
  if (!channel || !*channel) return -1;
  char msg[500];
  return format(msg, "cmd=ignoreme&from=%s", channel) ? send_to_wardend(msg) : -1;
}
