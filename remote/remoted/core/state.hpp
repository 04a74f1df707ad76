// remoted's state: the receiver it reads through, the outputs, frame assembly kept between
// reads, and the daemon record that owns all of them. Header only: every unit of the core works
// on this record.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "ipc.h"
#include "irdecoder.h"
#include "protocols.hpp"
#include "vela/owner.hpp"

namespace remoted {

constexpr const char *kChannel = "remoted";

// The IR receiver library's calls, as the daemon makes them (the receiver library in the daemon,
// a stand-in receiver in tests).
struct receiver {
  int (*open)(const char *path);
  int (*close)(int fd);
  int (*setbaudrate)(int fd, int rate);
  int (*read)(int fd, unsigned char *buffer, int size);
  int (*source_set)(const char *name);
  void (*leds_on)();
  void (*leds_off)();
  void (*leds_flash)();
};

struct output {
  const char *box_path;
  std::string path;
  vela::unique_fd fd;
};

// Frame assembly state kept between reads.
struct frame_state {
  bool int_reset = false;
  int spaces = 0;
  bool maybe_more = false;  // the last read filled what it asked for
  int last_read = 0;        // samples the last read gave
  ir_buffer carry{};
};

// Everything the daemon holds. It owns its protocol list (with the plug-ins' libraries), the
// receiver's descriptor, the channel "remoted" and the outputs: whatever start-up got so far is
// released when the record goes, so no failure path cleans up by hand.
struct daemon {
  daemon() = default;
  daemon(const daemon &) = delete;
  daemon &operator=(const daemon &) = delete;
  ~daemon() {
    free_protocol_list(&list);
    if (ir_fd >= 0 && rx.close) rx.close(ir_fd);
    if (ipc_fd > 0) ipc_close(kChannel);
  }

  receiver rx{};
  int ir_fd = -1;
  int ipc_fd = -1;
  bool led_flash = true;
  std::string device;  // the receiver's path as opened
  protocol *list = nullptr;
  bool ext_reset = false;
  bool frame_pending = false;
  long long timeout_us = 0;  // key-release time-out (up to an hour: more than a 32-bit long holds)
  bool have_event = false;
  int64_t last_event_ms = 0;  // on vela::clock()'s monotonic time
  int64_t first_data_ms = 0;
  frame_state fs;
  ir_buffer buf{};
  std::array<output, 3> out{{{"/dev/irkeyb", {}, {}}, {"/dev/irremote", {}, {}}, {"/dev/gpmdata", {}, {}}}};
  // Per modifier of the decode results (shift left ... altgr): the device its make went to while
  // it is held, 0 when it is not. Its break goes to the same device.
  std::array<int, 5> modifier_device{};
  long dropped = 0;  // records no reader took
  // A receiver that is reported readable but whose reads give nothing (failing reads) is closed
  // and re-opened after a pause, a bounded number of times.
  int empty_reads = 0;   // such reads in a row
  int reopen_tries = 0;  // re-opens since the last read that gave samples
  bool reopen_pending = false;
  int64_t reopen_at_ms = 0;
};

}  // namespace remoted
