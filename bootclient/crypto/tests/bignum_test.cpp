// Big numbers against Python's integers, the documented examples, the random pool, SHA-1 and
// prime generation.
#include "bignum.h"
#include "rsa.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>

#include "oracle.hpp"

using crypto_test::hex;
using crypto_test::Num;
using crypto_test::python;
using crypto_test::random_number;

// ---- Watch on the library's temporaries: every block handed out by operator new while
// `tracking` is on must come back all zeros.
namespace {
bool tracking = false;
int dirty_blocks = 0, watched_blocks = 0;
std::array<std::pair<void *, size_t>, 4096> live{};

void *track_new(size_t n) {
  void *p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  if (tracking)
    for (auto &e : live)
      if (!e.first) {
        e = {p, n};
        break;
      }
  return p;
}
void track_delete(void *p) {
  if (!p) return;
  if (tracking)
    for (auto &e : live)
      if (e.first == p) {
        ++watched_blocks;
        auto *b = static_cast<unsigned char *>(p);
        for (size_t i = 0; i < e.second; ++i)
          if (b[i]) {
            ++dirty_blocks;
            break;
          }
        e = {};
        break;
      }
  std::free(p);
}
}  // namespace

void *operator new(size_t n) { return track_new(n); }
void *operator new[](size_t n) { return track_new(n); }
void operator delete(void *p) noexcept { track_delete(p); }
void operator delete[](void *p) noexcept { track_delete(p); }
void operator delete(void *p, size_t) noexcept { track_delete(p); }
void operator delete[](void *p, size_t) noexcept { track_delete(p); }

namespace {

Num words(std::initializer_list<bignum_word> w) {  // length word first
  Num n(static_cast<bignum>(calloc(w.size(), sizeof(bignum_word))));
  std::copy(w.begin(), w.end(), n.p);
  return n;
}

// Word counts from 1 to 256 (4096 bits), weighted towards the small sizes where the carry
// and normalisation corners are.
size_t random_size(std::mt19937_64 &rng, size_t max = 256) {
  switch (rng() % 3) {
    case 0: return 1 + rng() % std::min<size_t>(4, max);
    case 1: return 1 + rng() % std::min<size_t>(64, max);
    default: return 1 + rng() % max;
  }
}

// An operand of a random shape: normal, with zero top words, zero of length 0 or 1.
Num operand(std::mt19937_64 &rng, size_t max = 256) {
  size_t n = random_size(rng, max);
  switch (rng() % 10) {
    case 0: return random_number(rng, n + 1 + rng() % 3, n);  // zero top words
    case 1: return words({0});
    case 2: return random_number(rng, 1 + rng() % 3, 0);  // zero with a length
    default: return random_number(rng, n, n);
  }
}

// A non-zero divisor, top bit of its top word set or clear, sometimes with zero top words.
Num divisor(std::mt19937_64 &rng, size_t max = 256) {
  size_t n = random_size(rng, max);
  Num d = random_number(rng, n + (rng() % 6 == 0 ? 1 : 0), n);
  if (rng() % 2)
    d.p[n] |= 0x8000;
  else
    d.p[n] = bignum_word((d.p[n] & 0x7FFF) | 1);
  return d;
}

size_t top_index(const bignum_word *a) {
  size_t n = a[0];
  while (n > 0 && a[n] == 0) --n;
  return n;
}

bool normalised(const bignum_word *a) { return a[0] >= 1 && (a[0] == 1 || a[a[0]] != 0); }

struct Case {
  std::string request;
  Num result, extra;
  size_t expect_len;  // documented length word; SIZE_MAX where normalised is what counts
};

void check(std::vector<Case> &cases, bool additive_length) {
  std::vector<std::string> req;
  for (auto &c : cases) req.push_back(c.request);
  auto ans = python(req);
  int bad = 0;
  for (size_t i = 0; i < cases.size() && bad < 5; ++i) {
    auto &c = cases[i];
    std::string got = hex(c.result.p);
    if (c.extra.p) got += " " + hex(c.extra.p);
    bool ok = got == ans[i];
    if (additive_length)  // length = index of the highest non-zero word, 0 for zero
      ok = ok && c.result.p[0] == top_index(c.result.p);
    else if (c.expect_len != SIZE_MAX)
      ok = ok && c.result.p[0] == c.expect_len;
    else
      ok = ok && normalised(c.result.p);
    if (!ok) {
      ++bad;
      ADD_FAILURE() << c.request << "\n got " << got << " (length " << c.result.p[0] << ")\nwant " << ans[i];
    }
  }
}

std::string req(const char *op, std::initializer_list<std::string> args) {
  std::string s = op;
  for (auto &a : args) s += " " + a;
  return s;
}

}  // namespace

