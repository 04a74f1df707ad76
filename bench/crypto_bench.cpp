// Public-key arithmetic against OpenSSL's BN (and GMP's mpz where installed), measured in the
// same run: modular exponentiation with 1024- and 2048-bit modulus and exponent (the box's
// private-key decryption, no CRT), 512-bit prime generation, and one RSA block decryption; in
// paired rounds (bench/paired.hpp).
//   crypto_bench [--rounds N]
#include <openssl/bn.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <random>
#include <vector>

#include "bignum.h"
#include "paired.hpp"
#include "rsa.h"

#ifdef VELA_HAVE_GMP
#include <gmp.h>
#endif

namespace {

// Random operands of `bits` bits (modulus odd with its top bit set), as big-endian bytes.
struct Operands {
  std::vector<unsigned char> base, exp, mod;
  explicit Operands(int bits) {
    std::mt19937_64 rng(static_cast<uint64_t>(bits));
    auto fill = [&](std::vector<unsigned char> &v) {
      v.resize(size_t(bits) / 8);
      for (auto &b : v) b = static_cast<unsigned char>(rng());
      v[0] |= 0x80;
    };
    fill(base);
    fill(exp);
    fill(mod);
    mod.back() |= 1;
    base[0] &= 0x7F;  // below the modulus
  }
};

// A bignum that frees itself.
struct Big {
  bignum v;
  explicit Big(const std::vector<unsigned char> &bytes) : v(bignum_from_bytes(bytes.data(), int(bytes.size()))) {}
  ~Big() { bignum_free(v); }
  Big(const Big &) = delete;
  Big &operator=(const Big &) = delete;
};

struct OsslBig {
  BIGNUM *v;
  explicit OsslBig(const std::vector<unsigned char> &bytes) : v(BN_bin2bn(bytes.data(), int(bytes.size()), nullptr)) {}
  ~OsslBig() { BN_free(v); }
  OsslBig(const OsslBig &) = delete;
  OsslBig &operator=(const OsslBig &) = delete;
};

volatile unsigned long g_sink;

}  // namespace

int main(int argc, char **argv) {
  using vela::bench::paired;
  using vela::bench::report;
  const int rounds = vela::bench::rounds_arg(argc, argv, 21);
  random_init();
  BN_CTX *ctx = BN_CTX_new();
  BIGNUM *r = BN_new();

  for (int bits : {1024, 2048}) {
    Operands o(bits);
    Big b(o.base), e(o.exp), m(o.mod);
    OsslBig ob(o.base), oe(o.exp), om(o.mod);
    auto ours = [&] {
      bignum x = bignum_modpow(b.v, e.v, m.v);
      g_sink = g_sink + reinterpret_cast<uintptr_t>(x);
      bignum_free(x);
    };
    auto openssl = [&] { g_sink = g_sink + unsigned(BN_mod_exp(r, ob.v, oe.v, om.v, ctx)); };
    const std::string what = "bignum_modpow " + std::to_string(bits) + " / BN_mod_exp";
    report(what.c_str(), paired(ours, openssl, rounds), "<= 2");
#ifdef VELA_HAVE_GMP
    mpz_t gb, ge, gm, gr;
    mpz_inits(gb, ge, gm, gr, nullptr);
    mpz_import(gb, o.base.size(), 1, 1, 1, 0, o.base.data());
    mpz_import(ge, o.exp.size(), 1, 1, 1, 0, o.exp.data());
    mpz_import(gm, o.mod.size(), 1, 1, 1, 0, o.mod.data());
    auto gmp = [&] { mpz_powm(gr, gb, ge, gm); };
    const std::string vs_gmp = "bignum_modpow " + std::to_string(bits) + " / mpz_powm";
    report(vs_gmp.c_str(), paired(ours, gmp, rounds), "report");
    mpz_clears(gb, ge, gm, gr, nullptr);
#endif
  }

  // Prime search time varies with luck: longer turns, so each holds many searches.
  auto primes = [] {
    bignum p = primegen(512, 65519, 1);
    g_sink = g_sink + reinterpret_cast<uintptr_t>(p);
    bignum_free(p);
  };
  auto openssl_primes = [&] { g_sink = g_sink + unsigned(BN_generate_prime_ex(r, 512, 0, nullptr, nullptr, nullptr)); };
  report("primegen(512) / BN_generate_prime_ex(512)", paired(primes, openssl_primes, rounds, 0.3), "<= 3");

  // One RSA block decryption (1024-bit key, no CRT) against one 1024-bit BN_mod_exp.
  rsa_keypair kp{};
  rsa_key priv{}, pub{};
  rsa_generate_key(&kp, 1024);
  rsa_generate_private_key(&kp, &priv);
  rsa_generate_public_key(&kp, &pub);
  unsigned char cipher[128] = "0123456789abcdef";
  rsa_public_encrypt(&pub, cipher, sizeof cipher, 16);
  unsigned char buf[128];
  auto decrypt = [&] {
    std::copy(cipher, cipher + 128, buf);
    g_sink = g_sink + unsigned(rsa_private_decrypt(&priv, buf, 128));
  };
  Operands o(1024);
  OsslBig ob(o.base), oe(o.exp), om(o.mod);
  auto openssl = [&] { g_sink = g_sink + unsigned(BN_mod_exp(r, ob.v, oe.v, om.v, ctx)); };
  report("rsa_private_decrypt 1024 / BN_mod_exp 1024", paired(decrypt, openssl, rounds), "report");
  rsa_free_private_key(&priv);
  rsa_free_public_key(&pub);
  rsa_free_keypair(&kp);
  BN_free(r);
  BN_CTX_free(ctx);
  return 0;
}
