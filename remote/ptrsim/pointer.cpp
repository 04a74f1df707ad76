/*
 * Pointer turns each message of the channel into pointer packets and replies, all sent through the
 * Outputs it was built with, and keeps the repetition state between messages. handle picks the
 * verb; move stores the speed as interval_us_ and count_ and the direction as current_. The daemon
 * waits wait_ms() and calls repeat() when the wait runs out, until count_ is used up. emit is
 * where the mouse mode drops packets.
 */
#include "pointer.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ipc.h"
#include "vela/clock.hpp"

namespace vela::ptrsim {

namespace {

constexpr int kCmdSize = 51;  // "cmd" values of at most 50 bytes
constexpr long kClickPauseMs = 200;
constexpr const char *kVersion = "$Revision: 1.4.16.1 $";

}  // namespace

// Byte 0 holds the two button bits, bit 3 always set and the signs of x and y; {0, -2, 0} gives 18
// fe 00 00.
void encode(const Packet &p, unsigned char out[4]) {
  out[0] = static_cast<unsigned char>((p.buttons & 3) | 0x08 | (p.x < 0 ? 0x10 : 0) | (p.y < 0 ? 0x20 : 0));
  out[1] = static_cast<unsigned char>(p.x);
  out[2] = static_cast<unsigned char>(p.y);
  out[3] = 0;
}

// Moves, clicks and repeats all pass here, so mode off drops them all; only forcedclick passes
// `always`.
void Pointer::emit(const Packet &p, bool always) {
  if (mouse_on_ || always) out_.packet(p);
  else if (debug_ > 0) std::printf("PTR_SIM: Mouse mode = OFF -> Blocking.\n");
}

// Press and, after a pause, release of the first button.
void Pointer::click(bool always) {
  emit(Packet{1, 0, 0}, always);
  vela::clock().sleep_ms(kClickPauseMs);
  emit(Packet{0, 0, 0}, always);
}

void Pointer::move(const char *msg) {
  char speed[32], dir[64];
  if (cmd_arg_nget("speed", msg, speed, sizeof speed) > 0) {
    // Bounded before the sign is dropped: the magnitude of LONG_MIN has no long.
    long s = std::clamp(std::strtol(speed, nullptr, 10), -1000000L, 1000000L);
    if (s < 0) s = -s;
    // Speed 20 gives 210000 / 21 = 10000 µs and 21 repeats; speed 0 gives one repeat after 210 ms.
    interval_us_ = 210000 / (s + 1);
    count_ = s + 1;
  }
  // A message without a direction only changes the timing of a running repetition.
  if (cmd_arg_nget("direction", msg, dir, sizeof dir) <= 0) return;
  if (debug_ > 1) std::printf("PTR_SIM: direction=%s.\n", dir);
  std::string d = dir;
  if (d == "up") current_ = {0, 0, 2};
  else if (d == "down") current_ = {0, 0, -2};
  else if (d == "left") current_ = {0, -2, 0};
  else if (d == "right") current_ = {0, 2, 0};
  else if (d == "click" || d == "klick") {
    // interval_us_ is left as it is, so pending repeats emit this empty packet.
    current_ = {0, 0, 0};
    click(false);
    return;
  } else if (d == "stop") {
    current_ = {0, 0, 0};
    // count_ stays, but with a zero interval wait_ms returns -1 and no repeat comes.
    interval_us_ = 0;
  } else {
    std::printf("Ptr_sim => illigal cmd %s ,ipcmsg= %s \n", dir, msg);
    return;
  }
  emit(current_);
}

void Pointer::query(const char *msg) {
  char from[IPC_CHANNEL_MAX + 1], get[32], seq[32];
  // Without a sender there is nowhere to reply, so nothing is sent.
  if (cmd_arg_nget("from", msg, from, sizeof from) <= 0) return;
  char reply[256] = "";
  cmd_arg_nput("cmd", "reply", reply, sizeof reply);
  if (cmd_arg_nget("seq", msg, seq, sizeof seq) > 0) cmd_arg_nput("seq", seq, reply, sizeof reply);
  if (cmd_arg_nget("get", msg, get, sizeof get) > 0) {
    std::string g = get;
    // An unknown or absent "get" still gets a reply, with "seq" but no "answer".
    const char *answer = g == "id" ? kVersion : g == "status" ? "OK" : g == "stats" ? "parameters:none" : nullptr;
    if (answer) cmd_arg_nput("answer", answer, reply, sizeof reply);
  }
  out_.send(from, reply);
}

void Pointer::handle(const char *msg) {
  char cmd[kCmdSize];
  if (cmd_arg_nget("cmd", msg, cmd, sizeof cmd) <= 0) return;
  if (debug_ > 0) std::printf("PTR_SIM: ipc=%s\n", msg);
  std::string c = cmd;
  if (c == "move") {
    move(msg);
  } else if (c == "cursor") {
    out_.send("browser", msg);
  } else if (c == "mouse") {
    char mode[16];
    int n = cmd_arg_nget("mode", msg, mode, sizeof mode);
    // Any value other than "off" turns the mode on; a zero return leaves it as it is.
    if (n > 0) mouse_on_ = std::strcmp(mode, "off") != 0;
    else if (n < 0) mouse_on_ = true;  // a value too long to be "off"
  } else if (c == "forcedclick") {
    if (!mouse_on_) click(true);
  } else if (c == "debug") {
    char level[16];
    if (cmd_arg_nget("level", msg, level, sizeof level) > 0) {
      debug_ = std::atoi(level);
      std::printf("PTR_SIM: Debug level = %d\n", debug_);
    }
  } else if (c == "query") {
    query(msg);
  }
}

int Pointer::wait_ms() const {
  if (interval_us_ <= 0) return -1;
  if (debug_ > 2) std::printf("PTR_SIM: wait for timeout=%ld usec.\n", interval_us_);
  // Rounded up so the wait is never shorter than asked: 10500 µs gives 11 ms.
  return static_cast<int>((interval_us_ + 999) / 1000);
}

void Pointer::repeat() {
  // The repeat that brings count_ to 0 is still emitted; wait_ms then returns -1.
  if (--count_ < 1) interval_us_ = 0;
  emit(current_);
}

}  // namespace vela::ptrsim
