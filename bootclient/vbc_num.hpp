// Strict decimal numbers in text from the network and from files: the only number reader of the
// boot client's units, so every field is refused by the same rule (digits only, 32 bits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vela::vbc {

enum class num { ok, none, range };

// Reads the decimal digits at the start of `s` into `out`; `used` is the number of digits.
// none: no digit; range: the value does not fit 32 bits.
inline num leading_u32(std::string_view s, uint32_t &out, size_t &used) {
  uint64_t v = 0;
  size_t i = 0;
  bool over = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > UINT32_MAX) over = true, v = UINT32_MAX;
  }
  used = i;
  out = static_cast<uint32_t>(v);
  if (i == 0) return num::none;
  return over ? num::range : num::ok;
}

// A whole text that is a clean decimal number (at least one digit, nothing after it).
inline bool clean_u32(std::string_view s, uint32_t &out) {
  size_t used = 0;
  return leading_u32(s, out, used) == num::ok && used == s.size();
}
inline bool clean_u32(const char *text, uint32_t &out) {
  return text != nullptr && clean_u32(std::string_view(text), out);
}

}  // namespace vela::vbc
