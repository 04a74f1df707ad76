// The software 128-bit integer of the big-number code (used where the compiler has no
// `unsigned __int128`) against the compiler's own type: every operation the limb arithmetic uses
// gives the same result. On a target without the built-in type there is nothing to compare with.
#include <cstdint>
#include <cstring>

#include "fuzz_check.hpp"
#include "uint128.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
#ifdef __SIZEOF_INT128__
  if (size < 33) return 0;
  using native = unsigned __int128;
  using vela::bn::uint128;
  uint64_t w[4];
  std::memcpy(w, data, sizeof w);
  const int s = data[32] % 128;
  const native a = (native(w[0]) << 64) | w[1], b = (native(w[2]) << 64) | w[3];
  const uint128 x(w[0], w[1]), y(w[2], w[3]);
  auto same = [](uint128 v, native n) { return v.high() == uint64_t(n >> 64) && v.low() == uint64_t(n); };
  FUZZ_CHECK(same(x + y, a + b) && same(x - y, a - b) && same(x * y, a * b));
  FUZZ_CHECK(same(x << s, a << s) && same(x >> s, a >> s) && same(x | y, a | b));
  FUZZ_CHECK((x < y) == (a < b) && (x == y) == (a == b) && bool(x) == (a != 0));
  FUZZ_CHECK(same(uint128::mul64(w[1], w[3]), native(w[1]) * w[3]));
  if (b != 0) FUZZ_CHECK(same(x / y, a / b) && same(x % y, a % b));
  // Divisors of one limb, as the long division uses them.
  if (w[3] != 0) FUZZ_CHECK(same(x / w[3], a / w[3]) && same(x % w[3], a % w[3]));
  if (s < 64) {
    const native small = native(w[0]) >> s;
    if (small != 0) FUZZ_CHECK(same(x / uint128(uint64_t(small)), a / small));
  }
#else
  (void)data;
  (void)size;
#endif
  return 0;
}
