// The fuzzer's bytes read from the front as the choices of one run: zeros once they are used up,
// so every input, however short, is a whole run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vela::fuzz {

struct Input {
  const uint8_t *p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint16_t le16() {
    const uint8_t lo = byte();
    return static_cast<uint16_t>(lo | byte() << 8);
  }
  uint32_t be32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | byte();
    return v;
  }
  // `len` bytes into `dst`, zeros past the input's end.
  void take(uint8_t *dst, size_t len) {
    const size_t k = len < n ? len : n;
    if (k) std::memcpy(dst, p, k);
    std::memset(dst + k, 0, len - k);
    p += k;
    n -= k;
  }
};

}  // namespace vela::fuzz
