// The pointer that the remote control's arrow and select keys steer: it takes the commands of the
// channel "ptrsim" (a direction with a speed, a click, a stop, the mouse mode, debug levels,
// wardend's queries, "cursor" messages for the browser), emits PS/2-style pointer packets, and
// repeats the last movement at a rate given by the speed. The daemon (ptrsim.cpp) owns the
// channel, the FIFO and the wait; this is the behaviour, with its time on the process's clock.
#pragma once

#include <cstdint>
#include <string>

namespace vela::ptrsim {

struct Packet {
  int buttons = 0;  // bit 0: first button
  int8_t x = 0;
  int8_t y = 0;
};

// The 4 bytes of a packet as the pointer FIFO carries them.
void encode(const Packet &p, unsigned char out[4]);

// Where the pointer's output goes: the FIFO and the channels, or a test's record.
class Outputs {
 public:
  virtual ~Outputs() = default;
  virtual void packet(const Packet &p) = 0;
  virtual void send(const char *channel, const char *msg) = 0;
};

class Pointer {
 public:
  explicit Pointer(Outputs &out) : out_(out) {}

  // One message of the channel. A click waits its press-to-release pause on the clock.
  void handle(const char *msg);
  // Milliseconds until the movement is repeated (rounded up to whole ones); -1 when none is.
  int wait_ms() const;
  // The wait ran out: the movement again, and the repetition ends after its count.
  void repeat();

  bool mouse_on() const { return mouse_on_; }

 private:
  void move(const char *msg);
  void query(const char *msg);
  void click(bool always);
  // A packet, dropped while the mouse mode is off unless `always`.
  void emit(const Packet &p, bool always = false);

  Outputs &out_;
  Packet current_;
  long interval_us_ = 0;  // 0: no repetition
  long count_ = 0;
  bool mouse_on_ = true;
  int debug_ = 0;
};

}  // namespace vela::ptrsim
