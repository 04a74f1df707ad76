// ptrsim: steers the pointer with the remote control's arrow and select keys.
//
// Other programs send it commands on the channel "ptrsim": a direction with a speed, a click, a
// stop. It writes PS/2-style pointer packets into the FIFO "/dev/gpmdata" (resolved under
// VELA_ROOT) and repeats the last movement at a rate given by the speed. "cursor" commands are
// passed on to the browser. With the mouse mode off, movements and clicks are dropped.
//
// Like every long-running daemon of the box it is watched by wardend: it registers once its
// channel is open (so that the first ping finds it) and answers the pings, which are status
// queries, with "cmd=reply" and the ping's "seq".
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "ipc.h"
#include "vela/clock.hpp"
#include "vela/io.hpp"
#include "vela/owner.hpp"
#include "velapath.h"
#include "wardend_client.h"

namespace {

constexpr int kMsgSize = 3300;
constexpr int kCmdSize = 51;  // "cmd" values of at most 50 bytes
constexpr long kClickPauseMs = 200;
constexpr const char *kVersion = "$Revision: 1.4.16.1 $";
constexpr int kMemNow = 115;  // memory limit for wardend: this much percent of the size at start

struct packet {
  int buttons = 0;  // bit 0: first button
  int8_t x = 0;
  int8_t y = 0;
};

struct ptrsim_state {
  packet current;
  long interval_us = 0;  // 0: no repetition
  long count = 0;
  bool mouse_on = true;
  int debug = 0;
  vela::unique_fd gpm;
};

void pause_ms(long ms) { vela::clock().sleep_ms(ms); }

// Writes one packet to "/dev/gpmdata", opened on first use and kept open. Failures are not
// reported; the FIFO is opened non-blocking so that a reader that stalls never stalls us.
void real_mouse_handler(ptrsim_state &st, const packet &p) {
  if (!st.gpm) st.gpm.reset(::open(vela::path("/dev/gpmdata").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!st.gpm) return;
  unsigned char out[4] = {
      static_cast<unsigned char>((p.buttons & 3) | 0x08 | (p.x < 0 ? 0x10 : 0) | (p.y < 0 ? 0x20 : 0)),
      static_cast<unsigned char>(p.x), static_cast<unsigned char>(p.y), 0};
  vela::io::retry([&] { return ::write(st.gpm.get(), out, sizeof out); });
}

void mouse_handler(ptrsim_state &st, const packet &p) {
  if (st.mouse_on) real_mouse_handler(st, p);
  else if (st.debug > 0) std::printf("PTR_SIM: Mouse mode = OFF -> Blocking.\n");
}

// Press and, after a pause, release of the first button.
void click(ptrsim_state &st, void (*handler)(ptrsim_state &, const packet &)) {
  handler(st, packet{1, 0, 0});
  pause_ms(kClickPauseMs);
  handler(st, packet{0, 0, 0});
}

void cmd_move(ptrsim_state &st, const char *msg) {
  char speed[32], dir[64];
  if (cmd_arg_nget("speed", msg, speed, sizeof speed) > 0) {
    // Bounded before the sign is dropped: the magnitude of LONG_MIN has no long.
    long s = std::clamp(std::strtol(speed, nullptr, 10), -1000000L, 1000000L);
    if (s < 0) s = -s;
    st.interval_us = 210000 / (s + 1);
    st.count = s + 1;
  }
  if (cmd_arg_nget("direction", msg, dir, sizeof dir) <= 0) return;
  if (st.debug > 1) std::printf("PTR_SIM: direction=%s.\n", dir);
  std::string d = dir;
  if (d == "up") st.current = {0, 0, 2};
  else if (d == "down") st.current = {0, 0, -2};
  else if (d == "left") st.current = {0, -2, 0};
  else if (d == "right") st.current = {0, 2, 0};
  else if (d == "click" || d == "klick") {
    st.current = {0, 0, 0};
    click(st, mouse_handler);
    return;
  } else if (d == "stop") {
    st.current = {0, 0, 0};
    st.interval_us = 0;
  } else {
    std::printf("Ptr_sim => illigal cmd %s ,ipcmsg= %s \n", dir, msg);
    return;
  }
  mouse_handler(st, st.current);
}

void cmd_query(const char *msg) {
  char from[IPC_CHANNEL_MAX + 1], get[32], seq[32];
  if (cmd_arg_nget("from", msg, from, sizeof from) <= 0) return;
  char reply[256] = "";
  cmd_arg_nput("cmd", "reply", reply, sizeof reply);
  if (cmd_arg_nget("seq", msg, seq, sizeof seq) > 0) cmd_arg_nput("seq", seq, reply, sizeof reply);
  if (cmd_arg_nget("get", msg, get, sizeof get) > 0) {
    std::string g = get;
    const char *answer = g == "id" ? kVersion : g == "status" ? "OK" : g == "stats" ? "parameters:none" : nullptr;
    if (answer) cmd_arg_nput("answer", answer, reply, sizeof reply);
  }
  ipc_send_msg(from, reply);
}

void handle(ptrsim_state &st, const char *msg) {
  char cmd[kCmdSize];
  if (cmd_arg_nget("cmd", msg, cmd, sizeof cmd) <= 0) return;
  if (st.debug > 0) std::printf("PTR_SIM: ipc=%s\n", msg);
  std::string c = cmd;
  if (c == "move") {
    cmd_move(st, msg);
  } else if (c == "cursor") {
    ipc_send_msg("browser", msg);
  } else if (c == "mouse") {
    char mode[16];
    int n = cmd_arg_nget("mode", msg, mode, sizeof mode);
    if (n > 0) st.mouse_on = std::strcmp(mode, "off") != 0;
    else if (n < 0) st.mouse_on = true;  // a value too long to be "off"
  } else if (c == "forcedclick") {
    if (!st.mouse_on) click(st, real_mouse_handler);
  } else if (c == "debug") {
    char level[16];
    if (cmd_arg_nget("level", msg, level, sizeof level) > 0) {
      st.debug = std::atoi(level);
      std::printf("PTR_SIM: Debug level = %d\n", st.debug);
    }
  } else if (c == "query") {
    cmd_query(msg);
  }
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ptrsim_state st;
  char msg[kMsgSize];
  bool watched = false;
  for (;;) {
    // A peer that does not read ("browser") must never hold up the loop.
    ipc_set_send_wait(IPC_DAEMON_SEND_WAIT_MS);
    int fd = ipc_init("ptrsim");
    if (fd < 0) {
      std::fprintf(stderr, "PTRSIM -> can't open channel ptrsim: %s\n", std::strerror(errno));
      pause_ms(1000);
      continue;
    }
    // Once: a channel opened again keeps its name, and wardend its slot.
    if (!watched) {
      watch_me("ptrsim", kMemNow);
      watched = true;
    }
    for (;;) {
      pollfd pfd{fd, POLLIN, 0};
      if (st.interval_us > 0 && st.debug > 2) std::printf("PTR_SIM: wait for timeout=%ld usec.\n", st.interval_us);
      // The repeat interval in whole milliseconds, rounded up (the clock counts milliseconds).
      int wait_ms = st.interval_us > 0 ? static_cast<int>((st.interval_us + 999) / 1000) : -1;
      int r = vela::clock().poll(&pfd, 1, wait_ms);
      if (r < 0) {
        if (errno == EINTR) continue;  // eintr: the wait for the next repeat starts again
        break;
      }
      if (r == 0) {
        if (--st.count < 1) st.interval_us = 0;
        mouse_handler(st, st.current);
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
      handle(st, msg);
    }
    std::fprintf(stderr, "PTRSIM_RECV -> Restarting FIFO!\n");
    ipc_close("ptrsim");
  }
}
