// The receiver's sample bytes written as the text Linux IR tools print (LIRC's mode2): one
// "pulse N" / "space N" line a run, N in microseconds (samples times the sample period), and
// "timeout N" where a message ends. A message ends where the receiver shows the idle line, two
// whole space samples (256 periods) in a row, as remoted cuts its frames, or where the receiver
// falls silent after a space has begun; N is then the space it delivered. Space before the first
// pulse of a message is the idle line and is left out.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace vela::ircapture {

class mode2_writer {
 public:
  explicit mode2_writer(int period_us) : period_(period_us) {}

  // Takes sample bytes (bit 7 set: space; bits 0-6: samples minus 1); returns the lines of the
  // runs they complete.
  std::string add(std::span<const unsigned char> samples);
  // The receiver fell silent: ends the message whose space has begun ("" otherwise).
  std::string idle();
  // The capture ends: the pending run too.
  std::string finish();
  // Messages ended so far.
  int messages() const { return messages_; }

 private:
  std::string line(const char *kind, int64_t samples) const;
  int period_;
  int level_ = -1;  // -1 idle, 1 pulse, 0 space
  int64_t count_ = 0;
  int messages_ = 0;
};

}  // namespace vela::ircapture
