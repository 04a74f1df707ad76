// Independent answers from Python's integers for the big-number and RSA tests.
#pragma once

#include "bignum.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace crypto_test {

// Runs oracle.py on the request lines and returns its answer lines (one per request).
std::vector<std::string> python(const std::vector<std::string> &requests);

// Value of a number as lower-case hex without leading zeros ("0" for zero).
std::string hex(const bignum_word *a);
std::string hex(const unsigned char *p, size_t n);  // bytes as hex, two digits each

// Owner of a number returned by the library.
struct Num {
  bignum p = nullptr;
  Num() = default;
  explicit Num(bignum v) : p(v) {}
  Num(Num &&o) noexcept : p(o.p) { o.p = nullptr; }
  Num &operator=(Num &&o) noexcept {
    std::swap(p, o.p);
    return *this;
  }
  ~Num() { bignum_free(p); }
  operator bignum() const { return p; }
};

// A number with `length` value words; `used` low words random (top one forced non-zero
// when `top_set`), the rest zero (so length > used gives an unnormalised number).
Num random_number(std::mt19937_64 &rng, size_t length, size_t used, bool top_set = true);

}  // namespace crypto_test