TEST(BignumOracle, MulAndMulAdd) {
  std::mt19937_64 rng(1);
  std::vector<Case> cases;
  for (int i = 0; i < 3000; ++i) {
    Num a = operand(rng), b = operand(rng);
    if (i % 2) {
      cases.push_back({req("mul", {hex(a), hex(b)}), Num(bignum_mul(a, b)), {}, 0});
    } else {
      // c longer, shorter or equal to a x b, and absent
      Num c = i % 6 == 0 ? random_number(rng, a.p[0] + b.p[0], a.p[0] + b.p[0]) : operand(rng);
      bool null_c = i % 10 == 4;
      cases.push_back({req("muladd", {hex(a), hex(b), null_c ? "0" : hex(c)}),
                       Num(bignum_muladd(a, b, null_c ? nullptr : c.p)), {}, 0});
    }
  }
  check(cases, true);
}

TEST(BignumOracle, AddLongAndShift) {
  std::mt19937_64 rng(2);
  std::vector<Case> cases;
  for (int i = 0; i < 2000; ++i) {
    Num a = operand(rng);
    uint32_t v = i % 5 == 0 ? 0xFFFFFFFFu : i % 7 == 0 ? 0 : uint32_t(rng());
    if (i % 9 == 0) std::fill(a.p + 1, a.p + 1 + a.p[0], 0xFFFF);  // carry through every word
    char vh[16];
    snprintf(vh, sizeof vh, "%x", v);
    cases.push_back({req("add", {hex(a), vh}), Num(bignum_add_long(a, v)), {}, 0});
  }
  check(cases, true);

  std::vector<Case> shifts;
  for (int i = 0; i < 2000; ++i) {
    Num a = operand(rng);
    int bc = bignum_bitcount(a);
    int k = int(rng() % (bc + 40));
    size_t len = bc > k ? size_t(bc - k + 15) / 16 : 0;
    shifts.push_back({req("rshift", {hex(a), std::to_string(k)}), Num(bignum_rshift(a, k)), {}, len});
  }
  // rshift's k is decimal in the request: the oracle reads every field as hex, so send hex
  for (auto &c : shifts) {
    auto sp = c.request.rfind(' ');
    char kh[16];
    snprintf(kh, sizeof kh, "%x", std::stoi(c.request.substr(sp + 1)));
    c.request = c.request.substr(0, sp + 1) + kh;
  }
  check(shifts, false);
}

TEST(BignumOracle, ModAndModShort) {
  std::mt19937_64 rng(3);
  std::vector<Case> cases;
  std::vector<std::string> shorts;
  std::vector<unsigned> short_got;
  for (int i = 0; i < 3000; ++i) {
    Num a = operand(rng), m = divisor(rng);
    if (i % 4 == 0) {  // dividend just around the divisor
      a = random_number(rng, m.p[0], m.p[0]);
      std::copy(m.p + 1, m.p + 1 + m.p[0], a.p + 1);
      if (i % 8 == 0) bignum_decrement(a);
    }
    Num rem(static_cast<bignum>(calloc(m.p[0] + 1u, sizeof(bignum_word))));
    size_t ql = std::max<size_t>(a.p[0], 1);
    Num quot(static_cast<bignum>(calloc(ql + 1, sizeof(bignum_word))));
    quot.p[0] = bignum_word(ql);
    bignum_mod(a, m, rem, quot);
    ASSERT_EQ(rem.p[0], m.p[0]);  // rem keeps the divisor's length, unnormalised
    cases.push_back({req("mod", {hex(a), hex(m)}), std::move(rem), std::move(quot), m.p[0]});
    unsigned sm = unsigned(1 + rng() % 0xFFFF);
    if (i % 3 == 0) sm |= 0x8000;
    shorts.push_back(req("modshort", {hex(a), [&] {
                                         char b[8];
                                         snprintf(b, sizeof b, "%x", sm);
                                         return std::string(b);
                                       }()}));
    short_got.push_back(bignum_mod_short(a, sm));
  }
  std::vector<std::string> r;
  for (auto &c : cases) r.push_back(c.request);
  auto ans = python(r);
  for (size_t i = 0; i < cases.size(); ++i)
    ASSERT_EQ(hex(cases[i].result.p) + " " + hex(cases[i].extra.p), ans[i]) << cases[i].request;
  auto sans = python(shorts);
  for (size_t i = 0; i < shorts.size(); ++i) {
    char b[8];
    snprintf(b, sizeof b, "%x", short_got[i]);
    ASSERT_EQ(b, sans[i]) << shorts[i];
  }
}

