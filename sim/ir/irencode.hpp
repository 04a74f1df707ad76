// IR remote controls for tests and the demo: encoders that turn key presses into the pulse and
// space runs a remote sends (RC5, RC-MM, 4PPM), timing jitter, the receiver's sample bytes and
// the text that Linux IR capture tools print ("pulse N" / "space N" / "timeout N").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace irsim {

struct run {
  bool pulse;
  double us;
};
using runs = std::vector<run>;

// Default receiver rate and its sample period (µs, truncated as the receiver does).
constexpr int kDefaultRate = 19230;
inline int sample_period_us(int rate) { return 1000000 / (rate > 0 ? rate : kDefaultRate); }

// --- RC5: 889 µs half-bits; 14 bits S1, S2 (inverted command bit 6), toggle, 5 address bits,
// 6 command bits. A frame repeats every 113.8 ms while the key is held.
constexpr double kRc5HalfBit = 889.0;
constexpr double kRc5FramePeriod = 113778.0;
runs rc5(int address, int command, bool toggle);

// --- RC-MM: header 416.7 µs pulse + 277.8 µs space; each bit pair a 166.7 µs pulse followed by
// 277.8 (00), 444.4 (01), 611.1 (10) or 777.8 µs (11); a closing 166.7 µs pulse.
constexpr double kRcmmUnit = 166.7;
runs rcmm(uint32_t word, int nbits);
// 12-bit frame: mode (2 bits), address (2 bits), data (8 bits).
uint32_t rcmm12(int mode, int address, int data);
// 24-bit frame: 12 extension bits, then mode, address and data as in the 12-bit frame.
uint32_t rcmm24(int extension, int mode, int address, int data);
// 32-bit G-mode frame: 0000001, release flag, 16-bit address, 8 data bits.
uint32_t rcmm_gmode(int address, int data, bool release);

// --- 4PPM: a header pulse of four slots, then 17 symbols of four slots each, the symbol's value
// being the slot of its one-slot pulse; the first symbol is 3, the other 16 carry the 32-bit word,
// most significant pair first.
constexpr double kPpmSlot = 208.0;
runs ppm4(uint32_t word);
// The word with its checksum nibble (sum of the other seven nibbles, modulo 16).
uint32_t ppm4_checksum(uint32_t word_without_sum);
// A key of a keyboard or remote (address group 0x000 or 0x020): modifier bits are masks of the
// modifier field (0x002 left ctrl ... 0x400 application), `pressed` is bit 23.
uint32_t ppm4_key(int address, int code, int modifiers, bool pressed);
// A pointer packet (address group 0x1f0).
uint32_t ppm4_mouse(int address, int buttons, int x_step, int y_step);

// Jitter: every run lengthened or shortened by up to `fraction` of the protocol's unit. Patterns:
// +1 every run longer, -1 every run shorter, 2 alternating (+ first), -2 alternating (- first),
// 0 random in the range (seeded).
runs jitter(const runs &in, double unit_us, double fraction, int pattern, unsigned seed = 1);

// Sample bytes of the receiver for `in` followed by a space of `gap_us` (at least two space
// samples when the gap is 129 periods or longer). Runs round to the nearest period (at least 1).
std::vector<unsigned char> to_samples(const runs &in, int rate, double gap_us);
// The same with the sample period in microseconds.
std::vector<unsigned char> to_samples_period(const runs &in, double period_us, double gap_us);

// The capture text: "pulse N" / "space N" lines, then "timeout N" for the gap.
std::string to_mode2(const runs &in, double gap_us);

// One message of a capture: its runs (starting with a pulse) and the gap that follows it.
struct message {
  runs r;
  double gap_us;
};

// The gap a remote leaves after a frame of each protocol while its key is held: RC5 repeats
// every 113.8 ms (the gap is what the frame leaves of that), RC-MM and 4PPM frames are followed
// by 25 and 60 ms.
double rc5_gap(const runs &frame);
constexpr double kRcmmGap = 25000;
constexpr double kPpmGap = 60000;

// A frame from a scancode as ir-ctl names it, "PROTOCOL:VALUE" (value decimal, 0x hex or 0
// octal; protocol names in any case, "-" and "_" alike): "rc5" (address << 8 | command, address
// 0-31, command 0-127, toggle 0), "rc-mm-12", "rc-mm-24", "rc-mm-32" (the frame's word) and
// "4ppm" (the 32-bit word as sent, checksum included), with its protocol's gap. False with `error`
// saying what was expected.
bool encode_scancode(const std::string &scancode, message &out, std::string &error);

}  // namespace irsim

namespace irsim {

// Reads the text that Linux IR capture tools print and take:
//   - LIRC mode2: its banner lines ("Using driver ...", "Trying device ...", "Using device ...",
//     "Warning: ..."), "pulse N" / "space N" / "timeout N" lines; "mode2 -m" columns of unsigned
//     numbers, alternately pulse and space, "N-pulse" / "N-space" marking one out of that order;
//   - ir-ctl: runs "+N" (pulse) and "-N" (space), the sign optional (an unsigned number is the
//     other kind than the run before it; the first of a capture is a pulse unless it is 20 ms or
//     longer, the idle line before it), "carrier N" (no timing of the receiver's: skipped),
//     "timeout N", "overflow" (also as "# timeout N" / "# overflow" comments), and
//     "scancode PROTOCOL:VALUE" lines, encoded as encode_scancode does, each its own message;
//   - CRLF line ends, blanks and tabs, "#" comments.
// Messages: a "timeout N" ends one (its gap N after any space before it), as does "overflow"
// (runs were lost: a gap of 20 ms), a space of 20 ms or more, or "space 16777215" (mode2's idle
// line, played as `final_gap_us`); the last message without any of those gets `final_gap_us`.
// Times are microseconds, 0 to 100000000. False with `error` set ("line N: ...", what was
// expected) on any line it cannot read; `out` is then left as it was.
bool parse_capture(const std::string &text, std::vector<message> &out, std::string &error,
                   double final_gap_us = 100000);

}  // namespace irsim
