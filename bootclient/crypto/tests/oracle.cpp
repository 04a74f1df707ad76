/*
 * Helpers that let the tests check the library against Python. Request lines go to oracle.py and
 * come back as one answer line each. Numbers are written as hex for those requests or filled with
 * random words.
 */
#include "oracle.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "vela_test.hpp"

namespace crypto_test {

std::vector<std::string> python(const std::vector<std::string> &requests) {
  std::string input;
  for (const auto &r : requests) input += r + "\n";
  auto script = vela::test::source_dir() + "/bootclient/crypto/tests/oracle.py";
  auto res = vela::test::run({"/usr/bin/env", "python3", script}, input, std::chrono::seconds(300));
  EXPECT_EQ(res.status, 0) << res.err;
  std::vector<std::string> lines;
  std::istringstream in(res.out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  EXPECT_EQ(lines.size(), requests.size());
  // Padding or cutting to the request count lets callers index answers by request even when the
  // script printed too few lines.
  lines.resize(requests.size());
  return lines;
}

std::string hex(const bignum_word *a) {
  static const char d[] = "0123456789abcdef";  // restated on purpose: an independent check
  std::string s;
  // Words run from a[a[0]] down to a[1], most significant first, each written as four hex digits,
  // so only a word's low 16 bits appear.
  for (size_t i = a[0]; i > 0; --i)
    for (int k = 3; k >= 0; --k) s += d[(a[i] >> (4 * k)) & 0xF];
  size_t nz = s.find_first_not_of('0');
  return nz == std::string::npos ? "0" : s.substr(nz);
}

std::string hex(const unsigned char *p, size_t n) {
  static const char d[] = "0123456789abcdef";  // restated on purpose: an independent check
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 0xF];
  }
  return s;
}

Num random_number(std::mt19937_64 &rng, size_t length, size_t used, bool top_set) {
  Num n(static_cast<bignum>(calloc(length + 1, sizeof(bignum_word))));
  n.p[0] = bignum_word(length);
  for (size_t i = 1; i <= used && i <= length; ++i) n.p[i] = bignum_word(rng());
  // A zero top word is raised to 1 so the number really uses `used` words. Words past `used` stay
  // zero from calloc.
  if (top_set && used > 0 && used <= length && n.p[used] == 0) n.p[used] = 1;
  return n;
}

}  // namespace crypto_test