TEST(BignumOracle, ModMul) {
  std::mt19937_64 rng(4);
  std::vector<Case> cases;
  for (int i = 0; i < 2000; ++i) {
    Num m = divisor(rng), a = operand(rng), b = operand(rng);
    Num r(bignum_modmul(a, b, m));
    ASSERT_LE(r.p[0], std::max<bignum_word>(m.p[0], 1));
    cases.push_back({req("modmul", {hex(a), hex(b), hex(m)}), std::move(r), {}, SIZE_MAX});
  }
  check(cases, false);
}

TEST(BignumOracle, ModPow) {
  std::mt19937_64 rng(5);
  std::vector<Case> cases;
  for (int i = 0; i < 2000; ++i) {
    // odd and even moduli; the box's sizes with full-length exponents now and then
    Num m = divisor(rng, i % 50 == 0 ? 256 : 128);
    if (i % 3) m.p[1] |= 1;
    if (i % 100 == 1) m = random_number(rng, size_t(32) << (i / 100 % 3), size_t(32) << (i / 100 % 3));
    size_t mw = top_index(m.p);
    Num base = random_number(rng, std::max<size_t>(1, mw), 1 + rng() % std::max<size_t>(1, mw));
    Num e = i % 10 == 0   ? words({0})
            : i % 10 == 1 ? words({1, 1})
            : i % 10 == 2 ? words({1, 0})
            : i % 100 == 1 ? random_number(rng, mw, mw)
                           : random_number(rng, 1 + rng() % 8, 1 + rng() % 8);
    if (i % 10 == 3) base = random_number(rng, 1, 0);  // zero base
    Num r(bignum_modpow(base, e, m));
    cases.push_back({req("modpow", {hex(base), hex(e), hex(m)}), std::move(r), {}, SIZE_MAX});
  }
  check(cases, false);
  for (auto &c : cases) ASSERT_LE(top_index(c.result.p), 256u);
}

TEST(BignumOracle, ModInv) {
  std::mt19937_64 rng(6);
  std::vector<Case> cases;
  std::vector<std::string> gcd_check;
  for (int i = 0; i < 2000 && cases.size() < 1500; ++i) {
    Num m = divisor(rng, 128);
    if (i % 2) m.p[1] |= 1;
    Num a = random_number(rng, 1 + rng() % m.p[0], 1 + rng() % m.p[0]);
    Num r(bignum_modinv(a, m));
    // only coprime pairs have an answer: a non-coprime pair must give 0, which is never an
    // inverse (r * a mod m == 1 fails), so compare r * a mod m with 1 instead of asking
    Num check_prod(bignum_modmul(r, a, m));
    if (hex(check_prod) == "1" || hex(m) == "1") {
      cases.push_back({req("modinv", {hex(a), hex(m)}), std::move(r), {}, SIZE_MAX});
    } else {
      EXPECT_EQ(hex(r), "0") << "no inverse exists, yet got one for " << hex(a) << " mod " << hex(m);
      gcd_check.push_back("gcd " + hex(a) + " " + hex(m));
    }
  }
  ASSERT_GT(cases.size(), 500u);
  check(cases, false);
  for (auto &a : python(gcd_check)) EXPECT_NE(a, "1") << "a coprime pair was refused";
}

