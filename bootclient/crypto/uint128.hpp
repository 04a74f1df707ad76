// An unsigned 128-bit integer for targets whose compiler has no `unsigned __int128` (32-bit MIPS):
// the operations the limb arithmetic uses, with the same results, wrapping modulo 2^128. Products
// are formed from 32-bit halves, quotients by shift and subtract.
#pragma once

#include <cstdint>

namespace vela::bn {

class uint128 {
 public:
  constexpr uint128() = default;
  constexpr uint128(uint64_t v) : lo_(v) {}  // NOLINT: converts like the built-in type
  constexpr uint128(uint64_t hi, uint64_t lo) : lo_(lo), hi_(hi) {}

  constexpr explicit operator uint64_t() const { return lo_; }
  constexpr explicit operator uint32_t() const { return static_cast<uint32_t>(lo_); }
  constexpr explicit operator bool() const { return (lo_ | hi_) != 0; }
  constexpr uint64_t low() const { return lo_; }
  constexpr uint64_t high() const { return hi_; }

  friend constexpr uint128 operator+(uint128 a, uint128 b) {
    const uint64_t lo = a.lo_ + b.lo_;
    return {a.hi_ + b.hi_ + (lo < a.lo_), lo};
  }
  friend constexpr uint128 operator-(uint128 a, uint128 b) {
    return {a.hi_ - b.hi_ - (a.lo_ < b.lo_), a.lo_ - b.lo_};
  }
  friend constexpr uint128 operator*(uint128 a, uint128 b) {
    uint128 p = mul64(a.lo_, b.lo_);
    p.hi_ += a.lo_ * b.hi_ + a.hi_ * b.lo_;
    return p;
  }
  friend constexpr uint128 operator<<(uint128 a, int s) {
    if (s == 0) return a;
    if (s >= 64) return {a.lo_ << (s - 64), 0};
    return {(a.hi_ << s) | (a.lo_ >> (64 - s)), a.lo_ << s};
  }
  friend constexpr uint128 operator>>(uint128 a, int s) {
    if (s == 0) return a;
    if (s >= 64) return {0, a.hi_ >> (s - 64)};
    return {a.hi_ >> s, (a.lo_ >> s) | (a.hi_ << (64 - s))};
  }
  friend constexpr uint128 operator|(uint128 a, uint128 b) { return {a.hi_ | b.hi_, a.lo_ | b.lo_}; }
  friend constexpr uint128 operator&(uint128 a, uint128 b) { return {a.hi_ & b.hi_, a.lo_ & b.lo_}; }
  friend constexpr uint128 operator/(uint128 a, uint128 b) {
    uint128 q, r;
    divide(a, b, q, r);
    return q;
  }
  friend constexpr uint128 operator%(uint128 a, uint128 b) {
    uint128 q, r;
    divide(a, b, q, r);
    return r;
  }

  friend constexpr bool operator==(uint128 a, uint128 b) { return a.hi_ == b.hi_ && a.lo_ == b.lo_; }
  friend constexpr bool operator<(uint128 a, uint128 b) {
    return a.hi_ != b.hi_ ? a.hi_ < b.hi_ : a.lo_ < b.lo_;
  }
  friend constexpr bool operator>(uint128 a, uint128 b) { return b < a; }
  friend constexpr bool operator<=(uint128 a, uint128 b) { return !(b < a); }
  friend constexpr bool operator>=(uint128 a, uint128 b) { return !(a < b); }

  constexpr uint128 &operator+=(uint128 b) { return *this = *this + b; }
  constexpr uint128 &operator-=(uint128 b) { return *this = *this - b; }
  constexpr uint128 &operator*=(uint128 b) { return *this = *this * b; }
  constexpr uint128 &operator<<=(int s) { return *this = *this << s; }
  constexpr uint128 &operator>>=(int s) { return *this = *this >> s; }
  constexpr uint128 &operator|=(uint128 b) { return *this = *this | b; }
  constexpr uint128 &operator++() { return *this += 1; }
  constexpr uint128 &operator--() { return *this -= 1; }

  // The whole product of two 64-bit values, from four 32 x 32 -> 64 products.
  static constexpr uint128 mul64(uint64_t a, uint64_t b) {
    const uint64_t a0 = a & 0xffffffffu, a1 = a >> 32, b0 = b & 0xffffffffu, b1 = b >> 32;
    const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const uint64_t mid = (p00 >> 32) + (p01 & 0xffffffffu) + (p10 & 0xffffffffu);
    return {p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32), (mid << 32) | (p00 & 0xffffffffu)};
  }

 private:
  // Division by zero traps as the built-in type's does.
  static constexpr void divide(uint128 a, uint128 b, uint128 &q, uint128 &r) {
    if (!b) __builtin_trap();
    q = r = uint128();
    if (a.hi_ == 0 && b.hi_ == 0) {
      q = a.lo_ / b.lo_;
      r = a.lo_ % b.lo_;
      return;
    }
    if (b > a) {
      r = a;
      return;
    }
    // Shift and subtract, from the dividend's highest set bit down.
    const int top = a.hi_ ? 127 - __builtin_clzll(a.hi_) : 63 - __builtin_clzll(a.lo_);
    for (int i = top; i >= 0; --i) {
      const bool over = r.hi_ >> 63;  // the shifted remainder passes 2^128: surely >= b
      r = r << 1 | ((a >> i).lo_ & 1);
      if (over || r >= b) {
        r -= b;
        q |= uint128(1) << i;
      }
    }
  }

  uint64_t lo_ = 0, hi_ = 0;
};

}  // namespace vela::bn
