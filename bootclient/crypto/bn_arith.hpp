// Internal arithmetic behind the exported big numbers: 64-bit limbs, least significant first.
// Every temporary lives in a wvec, whose storage is wiped before it goes back to the heap,
// since these values are key material.
#pragma once

#include "bignum.h"
#include "uint128.hpp"

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

namespace vela::bn {

using limb = uint64_t;
// Double-width products and sums: the compiler's own type where it has one, else the same
// arithmetic in software (32-bit MIPS).
#ifdef __SIZEOF_INT128__
using u128 = unsigned __int128;
#else
using u128 = uint128;
#endif

void wipe(void *p, size_t n);

template <class T>
struct wipe_alloc {
  using value_type = T;
  wipe_alloc() = default;
  template <class U>
  wipe_alloc(const wipe_alloc<U> &) {}
  T *allocate(size_t n) { return static_cast<T *>(::operator new(n * sizeof(T))); }
  void deallocate(T *p, size_t n) {
    wipe(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const wipe_alloc<U> &) const { return true; }
};

using wvec = std::vector<limb, wipe_alloc<limb>>;

// Limbs of a number's value words (at least `min_limbs`, zero-padded).
wvec to_limbs(const bignum_word *a, size_t min_limbs = 0);
// Number of limbs without zero top limbs.
size_t limb_len(const limb *a, size_t n);
// New number of `cap` value words (at least 1) holding limbs a[0..n), normalised; null when
// memory runs out. Limbs beyond `cap` words must be zero.
// Drops leading zero words, keeping at least one (the length word of zero is 1).
void trim(bignum a);
bignum make_number(const limb *a, size_t n, size_t cap);
// New zeroed number of `cap` value words, length word = cap.
bignum alloc_number(size_t cap);

int compare(const limb *a, const limb *b, size_t n);
limb sub_n(limb *r, const limb *a, const limb *b, size_t n);  // returns borrow
limb add_n(limb *r, const limb *a, const limb *b, size_t n);  // returns carry
// r[0..na+nb) = a x b; r must not overlap a or b.
void mul(limb *r, const limb *a, size_t na, const limb *b, size_t nb);
// q[0..nu-nv+1) = u / v (q may be null), r[0..nv) = u mod v; v[nv-1] != 0, nu >= nv.
void divmod(const limb *u, size_t nu, const limb *v, size_t nv, limb *q, limb *r);

// Montgomery arithmetic modulo an odd number of n limbs (top limb non-zero).
class Mont {
 public:
  explicit Mont(std::span<const limb> modulus);
  size_t size() const { return n_; }
  const limb *modulus() const { return m_.data(); }
  // Converts x (< modulus, n limbs) into and out of Montgomery form.
  void to(limb *r, const limb *x);
  void from(limb *r, const limb *x);
  void mul(limb *r, const limb *a, const limb *b);
  void sqr(limb *r, const limb *a);
  // r = base^exp in Montgomery form, base given in Montgomery form; exp of ne limbs.
  void pow(limb *r, const limb *base, const limb *exp, size_t ne);
  const limb *one() const { return one_.data(); }  // 1 in Montgomery form

 private:
  size_t n_;
  limb n0_;
  wvec m_, r2_, one_, t_;
  void (*mul_)(limb *, const limb *, const limb *, const limb *, limb, size_t, limb *);
  void (*sqr_)(limb *, const limb *, const limb *, limb, size_t, limb *);
};

}  // namespace vela::bn
