// remoted's working parts, shared by the daemon's main and its tests: the receiver it reads
// through, the main-loop state, frame assembly, the decoding pass, held keys, the outputs, the
// channel commands and the protocol list.
#pragma once

#include <sys/time.h>

#include <array>
#include <string>

#include "irdecoder.h"

namespace remoted {

// The IR receiver library's calls, as the daemon makes them (the receiver library in the daemon,
// a scripted receiver in tests of the frame logic).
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
  int fd = -1;
};

// Frame assembly state kept between reads.
struct frame_state {
  bool int_reset = false;
  int spaces = 0;
  bool maybe_more = false;  // the last read filled what it asked for
  int last_read = 0;        // samples the last read gave
  ir_buffer carry{};
};

struct daemon {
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
  timeval last_event{};
  timeval first_data{};
  frame_state fs;
  ir_buffer buf{};
  std::array<output, 3> out{{{"/dev/irkeyb", {}, -1}, {"/dev/irremote", {}, -1}, {"/dev/gpmdata", {}, -1}}};
  // Per modifier of the decode results (shift left ... altgr): the device its make went to while
  // it is held, 0 when it is not. Its break goes to the same device.
  std::array<int, 5> modifier_device{};
  long dropped = 0;  // records no reader took
  // A receiver that select reports readable but whose reads give nothing (failing reads) is
  // closed and re-opened after a pause, a bounded number of times.
  int empty_reads = 0;        // such reads in a row
  int reopen_tries = 0;       // re-opens since the last read that gave samples
  bool reopen_pending = false;
  timeval reopen_at{};
};

// Trace helpers: errors on the master module at level 0, the rest at the levels given.
#define RD_TRACE(handle_index, level, fmt, ...) \
  do { \
    if (TRACE_WANTED(remoted_trace[handle_index], level)) \
      trace_printf("remoted:%s: " fmt, __func__ __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)
#define RD_ERROR(fmt, ...) RD_TRACE(0, 0, fmt __VA_OPT__(, ) __VA_ARGS__)
#define RD_INFO(fmt, ...) RD_TRACE(0, 1, fmt __VA_OPT__(, ) __VA_ARGS__)
#define RD_DEBUG(level, fmt, ...) RD_TRACE(1, level, fmt __VA_OPT__(, ) __VA_ARGS__)
#define RD_IPC(level, fmt, ...) RD_TRACE(2, level, fmt __VA_OPT__(, ) __VA_ARGS__)
#define RD_IR(level, fmt, ...) RD_TRACE(3, level, fmt __VA_OPT__(, ) __VA_ARGS__)

void install_trace();

// Protocol list: load puts the record at the head; 0 on success, -1 on failure (traced).
int load_protocol(protocol **list, const char *name);
// Unlinks and frees the first record named `name`; 0 when one was found.
int unload_protocol(protocol **list, const char *name);
void free_protocol(protocol *p);
void free_protocol_list(protocol **list);
// True for a name of letters and digits, 1 to 127 characters.
bool valid_protocol_name(const char *name);

// Outputs: the three FIFOs, created when missing. 0, or -1 (traced).
int open_outputs(daemon &d);
void close_outputs(daemon &d);
// Writes one record to the output of `device` (1 to 3); dropped when no reader takes it.
void write_record(daemon &d, int device, const unsigned char *data, int length);

// Frame assembly: the number of samples of a complete frame now in d.buf, or 0.
int get_irdata(daemon &d);
// Offers the frame in d.buf to the protocols, head first.
void decode_irdata(daemon &d);
void kbd_rmt_make(daemon &d, protocol *p, const ir_cmd &rec);
void kbd_rmt_break(daemon &d, protocol *p, const ir_cmd &rec);
// The key-release time-out: the time left until it expires (0 when expired), in microseconds.
long long timeout_left_us(const daemon &d, const timeval &now);
// The key-release time-out of a protocol list in microseconds: the global "timeout" when it is
// > 0, else the largest of the protocols' (each at most kTimeoutMaxMs milliseconds).
constexpr long kTimeoutMaxMs = 3600000;
long long key_timeout_us(protocol *list);
void handle_timeout(daemon &d);

// Handles one message of the channel "remoted".
void handle_command(daemon &d, const char *msg);

// The whole daemon: start-up, then the main loop for ever. Returns the exit status when the
// start fails.
int run(int argc, char **argv, char **envp, const receiver &rx);

}  // namespace remoted
