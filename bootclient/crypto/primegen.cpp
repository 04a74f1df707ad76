// Probable primes for RSA keys: a random odd candidate, moved up to the next number that no
// odd prime below 65536 divides and that avoids one residue class, then Miller-Rabin rounds.
#include "bignum.h"

#include "bn_arith.hpp"

#include <array>
#include <cstring>

using namespace vela::bn;

namespace {

constexpr size_t kPrimes = 6541;  // odd primes below 65536

struct prime_table {
  std::array<uint32_t, kPrimes> p;
  std::array<uint64_t, kPrimes> inv;  // floor((2^64 - 1) / p), for division by multiplication
  prime_table() {
    std::array<bool, 65536> composite{};
    size_t k = 0;
    for (uint32_t i = 3; i < 65536; i += 2) {
      if (composite[i]) continue;
      p[k] = i;
      inv[k] = UINT64_MAX / i;
      ++k;
      for (uint32_t j = i * i; j < 65536; j += 2 * i) composite[j] = true;
    }
  }
};

const prime_table &primes() {
  static const prime_table t;
  return t;
}

// Random bits, least significant first, eight to a pool byte; leftovers serve the next draw.
// `failed` is set for good once the pool could not give a byte.
struct bit_source {
  unsigned byte = 0;
  int left = 0;
  bool failed = false;
  unsigned next() {
    if (left == 0) {
      int r = random_byte();
      if (r < 0) failed = true;
      byte = r < 0 ? 0 : unsigned(r);
      left = 8;
    }
    unsigned b = byte & 1;
    byte >>= 1;
    --left;
    return b;
  }
};

int rounds_for(int bits) {
  static const std::pair<int, int> table[] = {{1300, 2}, {850, 3}, {650, 4}, {550, 5}, {450, 6}, {400, 7},
                                             {350, 8},  {300, 9}, {250, 12}, {200, 15}, {150, 18}};
  for (auto [from, k] : table)
    if (bits >= from) return k;
  return 27;
}

// x mod p for a 16-bit prime, through its precomputed reciprocal.
uint32_t residue(const limb *x, size_t n, uint32_t p, uint64_t inv) {
  uint64_t r = 0;
  for (size_t i = n; i-- > 0;) {
    for (int half = 1; half >= 0; --half) {
      uint64_t v = (r << 32) | uint32_t(x[i] >> (32 * half));
      uint64_t q = uint64_t((u128(v) * inv) >> 64);
      r = v - q * p;
      while (r >= p) r -= p;
    }
  }
  return uint32_t(r);
}

// Moves the candidate up to the first number free of small factors and off the avoided
// residue class; false when no such step is found within the 32-bit range or the candidate
// would outgrow its bit size.
bool sieve(wvec &cand, int bits, uint32_t modulus, uint32_t avoid) {
  const prime_table &t = primes();
  std::array<uint32_t, kPrimes + 1> cur, mod;
  for (size_t i = 0; i < kPrimes; ++i) {
    mod[i] = t.p[i];
    cur[i] = residue(cand.data(), cand.size(), t.p[i], t.inv[i]);
  }
  mod[kPrimes] = modulus;
  uint32_t cm = residue(cand.data(), cand.size(), modulus, UINT64_MAX / modulus);
  cur[kPrimes] = (cm + modulus - avoid % modulus) % modulus;
  for (uint64_t delta = 0; delta <= UINT32_MAX; delta += 2) {
    bool clear = true;
    for (size_t i = 0; i <= kPrimes; ++i)
      if (cur[i] == 0) {
        clear = false;
        break;
      }
    if (clear) {
      u128 s = u128(cand[0]) + delta;
      cand[0] = limb(s);
      for (size_t i = 1; i < cand.size() && (s >> 64); ++i) {
        s = u128(cand[i]) + 1;
        cand[i] = limb(s);
      }
      size_t top = size_t(bits - 1);
      return !(s >> 64) && (cand[top / 64] >> (top % 64)) == 1;  // still exactly `bits` bits
    }
    for (size_t i = 0; i <= kPrimes; ++i) {
      cur[i] += 2;
      if (cur[i] >= mod[i]) cur[i] -= mod[i];
    }
  }
  return false;
}

bool miller_rabin(const wvec &p, int bits, int rounds, bit_source &src) {
  const size_t n = p.size();
  Mont mont(p);
  wvec q(p), w(n), wm(n), z(n), minus_one(n);
  q[0] -= 1;  // p is odd: no borrow
  size_t s = 0;
  while (((q[s / 64] >> (s % 64)) & 1) == 0) ++s;
  const size_t ls = s / 64, bs = s % 64;  // q = (p - 1) >> s
  for (size_t i = 0; i < n; ++i) {
    limb lo = i + ls < n ? q[i + ls] : 0, hi = i + ls + 1 < n ? q[i + ls + 1] : 0;
    q[i] = bs ? (lo >> bs) | (hi << (64 - bs)) : lo;
  }
  sub_n(minus_one.data(), p.data(), mont.one(), n);
  for (int passed = 0; passed < rounds;) {
    std::fill(w.begin(), w.end(), 0);
    for (int i = 0; i < bits; ++i) w[size_t(i) / 64] |= limb(src.next()) << (i % 64);
    if (src.failed) return false;
    if (limb_len(w.data(), n) == 0 || compare(w.data(), p.data(), n) >= 0) continue;
    mont.to(wm.data(), w.data());
    mont.pow(z.data(), wm.data(), q.data(), n);
    bool pass = compare(z.data(), mont.one(), n) == 0 || compare(z.data(), minus_one.data(), n) == 0;
    for (size_t j = 1; !pass && j < s; ++j) {
      mont.sqr(z.data(), z.data());
      pass = compare(z.data(), minus_one.data(), n) == 0;
    }
    if (!pass) return false;
    ++passed;
  }
  return true;
}

}  // namespace

extern "C" bignum primegen(int bits, unsigned modulus, unsigned residue_avoided) {
  if (bits < 17 || modulus < 2 || modulus > 0xFFFF || (modulus == 2 && (residue_avoided & 1))) return nullptr;
  bit_source src;
  const size_t n = (size_t(bits) + 63) / 64;
  const int rounds = rounds_for(bits);
  wvec cand(n);
  for (;;) {
    std::fill(cand.begin(), cand.end(), 0);
    cand[0] = 1;
    for (int i = 1; i < bits - 1; ++i) cand[size_t(i) / 64] |= limb(src.next()) << (i % 64);
    cand[size_t(bits - 1) / 64] |= limb(1) << ((bits - 1) % 64);
    if (src.failed) return nullptr;  // no candidate from predictable bits
    if (!sieve(cand, bits, modulus, residue_avoided)) continue;
    bool prime = miller_rabin(cand, bits, rounds, src);
    if (src.failed) return nullptr;
    if (prime) return make_number(cand.data(), n, (size_t(bits) + 15) / 16);
  }
}