TEST(Bignum, DocumentedExamples) {
  const unsigned char b1[] = {0x01, 0x00}, b2[] = {0x00, 0x00, 0x00, 0x01};
  Num x(bignum_from_bytes(b1, 2)), y(bignum_from_bytes(b2, 4));
  EXPECT_EQ(x.p[0], 1);
  EXPECT_EQ(x.p[1], 256);
  EXPECT_EQ(y.p[0], 1);
  EXPECT_EQ(y.p[1], 1);

  Num w100 = words({1, 0x0100}), wff = words({1, 0x00FF});
  EXPECT_EQ(bignum_bytecount(w100), 2);
  EXPECT_EQ(bignum_bytecount(wff), 1);
  EXPECT_EQ(bignum_bytesize(w100), 2);
  EXPECT_EQ(bignum_bytesize(wff), 2);
  EXPECT_EQ(bignum_bytecount(Zero), 0);
  Num z1 = words({1, 0});
  EXPECT_EQ(bignum_bytecount(z1), 1);

  Num three(bignum_from_short(3)), seven(bignum_from_short(7));
  EXPECT_EQ(hex(Num(bignum_modinv(three, seven)).p), "5");
  Num four(bignum_from_short(4)), thirteen(bignum_from_short(13)), m497(bignum_from_short(497));
  Num r(bignum_modpow(four, thirteen, m497));
  EXPECT_EQ(r.p[0], 1);
  EXPECT_EQ(r.p[1], 445);

  testing::internal::CaptureStdout();
  Num v1 = words({1, 0x1A}), v2 = words({2, 0x1A, 0});
  bignum_printf(nullptr, v1);
  bignum_printf("k=%d ", v2, 7);
  bignum_printf(nullptr, Zero);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "--1A\nk=7 ------1A\n0\n");
}

TEST(Bignum, ConstructorsAndInPlaceChanges) {
  Num s(bignum_from_short(0xBEEF));
  EXPECT_EQ(s.p[0], 1);
  EXPECT_EQ(s.p[2], 0);  // storage for two value words, the second zero
  Num p(bignum_power2(33));
  EXPECT_EQ(p.p[0], 3);
  EXPECT_EQ(hex(p.p), "200000000");
  Num c(bignum_copy(p));
  EXPECT_EQ(memcmp(c.p, p.p, 8), 0);

  Num a = words({3, 0, 0, 1});  // 2^32
  bignum_decrement(a);           // borrow through two zero words
  EXPECT_EQ(hex(a.p), "ffffffff");
  bignum_res_inv(a);
  EXPECT_EQ(a.p[0], 2);
  Num z = words({3, 0, 0, 0});
  bignum_res_inv(z);
  EXPECT_EQ(z.p[0], 1);
  bignum_decrement(z);  // zero has no predecessor
  EXPECT_EQ(z.p[1], 0);

  bignum_setbit(a, 31, 0);
  bignum_setbit(a, 0, 0);
  bignum_setbit(a, 32, 1);  // beyond length x 16: ignored
  EXPECT_EQ(hex(a.p), "7ffffffe");
  EXPECT_EQ(bignum_bit(a, 1), 1);
  EXPECT_EQ(bignum_bit(a, 31), 0);
  EXPECT_EQ(bignum_bit(a, 500), 0);
  EXPECT_EQ(bignum_byte(a, 3), 0x7F);
  EXPECT_EQ(bignum_byte(a, 4), 0);
  EXPECT_EQ(bignum_bitcount(a), 31);
  EXPECT_EQ(bignum_bitcount(z), 0);

  Num b = words({4, 0xFFFE, 0x7FFF, 0, 0});  // same value, longer
  EXPECT_EQ(bignum_compare(a, b), 0);
  EXPECT_EQ(bignum_compare(a, One), 1);
  EXPECT_EQ(bignum_compare(Zero, z), 0);
  EXPECT_EQ(bignum_compare(One, a), -1);
}

