/*
 * Checks AES-128 block decryption against a published vector and against blocks encrypted through
 * OpenSSL's EVP interface. Checks the MD5 routines against a fixed digest of "abc". Checks how
 * vela_path and vela::path place absolute paths under the VELA_ROOT environment variable.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <string>

#include "aes.h"
#include "vela_md5.h"
#include "velapath.h"

namespace {

TEST(Aes, DecryptsKnownVectorAndAgreesWithEvp) {
  // FIPS-197 appendix C.1 (AES-128).
  const unsigned char key[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const unsigned char ct[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
  const unsigned char pt[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  aes_context ctx;
  ASSERT_EQ(aes_dec_key(key, 16, &ctx), 0);
  unsigned char out[16];
  aes_dec_blk(ct, out, &ctx);
  EXPECT_EQ(0, memcmp(out, pt, 16));
  unsigned char inplace[16];
  memcpy(inplace, ct, 16);
  // Input and output as the same buffer must give the same plaintext.
  aes_dec_blk(inplace, inplace, &ctx);
  EXPECT_EQ(0, memcmp(inplace, pt, 16));
  // Random blocks encrypted by EVP come back.
  for (int i = 0; i < 50; ++i) {
    unsigned char block[16], enc[16], dec[16];
    for (auto &b : block) b = static_cast<unsigned char>(rand());
    EVP_CIPHER_CTX *e = EVP_CIPHER_CTX_new();
    int len = 0;
    // ECB with padding turned off makes one 16-byte update write exactly one encrypted block to
    // enc, so no final call is needed.
    EVP_EncryptInit_ex(e, EVP_aes_128_ecb(), nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(e, 0);
    EVP_EncryptUpdate(e, enc, &len, block, 16);
    EVP_CIPHER_CTX_free(e);
    aes_dec_blk(enc, dec, &ctx);
    EXPECT_EQ(0, memcmp(dec, block, 16));
  }
  // A 15-byte key and a null key are refused with -1.
  EXPECT_EQ(aes_dec_key(key, 15, &ctx), -1);
  EXPECT_EQ(aes_dec_key(nullptr, 16, &ctx), -1);
}

TEST(Md5, KnownDigest) {
  MD5_CTX c;
  MD5_Init(&c);
  MD5_Update(&c, "abc", 3);
  unsigned char d[16];
  MD5_Final(d, &c);
  char hex[33];
  for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", d[i]);
  EXPECT_STREQ(hex, "900150983cd24fb0d6963f7d28e17f72");
}

TEST(FixedPaths, ResolvedUnderVelaRoot) {
  char buf[64];
  unsetenv("VELA_ROOT");
  EXPECT_STREQ(vela_path("/etc/ir.conf", buf, sizeof buf), "/etc/ir.conf");
  // An empty VELA_ROOT behaves like an unset one: the path is returned as given.
  setenv("VELA_ROOT", "", 1);
  EXPECT_STREQ(vela_path("/etc/ir.conf", buf, sizeof buf), "/etc/ir.conf");
  setenv("VELA_ROOT", "/tmp/box", 1);
  EXPECT_STREQ(vela_path("/etc/ir.conf", buf, sizeof buf), "/tmp/box/etc/ir.conf");
  EXPECT_EQ(vela::path("/dev/mtd2"), "/tmp/box/dev/mtd2");
  // "/etc/ir.conf" needs 12 characters plus the terminator, so a 10-byte buffer gives null rather
  // than a cut path.
  char small[10];
  EXPECT_EQ(vela_path("/etc/ir.conf", small, sizeof small), nullptr);
  // Leaves VELA_ROOT unset for the tests that follow.
  unsetenv("VELA_ROOT");
}

}  // namespace
