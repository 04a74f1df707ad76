// The closed-caption test message of pnxctl: 192 byte pairs of line-21 caption data for the
// first caption channel, every byte with odd parity. A roll-up caption of two rows: control codes
// sent twice (as decoders expect), then short lines of text, padded with filler pairs.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pnxctl {

inline constexpr std::size_t kCcPairs = 192;

// The 7-bit value with its parity bit set so that the byte has an odd number of ones.
constexpr uint8_t odd_parity(uint8_t c) {
  c &= 0x7F;
  return std::popcount(c) % 2 ? c : static_cast<uint8_t>(c | 0x80);
}

// Control codes of caption channel 1 (first byte 0x14, before parity).
inline constexpr uint8_t kCcMisc = 0x14;
inline constexpr uint8_t kCcRollUp2 = 0x25;   // roll-up captions, two rows
inline constexpr uint8_t kCcCarriageReturn = 0x2D;
inline constexpr uint8_t kCcEraseDisplayed = 0x2C;
inline constexpr uint8_t kCcRow15 = 0x70;     // preamble: row 15, column 0, white

inline constexpr std::string_view kCcLines[] = {
    "VELAONE CAPTION TEST",
    "LINE 21, FIELD 1 AND 2",
    "0123456789 ABCDEFGHIJKLM",
    "NOPQRSTUVWXYZ: END.",
};

namespace detail {
struct cc_builder {
  std::array<uint8_t, 2 * kCcPairs> bytes{};
  std::size_t n = 0;
  constexpr void pair(uint8_t a, uint8_t b) {
    bytes[n++] = odd_parity(a);
    bytes[n++] = odd_parity(b);
  }
  constexpr void control(uint8_t code) {
    pair(kCcMisc, code);
    pair(kCcMisc, code);
  }
  constexpr void text(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); i += 2)
      pair(static_cast<uint8_t>(s[i]), i + 1 < s.size() ? static_cast<uint8_t>(s[i + 1]) : 0);
  }
  constexpr void filler(std::size_t pairs) {
    for (std::size_t i = 0; i < pairs; ++i) pair(0, 0);
  }
};
}  // namespace detail

constexpr std::array<uint8_t, 2 * kCcPairs> make_cc_table() {
  detail::cc_builder b;
  b.filler(8);
  b.control(kCcRollUp2);
  for (std::string_view line : kCcLines) {
    b.control(kCcCarriageReturn);
    b.control(kCcRow15);
    b.text(line);
    b.filler(8);
  }
  b.filler(24);
  b.control(kCcEraseDisplayed);
  b.filler(kCcPairs - b.n / 2);
  return b.bytes;
}

inline constexpr std::array<uint8_t, 2 * kCcPairs> kCcTable = make_cc_table();

}  // namespace pnxctl
