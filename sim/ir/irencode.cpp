// Encoders of the three IR protocols the box decodes, written from their descriptions.
#include "irencode.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <random>

namespace irsim {

namespace {

void add(runs &r, bool pulse, double us) {
  if (us <= 0) return;
  if (!r.empty() && r.back().pulse == pulse) r.back().us += us;
  else r.push_back({pulse, us});
}

}  // namespace

// Builds the 14 bits most significant first; bits[1] is the inverse of command bit 6, so a command
// with 0x40 set gives 0 there. Only the low 6 command bits go into bits 8 to 13.
runs rc5(int address, int command, bool toggle) {
  int bits[14];
  bits[0] = 1;
  bits[1] = (command & 0x40) ? 0 : 1;
  bits[2] = toggle ? 1 : 0;
  for (int i = 0; i < 5; ++i) bits[3 + i] = (address >> (4 - i)) & 1;
  for (int i = 0; i < 6; ++i) bits[8 + i] = (command >> (5 - i)) & 1;
  runs r;
  // Equal neighbouring halves merge in add. A 1 followed by a 0 gives space, pulse, pulse, space,
  // so the middle becomes one 1778 µs pulse.
  for (int b : bits) {  // Manchester: a 1 is space then pulse, a 0 pulse then space
    add(r, b == 0, kRc5HalfBit);
    add(r, b == 1, kRc5HalfBit);
  }
  if (!r.empty() && !r.front().pulse) r.erase(r.begin());  // the idle line hides the first half
  if (!r.empty() && !r.back().pulse) r.pop_back();         // the last space merges into the gap
  return r;
}

// Sends a header, then nbits/2 pairs from the top: nbits 12 takes i = 10, 8, ..., 0. If bits 11-10
// of the word are 2, the first pair's space is 611.1 µs.
runs rcmm(uint32_t word, int nbits) {
  static const double kSpace[4] = {277.8, 444.4, 611.1, 777.8};
  runs r;
  add(r, true, 416.7);
  add(r, false, 277.8);
  for (int i = nbits - 2; i >= 0; i -= 2) {
    add(r, true, kRcmmUnit);
    add(r, false, kSpace[(word >> i) & 3]);
  }
  add(r, true, kRcmmUnit);
  return r;
}

// Masks each field to its width before shifting, so a field that is too large is cut rather than
// spilling into its neighbour: mode 5 is sent as mode 1.
uint32_t rcmm12(int mode, int address, int data) {
  return static_cast<uint32_t>(((mode & 3) << 10) | ((address & 3) << 8) | (data & 0xff));
}

uint32_t rcmm24(int extension, int mode, int address, int data) {
  return static_cast<uint32_t>((extension & 0xfff) << 12) | rcmm12(mode, address, data);
}

// Sets bit 25 with bits 31-26 clear, the release flag in bit 24, the address in bits 23-8 and the
// data in bits 7-0.
uint32_t rcmm_gmode(int address, int data, bool release) {
  return (1u << 25) | (release ? 1u << 24 : 0u) | (static_cast<uint32_t>(address & 0xffff) << 8) |
         static_cast<uint32_t>(data & 0xff);
}

// Sends the symbol 3 first, then 16 two-bit symbols. Each symbol is four slots, and only slot s is
// a pulse. Because add merges runs, the header's four slots, the three empty slots of symbol 3 and
// its pulse become 832 µs pulse, 624 µs space and 208 µs pulse. A symbol 3 followed by a 0 joins
// into one 416 µs pulse.
runs ppm4(uint32_t word) {
  std::vector<int> symbols{3};
  for (int i = 30; i >= 0; i -= 2) symbols.push_back(static_cast<int>((word >> i) & 3));
  runs r;
  add(r, true, 4 * kPpmSlot);
  for (int s : symbols)
    for (int slot = 0; slot < 4; ++slot) add(r, slot == s, kPpmSlot);
  if (!r.empty() && !r.back().pulse) r.pop_back();
  return r;
}

// Clears the low nibble, then adds nibbles 1 to 7. For 0x12345670 the sum is 28, so the result is
// 0x1234567c.
uint32_t ppm4_checksum(uint32_t w) {
  w &= ~0xfu;
  unsigned sum = 0;
  for (int k = 1; k < 8; ++k) sum += (w >> (4 * k)) & 0xf;
  return w | (sum & 0xf);
}

// The address is split: its bits 8-4 go to word bits 31-27 and its bits 3-0 go to 7-4. The mask
// 0xf7f leaves bit 23 out of the modifier field, so only `pressed` sets it.
uint32_t ppm4_key(int address, int code, int modifiers, bool pressed) {
  uint32_t w = (static_cast<uint32_t>((address >> 4) & 0x1f) << 27) | (static_cast<uint32_t>(modifiers & 0xf7f) << 16) |
               (pressed ? 1u << 23 : 0u) | (static_cast<uint32_t>(code & 0xff) << 8) |
               (static_cast<uint32_t>(address & 0xf) << 4);
  return ppm4_checksum(w);
}

// Each step is masked to a byte, so a negative step is sent in two's complement: -1 becomes 0xff.
uint32_t ppm4_mouse(int address, int buttons, int x_step, int y_step) {
  uint32_t w = (static_cast<uint32_t>((address >> 4) & 0x1f) << 27) | (static_cast<uint32_t>(buttons & 7) << 24) |
               (static_cast<uint32_t>(x_step & 0xff) << 16) | (static_cast<uint32_t>(y_step & 0xff) << 8) |
               (static_cast<uint32_t>(address & 0xf) << 4);
  return ppm4_checksum(w);
}

// The generator is drawn from only under pattern 0, so the same seed repeats the same jitter. Each
// run keeps at least 1 µs. Under pattern 2, even indices lengthen.
runs jitter(const runs &in, double unit_us, double fraction, int pattern, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  runs out = in;
  for (size_t i = 0; i < out.size(); ++i) {
    double f = pattern == 1    ? 1.0
               : pattern == -1 ? -1.0
               : pattern == 2  ? (i % 2 ? -1.0 : 1.0)
               : pattern == -2 ? (i % 2 ? 1.0 : -1.0)
                               : dist(gen);
    out[i].us = std::max(1.0, out[i].us + f * fraction * unit_us);
  }
  return out;
}

std::vector<unsigned char> to_samples(const runs &in, int rate, double gap_us) {
  return to_samples_period(in, sample_period_us(rate), gap_us);
}

// Each byte has its top bit set for a space and holds count-1 in its low 7 bits, so one byte
// covers at most 128 periods. A 300-period pulse becomes 0x7f, 0x7f, 0x2b. The gap is capped at
// 256 periods, which is two bytes; a gap that rounds to 0 emits none.
std::vector<unsigned char> to_samples_period(const runs &in, double period, double gap_us) {
  std::vector<unsigned char> out;
  auto emit = [&](bool pulse, long periods) {
    while (periods > 0) {
      long n = std::min(periods, 128L);
      out.push_back(static_cast<unsigned char>((pulse ? 0 : 0x80) | (n - 1)));
      periods -= n;
    }
  };
  for (const run &r : in) emit(r.pulse, std::max(1L, std::lround(r.us / period)));
  long gap = std::lround(gap_us / period);
  emit(false, std::min(gap, 256L));
  return out;
}

std::string to_mode2(const runs &in, double gap_us) {
  std::string s;
  for (const run &r : in) s += (r.pulse ? "pulse " : "space ") + std::to_string(std::lround(r.us)) + "\n";
  s += "timeout " + std::to_string(std::lround(gap_us)) + "\n";
  return s;
}

// The gap is what remains of the 113778 µs repeat period after the frame's summed runs.
double rc5_gap(const runs &frame) {
  double t = 0;
  for (const run &x : frame) t += x.us;
  return kRc5FramePeriod - t;
}

// The protocol is lowercased with '-' and '_' dropped, so "RC-MM-12" matches "rcmm12". strtoull
// uses base 0, and a leading '-' is refused because strtoull would negate it.
bool encode_scancode(const std::string &scancode, message &out, std::string &error) {
  size_t colon = scancode.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == scancode.size()) {
    error = "expected PROTOCOL:VALUE";
    return false;
  }
  std::string proto;
  for (char c : scancode.substr(0, colon))
    if (c != '-' && c != '_') proto += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string text = scancode.substr(colon + 1);
  char *end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (text[0] == '-' || *end || errno) {
    error = "\"" + text + "\" is no number";
    return false;
  }
  auto range = [&](unsigned long long top, const char *what) {
    if (v <= top) return true;
    error = "value " + text + " out of range: " + what;
    return false;
  };
  if (proto == "rc5") {
    if (v & 0x80) v = ~0ull;  // a command above 127: no RC5 frame holds it
    // The largest value is 0x1f7f, which is address 31 << 8 | command 127.
    if (!range(0x1f7f, "rc5 scancodes are ADDRESS << 8 | COMMAND, address 0-31, command 0-127")) return false;
    out.r = rc5(static_cast<int>(v >> 8), static_cast<int>(v & 0x7f), false);
    out.gap_us = rc5_gap(out.r);
  } else if (proto == "rcmm12" || proto == "rcmm24" || proto == "rcmm32") {
    // Reads the digits after "rcmm": 12, 24 or 32.
    int bits = std::atoi(proto.c_str() + 4);
    if (!range(bits == 32 ? 0xffffffffull : (1ull << bits) - 1,
               bits == 12 ? "rc-mm-12 words are 0 to 0xfff" : bits == 24 ? "rc-mm-24 words are 0 to 0xffffff"
                                                                         : "rc-mm-32 words are 0 to 0xffffffff"))
      return false;
    out.r = rcmm(static_cast<uint32_t>(v), bits);
    out.gap_us = kRcmmGap;
  } else if (proto == "4ppm") {
    if (!range(0xffffffffull, "4ppm words are 0 to 0xffffffff")) return false;
    out.r = ppm4(static_cast<uint32_t>(v));
    out.gap_us = kPpmGap;
  } else {
    error = "unknown protocol (rc5, rc-mm-12, rc-mm-24, rc-mm-32 or 4ppm)";
    return false;
  }
  return true;
}

}  // namespace irsim
