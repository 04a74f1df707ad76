// Hexadecimal digits, read the one way every component reads them ('0'-'9', 'a'-'f' and 'A'-'F'),
// and written in capitals or small letters as each format asks.
#pragma once

#include <string>

namespace vela::hex {

// The value of the digit `c` (0 to 15), or -1 when `c` is no hexadecimal digit.
constexpr int digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline constexpr char kUpper[] = "0123456789ABCDEF";
inline constexpr char kLower[] = "0123456789abcdef";

// Appends the two digits of `byte`, in capitals unless `lower`.
inline void append(std::string &out, unsigned char byte, bool lower = false) {
  const char *digits = lower ? kLower : kUpper;
  out += digits[byte >> 4];
  out += digits[byte & 15];
}

static_assert(digit('0') == 0 && digit('9') == 9 && digit('a') == 10 && digit('F') == 15);
static_assert(digit('g') == -1 && digit('/') == -1 && digit(':') == -1 && digit('\0') == -1);

}  // namespace vela::hex