TEST(Bignum, OutsideTheContractGivesDefinedValues) {
  Num a(bignum_from_short(1234)), zero = words({2, 0, 0}), six(bignum_from_short(6)), four(bignum_from_short(4));
  EXPECT_EQ(bignum_mod_short(a, 0), 0u);
  Num rem = words({2, 7, 7}), quot = words({2, 5, 0});
  bignum_mod(a, zero, rem, quot);
  EXPECT_EQ(hex(rem.p), "0");
  EXPECT_EQ(hex(quot.p), "5");  // left alone
  EXPECT_EQ(hex(Num(bignum_modmul(a, a, zero)).p), "0");
  EXPECT_EQ(hex(Num(bignum_modpow(a, a, zero)).p), "0");
  EXPECT_EQ(hex(Num(bignum_modinv(four, six)).p), "0");  // gcd 2
  EXPECT_EQ(hex(Num(bignum_modinv(a, zero)).p), "0");
  Num big = words({3, 1, 2, 3});  // base longer than the modulus is reduced first
  EXPECT_EQ(hex(Num(bignum_modpow(big, One, six)).p), "3");
}

TEST(Bignum, TemporariesAreWipedBeforeRelease) {
  std::mt19937_64 rng(7);
  Num m = random_number(rng, 64, 64), e = random_number(rng, 64, 64), b = random_number(rng, 64, 64);
  Num me = random_number(rng, 32, 32), big = random_number(rng, 130, 130);
  m.p[1] |= 1;
  me.p[1] &= 0xFFFE;
  Num rem(static_cast<bignum>(calloc(65, 2))), quot(static_cast<bignum>(calloc(131, 2)));
  quot.p[0] = 130;
  dirty_blocks = watched_blocks = 0;
  tracking = true;
  bignum r1 = bignum_modpow(b, e, m);
  bignum r2 = bignum_modpow(b, e, me);  // even modulus: the long-division path
  bignum r3 = bignum_modmul(b, e, m);
  bignum_mod(big, m, rem, quot);
  tracking = false;
  bignum_free(r1);
  bignum_free(r2);
  bignum_free(r3);
  EXPECT_GT(watched_blocks, 10);
  EXPECT_EQ(dirty_blocks, 0);
}

TEST(Sha, CompressionMatchesPublishedVectors) {
  // One and two block messages; the block words are read in host order, so the standard
  // big-endian words are laid out in host order before the call.
  struct Vec {
    std::string msg;
    std::array<uint32_t, 5> digest;
  } vecs[] = {
      {"abc", {0xa9993e36, 0x4706816a, 0xba3e2571, 0x7850c26c, 0x9cd0d89d}},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       {0x84983e44, 0x1c3bd26e, 0xbaae4aa1, 0xf95129e5, 0xe54670f1}},
  };
  for (auto &v : vecs) {
    std::vector<unsigned char> m(v.msg.begin(), v.msg.end());
    uint64_t bits = 8 * m.size();
    m.push_back(0x80);
    while (m.size() % 64 != 56) m.push_back(0);
    for (int i = 7; i >= 0; --i) m.push_back(static_cast<unsigned char>(bits >> (8 * i)));
    uint32_t st[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    for (size_t off = 0; off < m.size(); off += 64) {
      unsigned char block[64];
      for (int w = 0; w < 16; ++w) {
        uint32_t word = uint32_t(m[off + 4 * w]) << 24 | uint32_t(m[off + 4 * w + 1]) << 16 |
                        uint32_t(m[off + 4 * w + 2]) << 8 | m[off + 4 * w + 3];
        memcpy(block + 4 * w, &word, 4);
      }
      sha_transform(st, block);
    }
    for (int i = 0; i < 5; ++i) EXPECT_EQ(st[i], v.digest[size_t(i)]) << v.msg << " word " << i;
  }
}

