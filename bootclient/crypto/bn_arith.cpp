// 64-bit limb arithmetic: schoolbook multiplication, Knuth's long division and Montgomery
// multiplication with a sliding-window exponentiation. Kernels for the common key sizes are
// instantiated with a fixed limb count so that the compiler unrolls their inner loops.
#include "bn_arith.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vela::bn {

void wipe(void *p, size_t n) {
  // explicit_bzero is not removed by the optimiser even though the memory is freed next. A null
  // pointer or zero size does nothing.
  if (p && n) explicit_bzero(p, n);
}

wvec to_limbs(const bignum_word *a, size_t min_limbs) {
  size_t words = a ? a[0] : 0;
  // Four 16-bit words per limb, rounded up, then padded to min_limbs: 5 words give 2 limbs. A null
  // a gives min_limbs zero limbs.
  wvec r(std::max((words + 3) / 4, min_limbs), 0);
  for (size_t i = 0; i < words; ++i) r[i / 4] |= limb(a[i + 1]) << (16 * (i % 4));
  return r;
}

size_t limb_len(const limb *a, size_t n) {
  while (n > 0 && a[n - 1] == 0) --n;
  return n;
}

bignum alloc_number(size_t cap) {
  // calloc zeroes the value words, and the length word is set to the full capacity.
  auto *r = static_cast<bignum>(calloc(cap + 1, sizeof(bignum_word)));
  if (r) r[0] = static_cast<bignum_word>(cap);
  return r;
}

void trim(bignum a) {
  while (a[0] > 1 && a[a[0]] == 0) --a[0];
}

bignum make_number(const limb *a, size_t n, size_t cap) {
  // A capacity of 0 is raised to 1, so zero still has one value word.
  if (cap == 0) cap = 1;
  bignum r = alloc_number(cap);
  if (!r) return nullptr;
  // Copies only as many 16-bit pieces as fit in cap, so limb bits beyond cap words are not copied.
  for (size_t i = 0; i < cap && i / 4 < n; ++i) r[i + 1] = static_cast<bignum_word>(a[i / 4] >> (16 * (i % 4)));
  trim(r);
  return r;
}

