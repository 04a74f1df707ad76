// Public-key arithmetic against OpenSSL's BN (and GMP's mpz where installed), measured in the
// same run: modular exponentiation with 1024- and 2048-bit modulus and exponent (the box's
// private-key decryption, no CRT), 512-bit prime generation, and one RSA block decryption.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>

#include <cstdio>
#include <random>
#include <vector>

#include "bignum.h"
#include "ratio_reporter.hpp"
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

void vela_modpow(benchmark::State &st) {
  Operands o(int(st.range(0)));
  bignum b = bignum_from_bytes(o.base.data(), int(o.base.size()));
  bignum e = bignum_from_bytes(o.exp.data(), int(o.exp.size()));
  bignum m = bignum_from_bytes(o.mod.data(), int(o.mod.size()));
  for (auto _ : st) {
    bignum r = bignum_modpow(b, e, m);
    benchmark::DoNotOptimize(r);
    bignum_free(r);
  }
  bignum_free(b);
  bignum_free(e);
  bignum_free(m);
}

void openssl_modexp(benchmark::State &st) {
  Operands o(int(st.range(0)));
  BN_CTX *ctx = BN_CTX_new();
  BIGNUM *b = BN_bin2bn(o.base.data(), int(o.base.size()), nullptr);
  BIGNUM *e = BN_bin2bn(o.exp.data(), int(o.exp.size()), nullptr);
  BIGNUM *m = BN_bin2bn(o.mod.data(), int(o.mod.size()), nullptr);
  BIGNUM *r = BN_new();
  for (auto _ : st) benchmark::DoNotOptimize(BN_mod_exp(r, b, e, m, ctx));
  BN_free(r);
  BN_free(b);
  BN_free(e);
  BN_free(m);
  BN_CTX_free(ctx);
}

#ifdef VELA_HAVE_GMP
void gmp_powm(benchmark::State &st) {
  Operands o(int(st.range(0)));
  mpz_t b, e, m, r;
  mpz_inits(b, e, m, r, nullptr);
  mpz_import(b, o.base.size(), 1, 1, 1, 0, o.base.data());
  mpz_import(e, o.exp.size(), 1, 1, 1, 0, o.exp.data());
  mpz_import(m, o.mod.size(), 1, 1, 1, 0, o.mod.data());
  for (auto _ : st) mpz_powm(r, b, e, m);
  mpz_clears(b, e, m, r, nullptr);
}
#endif

void vela_primegen(benchmark::State &st) {
  random_init();
  for (auto _ : st) {
    bignum p = primegen(512, 65519, 1);
    benchmark::DoNotOptimize(p);
    bignum_free(p);
  }
}

void openssl_prime(benchmark::State &st) {
  BIGNUM *p = BN_new();
  for (auto _ : st) benchmark::DoNotOptimize(BN_generate_prime_ex(p, 512, 0, nullptr, nullptr, nullptr));
  BN_free(p);
}

void vela_rsa_decrypt(benchmark::State &st) {
  random_init();
  rsa_keypair kp{};
  rsa_key priv{}, pub{};
  rsa_generate_key(&kp, 1024);
  rsa_generate_private_key(&kp, &priv);
  rsa_generate_public_key(&kp, &pub);
  unsigned char cipher[128] = "0123456789abcdef";
  rsa_public_encrypt(&pub, cipher, sizeof cipher, 16);
  unsigned char buf[128];
  for (auto _ : st) {
    std::copy(cipher, cipher + 128, buf);
    benchmark::DoNotOptimize(rsa_private_decrypt(&priv, buf, 128));
  }
  rsa_free_private_key(&priv);
  rsa_free_public_key(&pub);
  rsa_free_keypair(&kp);
}

}  // namespace

BENCHMARK(vela_modpow)->Arg(1024)->Arg(2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(openssl_modexp)->Arg(1024)->Arg(2048)->Unit(benchmark::kMicrosecond);
#ifdef VELA_HAVE_GMP
BENCHMARK(gmp_powm)->Arg(1024)->Arg(2048)->Unit(benchmark::kMicrosecond);
#endif
// Prime search time varies with luck: many iterations for a stable mean.
BENCHMARK(vela_primegen)->MinTime(3)->Unit(benchmark::kMillisecond);
BENCHMARK(openssl_prime)->MinTime(3)->Unit(benchmark::kMillisecond);
BENCHMARK(vela_rsa_decrypt)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  vela::bench::RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  auto ratio = [&](const char *what, const char *ours, const char *ref, const char *target) {
    double a = rep.time(ours), b = rep.time(ref);
    if (a > 0 && b > 0) printf("%-44s ratio %.2f (target %s)\n", what, a / b, target);
  };
  ratio("bignum_modpow 1024 / BN_mod_exp", "vela_modpow/1024", "openssl_modexp/1024", "<= 2");
  ratio("bignum_modpow 2048 / BN_mod_exp", "vela_modpow/2048", "openssl_modexp/2048", "<= 2");
#ifdef VELA_HAVE_GMP
  ratio("bignum_modpow 1024 / mpz_powm", "vela_modpow/1024", "gmp_powm/1024", "report");
  ratio("bignum_modpow 2048 / mpz_powm", "vela_modpow/2048", "gmp_powm/2048", "report");
#endif
  ratio("primegen(512) / BN_generate_prime_ex(512)", "vela_primegen", "openssl_prime", "<= 3");
  ratio("rsa_private_decrypt 1024 / BN_mod_exp 1024", "vela_rsa_decrypt", "openssl_modexp/1024", "report");
  benchmark::Shutdown();
  return 0;
}
