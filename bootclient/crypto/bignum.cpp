// The exported big numbers: 16-bit words outside, 64-bit limbs inside (bn_arith).
#include "bignum.h"

#include "bn_arith.hpp"
#include "vela/hex.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace vela::bn;

extern "C" {
// Zero has length word 0 and no value words. One has length word 1 and a single value word 1.
const bignum_word bnZero[1] = {0};
const bignum_word bnOne[2] = {1, 1};
const bignum_word *const Zero = bnZero;
const bignum_word *const One = bnOne;
}

namespace {

// Index (1-based) of the highest non-zero value word; 0 when the value is zero.
size_t top_word(const bignum_word *a) {
  // a[0] counts the 16-bit value words, and a[1..a[0]] hold them least significant first.
  size_t n = a[0];
  while (n > 0 && a[n] == 0) --n;
  return n;
}

// make_number, but a zero result gets length 0 (the rule of the additive results).
bignum make_sum(const limb *a, size_t n, size_t cap) {
  bignum r = make_number(a, n, cap);
  // make_number keeps at least one word, so a zero sum comes back as length 1 with word 0. Here it
  // is rewritten to length 0, like bnZero.
  if (r && r[0] == 1 && r[1] == 0) r[0] = 0;
  return r;
}

// x mod m as exactly n limbs (m has n limbs, top limb non-zero).
wvec reduce(const wvec &x, const limb *m, size_t n) {
  // The result is always n limbs, zero-padded. A value already below m is only copied, which also
  // keeps divmod's precondition nu >= nv.
  wvec r(n, 0);
  size_t nx = limb_len(x.data(), x.size());
  if (nx < n || (nx == n && compare(x.data(), m, n) < 0))
    std::copy(x.begin(), x.begin() + nx, r.begin());
  else
    divmod(x.data(), nx, m, n, nullptr, r.data());
  return r;
}

// Modulus limbs without zero top limbs; n = 0 for a zero modulus.
struct modulus_limbs {
  wvec v;
  size_t n;
  // n counts only significant limbs, so a modulus whose length word includes zero top words still
  // gives divmod a non-zero top limb.
  explicit modulus_limbs(const bignum_word *m) : v(to_limbs(m)), n(limb_len(v.data(), v.size())) {}
};

}  // namespace