int compare(const limb *a, const limb *b, size_t n) {
  for (size_t i = n; i-- > 0;)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

limb sub_n(limb *r, const limb *a, const limb *b, size_t n) {
  limb borrow = 0;
  for (size_t i = 0; i < n; ++i) {
    limb d = a[i] - b[i];
    limb b1 = a[i] < b[i];
    r[i] = d - borrow;
    // The borrow comes from this limb's subtraction or from taking the incoming borrow. Each limb
    // is read before it is written, so r may alias a or b.
    borrow = b1 | (d < borrow);
  }
  return borrow;
}

limb add_n(limb *r, const limb *a, const limb *b, size_t n) {
  limb carry = 0;
  for (size_t i = 0; i < n; ++i) {
    u128 s = u128(a[i]) + b[i] + carry;
    r[i] = limb(s);
    carry = limb(s >> 64);
  }
  return carry;
}

void mul(limb *r, const limb *a, size_t na, const limb *b, size_t nb) {
  // r is zeroed first. Row i then writes its final carry straight into r[i+na], a slot that no
  // earlier row reached.
  std::fill(r, r + na + nb, 0);
  for (size_t i = 0; i < nb; ++i) {
    limb carry = 0;
    for (size_t j = 0; j < na; ++j) {
      u128 p = u128(a[j]) * b[i] + r[i + j] + carry;
      r[i + j] = limb(p);
      carry = limb(p >> 64);
    }
    r[i + na] = carry;
  }
}

void divmod(const limb *u, size_t nu, const limb *v, size_t nv, limb *q, limb *r) {
  // A single-limb divisor needs no normalisation: 128-by-64-bit steps run from the top limb down.
  if (nv == 1) {
    u128 rem = 0;
    for (size_t i = nu; i-- > 0;) {
      u128 cur = (rem << 64) | u[i];
      if (q) q[i] = limb(cur / v[0]);
      rem = cur % v[0];
    }
    r[0] = limb(rem);
    return;
  }
  // Shifts the divisor until its top bit is set, which keeps each quotient estimate close to the
  // true digit. When s is 0, the neighbour shifts are skipped to avoid a shift by 64.
  int s = __builtin_clzll(v[nv - 1]);
  wvec vn(nv), un(nu + 1);
  for (size_t i = nv - 1; i > 0; --i) vn[i] = (v[i] << s) | (s ? v[i - 1] >> (64 - s) : 0);
  vn[0] = v[0] << s;
  // un gets one extra top limb for the bits shifted out of u.
  un[nu] = s ? u[nu - 1] >> (64 - s) : 0;
  for (size_t i = nu - 1; i > 0; --i) un[i] = (u[i] << s) | (s ? u[i - 1] >> (64 - s) : 0);
  un[0] = u[0] << s;
  const limb d1 = vn[nv - 1], d2 = vn[nv - 2];
  for (size_t j = nu - nv + 1; j-- > 0;) {
    u128 num = (u128(un[j + nv]) << 64) | un[j + nv - 1];
    u128 qhat = num / d1, rhat = num % d1;
    // Refines qhat using the second divisor limb. Once rhat overflows 64 bits, the test can no
    // longer hold, so the loop stops.
    while ((qhat >> 64) || u128(limb(qhat)) * d2 > ((rhat << 64) | un[j + nv - 2])) {
      --qhat;
      rhat += d1;
      if (rhat >> 64) break;
    }
    // un[j..j+nv] -= qhat x vn
    limb mulcarry = 0, borrow = 0;
    for (size_t i = 0; i < nv; ++i) {
      u128 p = u128(limb(qhat)) * vn[i] + mulcarry;
      mulcarry = limb(p >> 64);
      limb lo = limb(p);
      limb d = un[i + j] - lo;
      limb b1 = un[i + j] < lo;
      un[i + j] = d - borrow;
      borrow = b1 | (d < borrow);
    }
    limb top = un[j + nv];
    limb d = top - mulcarry;
    limb b1 = top < mulcarry;
    un[j + nv] = d - borrow;
    borrow = b1 | (d < borrow);
    if (borrow) {  // qhat was one too large: add the divisor back
      --qhat;
      un[j + nv] += add_n(&un[j], &un[j], vn.data(), nv);
    }
    if (q) q[j] = limb(qhat);
  }
  // Undoes the normalisation shift to give the true remainder.
  for (size_t i = 0; i < nv; ++i) r[i] = (un[i] >> s) | (s ? un[i + 1] << (64 - s) : 0);
}

// ---- Montgomery kernels. N = 0 means the limb count is taken from `nrt` at run time.

namespace {

// t[0..n) += a[0..n) x b; returns the carry limb. The inner step of every kernel below.
inline limb mul_add_row(limb *t, const limb *a, size_t n, limb b) {
  limb carry = 0;
#if defined(__x86_64__)
  // mulq, then t[j] and the carry added in that order: only the last add and its carry
  // depend on the previous limb, which keeps the chain short.
  for (size_t j = 0; j < n; ++j) {
    limb lo, hi;
    __asm__("mulq %[b]\n\t"
            "addq %[tj], %%rax\n\t"
            "adcq $0, %%rdx\n\t"
            "addq %[c], %%rax\n\t"
            "adcq $0, %%rdx"
            : "=a"(lo), "=&d"(hi)
            : "0"(a[j]), [b] "r"(b), [tj] "rm"(t[j]), [c] "r"(carry)
            : "cc");
    t[j] = lo;
    carry = hi;
  }
#else
  for (size_t j = 0; j < n; ++j) {
    u128 p = u128(a[j]) * b + t[j] + carry;
    t[j] = limb(p);
    carry = limb(p >> 64);
  }
#endif
  return carry;
}

// Montgomery reduction of t[0..2n) (with t[2n] scratch) into r[0..n).
template <size_t N>
inline void redc(limb *r, limb *t, const limb *m, limb n0, size_t nrt) {
  const size_t n = N ? N : nrt;
  limb extra = 0;
  for (size_t i = 0; i < n; ++i) {
    // n0 = −m⁻¹ mod 2⁶⁴, so adding t[i]·n0·m clears limb i. After n rows the low half is zero, and
    // the high half is t·R⁻¹. extra keeps the carry past limb 2n.
    limb carry = mul_add_row(t + i, m, n, t[i] * n0);
    u128 s = u128(t[i + n]) + carry + extra;
    t[i + n] = limb(s);
    extra = limb(s >> 64);
  }
  limb *hi = t + n;
  // The reduced value is below 2m, so one conditional subtraction brings it below m.
  if (extra || compare(hi, m, n) >= 0)
    sub_n(r, hi, m, n);
  else
    std::copy(hi, hi + n, r);
}

template <size_t N>
void mont_mul(limb *r, const limb *a, const limb *b, const limb *m, limb n0, size_t nrt, limb *t) {
  const size_t n = N ? N : nrt;
  for (size_t i = 0; i < n; ++i) t[i] = 0;
  // Row i's carry goes into t[i+n], a limb that earlier rows did not touch.
  for (size_t i = 0; i < n; ++i) t[i + n] = mul_add_row(t + i, a, n, b[i]);
  redc<N>(r, t, m, n0, n);
}

template <size_t N>
void mont_sqr(limb *r, const limb *a, const limb *m, limb n0, size_t nrt, limb *t) {
  const size_t n = N ? N : nrt;
  for (size_t i = 0; i < 2 * n; ++i) t[i] = 0;
  // Each cross product is formed once, then doubled, then the squares are added. This takes about
  // half the limb multiplications of mont_mul.
  for (size_t i = 0; i + 1 < n; ++i)  // cross products a[i] a[j], i < j
    t[i + n] = mul_add_row(t + 2 * i + 1, a + i + 1, n - i - 1, a[i]);
  limb top = 0;  // double them
  for (size_t i = 0; i < 2 * n; ++i) {
    limb nt = t[i] >> 63;
    t[i] = (t[i] << 1) | top;
    top = nt;
  }
  limb carry = 0;  // add the squares a[i]^2
  for (size_t i = 0; i < n; ++i) {
    u128 sq = u128(a[i]) * a[i];
    u128 s = u128(t[2 * i]) + limb(sq) + carry;
    t[2 * i] = limb(s);
    s = u128(t[2 * i + 1]) + limb(sq >> 64) + limb(s >> 64);
    t[2 * i + 1] = limb(s);
    carry = limb(s >> 64);
  }
  redc<N>(r, t, m, n0, n);
}

using mul_fn = void (*)(limb *, const limb *, const limb *, const limb *, limb, size_t, limb *);
using sqr_fn = void (*)(limb *, const limb *, const limb *, limb, size_t, limb *);

template <size_t N>
constexpr std::pair<mul_fn, sqr_fn> kernels() {
  return {&mont_mul<N>, &mont_sqr<N>};
}

// Fixed kernels cover 4 to 32 limbs (256 to 2048 bits). Other sizes use the run-time count.
std::pair<mul_fn, sqr_fn> pick(size_t n) {
  switch (n) {
    case 4: return kernels<4>();
    case 8: return kernels<8>();
    case 12: return kernels<12>();
    case 16: return kernels<16>();
    case 24: return kernels<24>();
    case 32: return kernels<32>();
    default: return kernels<0>();
  }
}

}  // namespace

Mont::Mont(std::span<const limb> modulus) : n_(modulus.size()), m_(modulus.begin(), modulus.end()) {
  // n0 = -m^-1 mod 2^64 by Newton iteration
  limb inv = m_[0];
  // m₀ is odd, so inv = m₀ is already correct to 3 bits, and each Newton step doubles that: 3·2⁶ =
  // 192 ≥ 64.
  for (int i = 0; i < 6; ++i) inv *= 2 - m_[0] * inv;
  n0_ = limb(0) - inv;
  auto [mf, sf] = pick(n_);
  mul_ = mf;
  sqr_ = sf;
  t_.assign(2 * n_ + 1, 0);
  // R^2 mod m and R mod m, with R = 2^(64 n)
  wvec big(2 * n_ + 1, 0);
  // big = 2^(128n) = R², so r2_ = R² mod m. Then to() gives x·R²·R⁻¹ = xR.
  big[2 * n_] = 1;
  r2_.assign(n_, 0);
  divmod(big.data(), big.size(), m_.data(), n_, nullptr, r2_.data());
  one_.assign(n_, 0);
  wvec unit(n_, 0);
  unit[0] = 1;
  // one_ is R mod m, which is 1 in Montgomery form.
  to(one_.data(), unit.data());
}

void Mont::to(limb *r, const limb *x) { mul_(r, x, r2_.data(), m_.data(), n0_, n_, t_.data()); }

void Mont::from(limb *r, const limb *x) {
  std::copy(x, x + n_, t_.begin());
  std::fill(t_.begin() + n_, t_.end(), 0);
  redc<0>(r, t_.data(), m_.data(), n0_, n_);  // a reduction of x alone gives x R^-1
}

void Mont::mul(limb *r, const limb *a, const limb *b) { mul_(r, a, b, m_.data(), n0_, n_, t_.data()); }
void Mont::sqr(limb *r, const limb *a) { sqr_(r, a, m_.data(), n0_, n_, t_.data()); }

void Mont::pow(limb *r, const limb *base, const limb *exp, size_t ne) {
  // A zero exponent yields 1 in Montgomery form.
  ne = limb_len(exp, ne);
  if (ne == 0) {
    std::copy(one_.begin(), one_.end(), r);
    return;
  }
  size_t bits = 64 * ne - __builtin_clzll(exp[ne - 1]);
  auto bit = [&](size_t i) { return int(exp[i / 64] >> (i % 64)) & 1; };
  // The window widens with exponent length. A 1024-bit exponent gets w = 6 and a table of 32 odd
  // powers.
  int w = bits > 671 ? 6 : bits > 239 ? 5 : bits > 79 ? 4 : bits > 23 ? 3 : 1;
  size_t entries = size_t(1) << (w - 1);
  // table[i] = base^(2i+1)
  wvec table(entries * n_), sq(n_), acc(n_);
  std::copy(base, base + n_, table.begin());
  if (entries > 1) {
    sqr(sq.data(), base);
    for (size_t i = 1; i < entries; ++i) mul(&table[i * n_], &table[(i - 1) * n_], sq.data());
  }
  bool started = false;
  for (size_t i = bits; i-- > 0;) {
    if (!bit(i)) {
      if (started) sqr(acc.data(), acc.data());
      continue;
    }
    // The window spans at most w bits ending at bit i. lo then rises to a set bit, so the window
    // value is odd, to match the odd-power table.
    size_t lo = i + 1 >= size_t(w) ? i + 1 - w : 0;
    while (!bit(lo)) ++lo;
    unsigned value = 0;
    for (size_t j = i + 1; j-- > lo;) value = (value << 1) | bit(j);
    // Bits 101 give value 5 and entry 2, which is base⁵.
    const limb *entry = &table[(value >> 1) * n_];
    if (!started) {
      std::copy(entry, entry + n_, acc.begin());
      started = true;
    } else {
      // Squares once per window bit (i − lo + 1 times), then multiplies in the table entry.
      for (size_t j = lo; j <= i; ++j) sqr(acc.data(), acc.data());
      mul(acc.data(), acc.data(), entry);
    }
    // The loop's decrement then moves to the bit below the window.
    i = lo;
  }
  std::copy(acc.begin(), acc.end(), r);
}

}  // namespace vela::bn
