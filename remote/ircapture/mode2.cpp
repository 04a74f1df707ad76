// Sample runs gathered into mode2 lines.
#include "mode2.hpp"

namespace vela::ircapture {

namespace {
constexpr int64_t kIdleSamples = 256;  // two whole space samples: the line is idle
}

std::string mode2_writer::line(const char *kind, int64_t samples) const {
  return std::string(kind) + " " + std::to_string(samples * period_) + "\n";
}

std::string mode2_writer::add(std::span<const unsigned char> samples) {
  std::string out;
  for (unsigned char b : samples) {
    // Bit 7 set means space (level 0); bits 0-6 plus one give the run length, so 0x85 is a space
    // of 6 samples and 0x10 a pulse of 17.
    int level = (b & 0x80) ? 0 : 1;
    int64_t n = (b & 0x7f) + 1;
    if (level_ == -1 && level == 0) continue;  // idle line before a message
    if (level == level_) {
      count_ += n;
    } else {
      if (level_ >= 0) out += line(level_ ? "pulse" : "space", count_);
      level_ = level;
      count_ = n;
    }
    // Checked after each byte, so two 0xff bytes (128 + 128 samples) end the message at once;
    // level -1 then skips later space bytes until a pulse.
    if (level_ == 0 && count_ >= kIdleSamples) out += idle();
  }
  return out;
}

std::string mode2_writer::idle() {
  if (level_ != 0) return "";
  std::string out = line("timeout", count_);
  level_ = -1;
  count_ = 0;
  ++messages_;
  return out;
}

std::string mode2_writer::finish() {
  // A pending space ends a counted message with its timeout line; a pending pulse is printed
  // without one.
  if (level_ == 0) return idle();
  std::string out = level_ == 1 ? line("pulse", count_) : "";
  level_ = -1;
  count_ = 0;
  return out;
}

}  // namespace vela::ircapture
