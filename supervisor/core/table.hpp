// The supervisor's state: the table of watched daemons, the timed action and the daemon-wide
// values every command and tick works on, and the one way it sends messages.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host.hpp"

namespace vela::wardend {

constexpr int kSlots = 20;
constexpr size_t kChannelSize = 52;
constexpr size_t kChannelChars = 50;  // significant characters of a channel name
constexpr int kFreememLimit = 5000;   // kB

// One watched daemon. Free while channel[0] is 0.
struct daemon_slot {
  char channel[kChannelSize];
  int32_t pid;
  int32_t level;         // sacrifice level under low memory
  int32_t failed;        // ticks spent on this daemon since its last answered ping
  int32_t mem_failures;  // failed memory tests since registration
  int32_t vsz_max;       // kB, <= 0: no limit
  int32_t rss_max;       // kB, <= 0: no limit
  int32_t rss;           // kB, last measured
  int32_t vsz;           // kB, last measured
  int32_t seq;           // outstanding ping, 0 when none
  // Start time of the process (clock ticks since boot, from /proc/<pid>/stat) at registration,
  // 0 when unknown: a pid is only killed while it still belongs to the process that registered.
  unsigned long long started;
};

// The one timed shell action; it exists while name[0] is not 0.
struct queued_task {
  char name[32];
  int32_t time_left;  // seconds
  char command[500];
};

struct State {
  explicit State(Host &h) : host(h) {}
  Host &host;
  std::array<daemon_slot, kSlots> table{};
  int debug = 0;
  int power = 1;  // the tick runs while it is 1 or more
  int freemem_limit = kFreememLimit;
  int32_t ping_seq = 1;
  int failed_objs = 0;  // slots removed because their daemon stayed silent
  long ticks = 0;       // timed-action checks since start
  int cursor = 0;       // the slot tested last
  queued_task task{};
  long tick_ms = 10000;
};

inline bool in_use(const daemon_slot &s) { return s.channel[0] != 0; }
inline void free_slot(daemon_slot &s) { s = daemon_slot{}; }

// The slot in use whose channel is `channel`, or null.
const daemon_slot *find_slot(const State &st, std::string_view channel);

// Sends `text` to a peer. A peer whose queue is full costs the daemon a few milliseconds at most
// (the message service gives up on it); the message is then dropped with a trace. Other failures
// (nobody owns the channel) are ignored.
void send_to(const char *channel, const char *text);

}  // namespace vela::wardend