extern "C" {

bignum bignum_from_bytes(const unsigned char *data, int count) {
  if (count <= 0) return alloc_number(0);
  if (!data) return nullptr;
  // Two bytes per word, rounded up: 5 bytes need 3 words.
  size_t words = (size_t(count) + 1) / 2;
  bignum r = alloc_number(words);
  if (!r) return nullptr;
  for (int i = 0; i < count; ++i) {  // byte i from the end is byte i of the value
    // The input is big-endian. For data {01,02,03}, byte 03 lands in the low half of word 1, 02 in
    // its high half, and 01 in the low half of word 2, giving words {0x0203, 0x0001}.
    size_t b = size_t(count - 1 - i);
    r[1 + b / 2] |= bignum_word(data[i]) << (8 * (b % 2));
  }
  // Drops the zero top words left by leading zero bytes.
  bignum_res_inv(r);
  return r;
}

bignum bignum_from_short(unsigned v) {
  bignum r = alloc_number(2);
  if (!r) return nullptr;
  // Two words are allocated but the length is set to 1, so only the low 16 bits of v are kept.
  r[0] = 1;
  r[1] = bignum_word(v);
  return r;
}

bignum bignum_power2(int k) {
  if (k < 0) return nullptr;
  bignum r = alloc_number(size_t(k) / 16 + 1);
  // k/16 + 1 words are allocated, with bit k%16 set in the top word. For k = 17: two words, and
  // word 2 = 2.
  if (r) r[1 + k / 16] = bignum_word(1u << (k % 16));
  return r;
}

bignum bignum_copy(const bignum_word *a) {
  if (!a) return nullptr;
  // Copies the length word together with the value words, so the copy keeps the source's capacity,
  // including zero top words.
  auto *r = static_cast<bignum>(malloc((size_t(a[0]) + 1) * sizeof(bignum_word)));
  if (r) memcpy(r, a, (size_t(a[0]) + 1) * sizeof(bignum_word));
  return r;
}

void bignum_free(bignum a) {
  if (!a) return;
  wipe(a, (size_t(a[0]) + 1) * sizeof(bignum_word));
  free(a);
}

int bignum_bitcount(const bignum_word *a) {
  size_t t = top_word(a);
  if (t == 0) return 0;
  // __builtin_clz counts over 32 bits. For a top word 0x0100, clz is 23, giving 9 bits; with t = 2
  // the result is 16 + 9 = 25.
  return int(16 * (t - 1)) + 32 - __builtin_clz(a[t]);
}

// Counts storage bytes, including zero top words, not significant bytes.
int bignum_bytesize(const bignum_word *a) { return 2 * a[0]; }

int bignum_bytecount(const bignum_word *a) {
  if (a[0] == 0) return 0;
  size_t t = top_word(a);
  if (t == 0) return 1;
  // A zero value with a non-zero length counts as 1 byte. A top word above 0xFF adds two bytes,
  // otherwise one.
  return int(2 * (t - 1)) + (a[t] > 0xFF ? 2 : 1);
}

int bignum_byte(const bignum_word *a, int i) {
  // Out-of-range indices read as 0. Even i selects the low half of word 1 + i/2, and odd i the
  // high half.
  if (i < 0 || i / 2 >= a[0]) return 0;
  return (a[1 + i / 2] >> (8 * (i % 2))) & 0xFF;
}

int bignum_bit(const bignum_word *a, int i) {
  if (i < 0 || i / 16 >= a[0]) return 0;
  return (a[1 + i / 16] >> (i % 16)) & 1;
}

void bignum_setbit(bignum a, int i, int v) {
  // Bits beyond the current length are ignored, so the number never grows here.
  if (i < 0 || i / 16 >= a[0]) return;
  bignum_word bit = bignum_word(1u << (i % 16));
  if (v)
    a[1 + i / 16] |= bit;
  else
    a[1 + i / 16] &= bignum_word(~bit);
}

int bignum_compare(const bignum_word *a, const bignum_word *b) {
  size_t ta = top_word(a), tb = top_word(b);
  if (ta != tb) return ta < tb ? -1 : 1;
  // Only significant words are compared, so differing numbers of zero top words do not change the
  // result.
  for (size_t i = ta; i > 0; --i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

void bignum_decrement(bignum a) {
  if (top_word(a) == 0) return;  // zero has no predecessor: left as it is
  // A zero word wraps to 0xFFFF and the borrow moves on. The first non-zero word stops the loop:
  // {0x0000, 0x0001} becomes {0xFFFF, 0x0000}, and the length is not trimmed.
  for (size_t i = 1; i <= a[0]; ++i)
    if (a[i]-- != 0) break;
}

void bignum_res_inv(bignum a) { vela::bn::trim(a); }

bignum bignum_rshift(const bignum_word *a, int k) {
  if (k < 0) k = 0;
  int bc = bignum_bitcount(a);
  // The result size comes from the bits left. A 40-bit value shifted by 8 keeps 32 bits, which is
  // 2 words.
  size_t len = bc > k ? size_t(bc - k + 15) / 16 : 0;
  if (len == 0) return alloc_number(0);
  wvec x = to_limbs(a);
  size_t ls = size_t(k) / 64, bs = size_t(k) % 64;
  wvec r(x.size() - ls, 0);
  for (size_t i = 0; i < r.size(); ++i) {
    r[i] = x[i + ls] >> bs;
    // When bs is 0 the neighbour limb is skipped, because a shift by 64 would be undefined.
    if (bs && i + ls + 1 < x.size()) r[i] |= x[i + ls + 1] << (64 - bs);
  }
  return make_number(r.data(), r.size(), len);
}

bignum bignum_add_long(const bignum_word *a, uint32_t v) {
  // At least one limb is taken, plus one more for the carry out.
  wvec x = to_limbs(a, 1);
  x.push_back(0);
  u128 s = u128(x[0]) + v;
  x[0] = limb(s);
  for (size_t i = 1; i < x.size() && (s >> 64); ++i) {
    s = u128(x[i]) + 1;
    x[i] = limb(s);
  }
  // The capacity is one word above max(length, 2), which holds a 32-bit v plus the carry.
  return make_sum(x.data(), x.size(), std::max<size_t>(a[0], 2) + 1);
}

bignum bignum_mul(const bignum_word *a, const bignum_word *b) { return bignum_muladd(a, b, nullptr); }

bignum bignum_muladd(const bignum_word *a, const bignum_word *b, const bignum_word *c) {
  // a and b get at least one limb so mul has non-empty operands. A null c gives an empty z, and
  // the addition is skipped.
  wvec x = to_limbs(a, 1), y = to_limbs(b, 1), z = to_limbs(c);
  size_t n = std::max(x.size() + y.size(), z.size()) + 1;
  wvec r(n, 0);
  mul(r.data(), x.data(), x.size(), y.data(), y.size());
  if (!z.empty()) {
    limb carry = add_n(r.data(), r.data(), z.data(), z.size());
    // Ripples add_n's carry through the product's upper limbs.
    for (size_t i = z.size(); carry && i < n; ++i) carry = (++r[i] == 0);
  }
  // a x b + c may need one word more than the longer of the two terms
  size_t cap = std::max(size_t(a[0]) + b[0], c ? size_t(c[0]) : 0) + 1;
  return make_sum(r.data(), n, cap);
}

unsigned bignum_mod_short(const bignum_word *a, unsigned m) {
  m &= 0xFFFF;
  if (m == 0) return 0;
  uint32_t r = 0;
  // Horner's rule from the top word down. Since r < m <= 0xFFFF, (r << 16) | word fits in 32 bits.
  for (size_t i = a[0]; i > 0; --i) r = ((r << 16) | a[i]) % m;
  return r;
}

void bignum_mod(const bignum_word *a, const bignum_word *m, bignum rem, bignum quot) {
  modulus_limbs ml(m);
  size_t words = m[0];
  // rem takes m's word count, including zero top words, so the caller must supply that much room.
  rem[0] = bignum_word(words);
  if (ml.n == 0) {
    std::fill(rem + 1, rem + 1 + words, 0);
    return;
  }
  wvec x = to_limbs(a);
  size_t nx = limb_len(x.data(), x.size());
  wvec r(ml.n, 0), q;
  // When a is smaller than m, it is the remainder. q then stays empty, and zero is added to quot.
  if (nx < ml.n) {
    std::copy(x.begin(), x.begin() + nx, r.begin());
  } else {
    q.assign(nx - ml.n + 1, 0);
    divmod(x.data(), nx, ml.v.data(), ml.n, q.data(), r.data());
  }
  // Unpacks each limb into four 16-bit words, zero-filling the words past r.
  for (size_t i = 0; i < words; ++i) rem[1 + i] = bignum_word(i / 4 < r.size() ? r[i / 4] >> (16 * (i % 4)) : 0);
  if (quot) {
    uint32_t carry = 0;
    // The quotient is added into quot's existing value, with carry, over quot[0] words.
    for (size_t i = 0; i < quot[0]; ++i) {
      uint32_t w = i / 4 < q.size() ? uint32_t(bignum_word(q[i / 4] >> (16 * (i % 4)))) : 0;
      uint32_t s = quot[1 + i] + w + carry;
      quot[1 + i] = bignum_word(s);
      carry = s >> 16;
    }
  }
}

bignum bignum_modmul(const bignum_word *a, const bignum_word *b, const bignum_word *m) {
  modulus_limbs ml(m);
  // A zero modulus gives a zero result sized like m.
  if (ml.n == 0) return make_number(nullptr, 0, m[0]);
  wvec x = to_limbs(a, 1), y = to_limbs(b, 1);
  wvec p(x.size() + y.size());
  mul(p.data(), x.data(), x.size(), y.data(), y.size());
  wvec r = reduce(p, ml.v.data(), ml.n);
  return make_number(r.data(), ml.n, m[0]);
}

bignum bignum_modpow(const bignum_word *base, const bignum_word *exp, const bignum_word *m) {
  modulus_limbs ml(m);
  const size_t n = ml.n;
  if (n == 0) return make_number(nullptr, 0, m[0]);
  wvec b = reduce(to_limbs(base), ml.v.data(), n);
  wvec e = to_limbs(exp);
  wvec r(n, 0);
  // An odd modulus takes the Montgomery path: the base is converted in, raised to the power, and
  // converted back out.
  if (ml.v[0] & 1) {
    Mont mont({ml.v.data(), n});
    wvec bm(n);
    mont.to(bm.data(), b.data());
    mont.pow(r.data(), bm.data(), e.data(), e.size());
    mont.from(r.data(), r.data());
  } else {  // even modulus: square and multiply with long division
    wvec p(2 * n);
    // r starts as 1 mod m, so for m = 1 it is already 0.
    r[0] = 1;
    r = reduce(r, ml.v.data(), n);
    int bits = bignum_bitcount(exp);
    for (int i = bits - 1; i >= 0; --i) {
      mul(p.data(), r.data(), n, r.data(), n);
      divmod(p.data(), 2 * n, ml.v.data(), n, nullptr, r.data());
      // Left to right, each bit squares, and a set bit also multiplies. For exp = 5 (101), r goes
      // 1 → b → b² → b⁴·b.
      if ((e[size_t(i) / 64] >> (i % 64)) & 1) {
        mul(p.data(), r.data(), n, b.data(), n);
        divmod(p.data(), 2 * n, ml.v.data(), n, nullptr, r.data());
      }
    }
  }
  return make_number(r.data(), n, m[0]);
}

bignum bignum_modinv(const bignum_word *a, const bignum_word *m) {
  // Extended Euclid on (m, a), keeping only the cofactor of a and its sign.
  modulus_limbs ml(m);
  // A zero modulus yields a one-word zero, the same as having no inverse.
  if (ml.n == 0) return make_number(nullptr, 0, 1);
  const size_t n = ml.n;
  wvec ra(ml.v.begin(), ml.v.begin() + n);  // a'
  wvec rb = reduce(to_limbs(a), ml.v.data(), n);  // b' (a reduced first: same sequence)
  wvec x0(n + 1, 0), x1(n + 1, 0), q(n + 1), r(n), t(2 * n + 2);
  x1[0] = 1;
  bool positive = true;
  for (;;) {
    size_t nb = limb_len(rb.data(), n);
    if (nb == 0) return make_number(nullptr, 0, 1);  // gcd > 1: no inverse
    // The loop ends when the remainder reaches 1. x1 is then the cofactor of a, up to the sign
    // tracked by parity. For a = 3, m = 7: q = 2, x1 = 2, negative, so the result is 7 − 2 = 5,
    // and 3·5 = 15 ≡ 1 mod 7.
    if (nb == 1 && rb[0] == 1) break;
    size_t na = limb_len(ra.data(), n);
    std::fill(q.begin(), q.end(), 0);
    std::fill(r.begin(), r.end(), 0);
    divmod(ra.data(), na, rb.data(), nb, q.data(), r.data());
    std::copy(rb.begin(), rb.end(), ra.begin());
    std::copy(r.begin(), r.end(), rb.begin());
    // (x0, x1) = (x1, q x1 + x0); the cofactors stay below m
    mul(t.data(), q.data(), n + 1, x1.data(), n + 1);
    add_n(t.data(), t.data(), x0.data(), n + 1);
    std::copy(x1.begin(), x1.end(), x0.begin());
    std::copy(t.begin(), t.begin() + n + 1, x1.begin());
    positive = !positive;
  }
  wvec res(n, 0);
  wvec x = reduce(x1, ml.v.data(), n);
  // A negative cofactor becomes m − x, and a zero cofactor is kept as is.
  if (positive || limb_len(x.data(), n) == 0)
    res = x;
  else
    sub_n(res.data(), ml.v.data(), x.data(), n);
  return make_number(res.data(), n, m[0]);
}

void bignum_printf(const char *fmt, const bignum_word *a, ...) {
  if (fmt) {
    va_list ap;
    va_start(ap, a);
    vprintf(fmt, ap);
    va_end(ap);
  }
  // Four hex digits per word give the field width.
  size_t field = 4 * size_t(a[0]);
  size_t sig = 1;
  for (size_t i = field; i > 1; --i)
    if ((a[1 + (i - 1) / 4] >> (4 * ((i - 1) % 4))) & 0xF) {
      sig = i;
      break;
    }
  // Leading zero digits print as '-', keeping the width fixed: the one-word value 0x00A5 prints
  // "--A5". At least one digit is printed, even for zero.
  for (size_t i = sig; i < field; ++i) putchar('-');
  for (size_t i = sig; i-- > 0;) putchar(vela::hex::kUpper[i / 4 < a[0] ? (a[1 + i / 4] >> (4 * (i % 4))) & 0xF : 0]);
  putchar('\n');
}

}  // extern "C"