TEST(Random, PoolHandsOutUnbiasedBytesAcrossStirs) {
  ASSERT_EQ(random_init(), 0);
  std::array<int, 256> seen{};
  std::vector<unsigned char> first(1200);
  for (auto &b : first) b = static_cast<unsigned char>(random_byte());
  for (int i = 0; i < 60000; ++i) ++seen[size_t(random_byte())];  // many stirs
  for (int c : seen) {
    EXPECT_GT(c, 120);  // expected 234 each
    EXPECT_LT(c, 360);
  }
  // a fresh start gives different bytes
  ASSERT_EQ(random_init(), 0);
  std::vector<unsigned char> again(1200);
  for (auto &b : again) b = static_cast<unsigned char>(random_byte());
  EXPECT_NE(first, again);
}

// The pool in a fresh process (each case runs in a new one: the pool is per process), with the
// kernel's sources taken away as the case says: getrandom refused by a seccomp filter, and/or
// "/dev/urandom" out of reach because no descriptor is left (limit 3). Without any source the
// pool must refuse to hand out bytes (and key generation fail) instead of handing out zeros or
// reading past its end; with one source left it works, even without random_init.
namespace {

void refuse_getrandom() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
    _exit(3);
}

// Exit status 0 when the pool behaves as expected for the sources left, else a code per fault.
int pool_without(bool getrandom_refused, bool no_descriptors, bool sources_left) {
  if (getrandom_refused) refuse_getrandom();
  if (no_descriptors) {
    rlimit lim{3, 3};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return 4;
  }
  // No random_init: the first bytes must already be kernel randomness, never the zeroed pool.
  int zeros = 0, failures = 0;
  for (int i = 0; i < 2500; ++i) {  // past the pool's end, over stirs
    int b = random_byte();
    if (b < 0) ++failures;
    else if (b == 0) ++zeros;
    if (b > 255) return 5;
  }
  unsigned char mask[65];
  rsa_keypair kp{};
  if (sources_left) {
    if (failures != 0 || zeros > 40) return 6;  // about 10 expected
    if (rsa_generate_private_xor(mask, 512) != 0) return 7;
    return 0;
  }
  if (failures != 2500) return 8;
  if (random_init() != -1) return 9;
  bignum p = primegen(64, 65519, 1);
  if (p) return 10;
  if (rsa_generate_key(&kp, 512) != -1 || kp.n) return 11;
  if (rsa_generate_private_xor(mask, 512) != -1) return 12;
  for (unsigned char c : mask)
    if (c) return 13;
  return 0;
}

}  // namespace

TEST(RandomDeathTest, PoolGivesKernelRandomnessOrFailsClearly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char *name;
    bool getrandom_refused, no_descriptors, sources_left;
  } cases[] = {
      {"both sources", false, false, true},
      {"getrandom refused: /dev/urandom", true, false, true},
      {"no descriptor left: getrandom", false, true, true},
      {"no source at all", true, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(_exit(pool_without(c.getrandom_refused, c.no_descriptors, c.sources_left)),
                testing::ExitedWithCode(0), "");
  }
}

TEST(Primegen, ProbablePrimesOfExactSizeOffTheResidue) {
  ASSERT_EQ(random_init(), 0);
  struct P {
    int bits;
    unsigned modulus, residue;
  } params[] = {{17, 65519, 1}, {64, 3, 2}, {100, 4, 3}, {256, 65519, 1}, {256, 65519, 1},
                {512, 65519, 1}, {700, 10, 3}, {1024, 65519, 1}};
  std::vector<std::string> reqs;
  for (auto &p : params) {
    Num n(primegen(p.bits, p.modulus, p.residue));
    ASSERT_TRUE(n.p);
    EXPECT_EQ(bignum_bitcount(n), p.bits);
    EXPECT_EQ(n.p[0], (p.bits + 15) / 16);
    EXPECT_EQ(bignum_bit(n, 0), 1);
    EXPECT_NE(bignum_mod_short(n, p.modulus), p.residue % p.modulus) << p.bits << " bits";
    reqs.push_back("prime " + hex(n));
  }
  for (auto &a : python(reqs)) EXPECT_EQ(a, "1");
  // residues that cannot be avoided or sizes with no room for the sieve
  EXPECT_EQ(primegen(16, 65519, 1), nullptr);
  EXPECT_EQ(primegen(64, 1, 0), nullptr);
  EXPECT_EQ(primegen(64, 2, 1), nullptr);
}
