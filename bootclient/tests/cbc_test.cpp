// AES-CBC file decryption with ciphertext stealing: the library function (streaming, file to
// file) and the platform's whole-buffer decrypt_with_cbc, against published vectors and the
// head-end's independent encryptor.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "aesutil.h"
#include "cbc.h"
#include "cts_encrypt.h"
#include "vela_test.hpp"

namespace {

using bytes = std::vector<std::uint8_t>;
using vela::test::entries;
using vela::test::FileSizeLimit;
using vela::test::TempDir;

bytes from_hex(const std::string &h) {
  bytes b;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    b.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

std::string to_hex(const bytes &b) {
  static const char d[] = "0123456789abcdef";  // restated on purpose: an independent check
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

std::string as_string(const bytes &b) { return {b.begin(), b.end()}; }
bytes as_bytes(const std::string &s) { return {s.begin(), s.end()}; }

// Decrypts with the library function through files; nullopt-like empty flag on failure.
struct lib_result {
  int rc;
  bytes plain;
};
lib_result decrypt_file(const TempDir &dir, const bytes &enc, const bytes &key) {
  vela::test::write_file(dir / "in.enc", as_string(enc));
  const int rc = cbcdecode((dir / "in.enc").c_str(), (dir / "out.xml").c_str(), key.data(),
                           static_cast<int>(key.size()));
  return {rc, rc == 0 ? as_bytes(vela::test::read_file(dir / "out.xml")) : bytes{}};
}

lib_result decrypt_buffer(const bytes &enc, const std::string &hex_key) {
  bytes out(enc.size() + 32);
  const long n = decrypt_with_cbc(enc.data(), out.data(), hex_key.c_str(),
                                  static_cast<long>(enc.size()));
  if (n < 0) return {static_cast<int>(n), {}};
  out.resize(static_cast<std::size_t>(n));
  return {0, out};
}

// Published vectors, given as IV followed by the cipher text: the CBC example of NIST SP 800-38A
// (whole blocks) and the ciphertext-stealing examples of RFC 3962 (zero IV), whose form is the
// box's.
struct vector_case {
  const char *what;
  const char *key;
  const char *iv;
  const char *plain;
  const char *cipher;
};
const vector_case vectors[] = {
    {"cbc 4 blocks", "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
     "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
     "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"stealing 17", "636869636b656e207465726979616b69", "00000000000000000000000000000000",
     "4920776f756c64206c696b652074686520", "c6353568f2bf8cb4d8a580362da7ff7f97"},
    {"stealing 31", "636869636b656e207465726979616b69", "00000000000000000000000000000000",
     "4920776f756c64206c696b65207468652047656e6572616c20476175277320",
     "fc00783e0efdb2c1d445d4c8eff7ed2297687268d6ecccc0c07b25e25ecfe5"},
};

TEST(CbcDecode, PublishedVectorsDecryptAndEncrypt) {
  TempDir dir;
  for (const auto &v : vectors) {
    SCOPED_TRACE(v.what);
    const bytes key = from_hex(v.key), iv = from_hex(v.iv), plain = from_hex(v.plain);
    bytes file = iv;
    const bytes cipher = from_hex(v.cipher);
    file.insert(file.end(), cipher.begin(), cipher.end());

    auto lib = decrypt_file(dir, file, key);
    ASSERT_EQ(lib.rc, 0);
    EXPECT_EQ(to_hex(lib.plain), v.plain);
    auto buf = decrypt_buffer(file, v.key);
    ASSERT_EQ(buf.rc, 0);
    EXPECT_EQ(to_hex(buf.plain), v.plain);

    vela::sim::aes128_key k;
    vela::sim::aes_iv i;
    std::copy(key.begin(), key.end(), k.begin());
    std::copy(iv.begin(), iv.end(), i.begin());
    EXPECT_EQ(to_hex(vela::sim::cts_encrypt(k, plain, i)), to_hex(file));
  }
}

// Encrypted sizes around every boundary of the format, a large file, and random sizes: both
// decryptors give back exactly what the encryptor was given.
TEST(CbcDecode, RoundTripsEverySize) {
  std::mt19937 rng(20240605);
  std::vector<std::size_t> sizes = {16, 17, 31, 32, 33, 40, 47, 48, 49, 64, 1000, 3 * 1024 * 1024 + 7};
  for (int i = 0; i < 60; ++i) sizes.push_back(16 + rng() % 3000);
  for (std::size_t b = 0; b < 4; ++b)  // around the library's 64 KiB pieces
    sizes.push_back(65536 + 16 + b * 8);

  TempDir dir;
  for (std::size_t size : sizes) {
    SCOPED_TRACE("encrypted size " + std::to_string(size));
    vela::sim::aes128_key key;
    for (auto &b : key) b = static_cast<std::uint8_t>(rng());
    bytes plain(size - 16);
    for (auto &b : plain) b = static_cast<std::uint8_t>(rng());
    const bytes enc = vela::sim::cts_encrypt(key, plain, vela::sim::random_iv());
    ASSERT_EQ(enc.size(), size);

    const bytes k(key.begin(), key.end());
    auto lib = decrypt_file(dir, enc, k);
    ASSERT_EQ(lib.rc, 0);
    EXPECT_TRUE(lib.plain == plain);
    auto buf = decrypt_buffer(enc, to_hex(k));
    ASSERT_EQ(buf.rc, 0);
    EXPECT_TRUE(buf.plain == plain);
  }
}

TEST(CbcDecode, RandomIvMakesEachEncryptionDifferent) {
  vela::sim::aes128_key key{};
  const bytes plain(40, 'x');
  EXPECT_NE(vela::sim::cts_encrypt(key, plain, vela::sim::random_iv()),
            vela::sim::cts_encrypt(key, plain, vela::sim::random_iv()));
}

TEST(CbcDecode, LibraryFailures) {
  TempDir dir;
  const bytes key(16, 7);
  for (std::size_t short_size : {0u, 1u, 10u, 15u}) {
    SCOPED_TRACE(short_size);
    EXPECT_EQ(decrypt_file(dir, bytes(short_size, 1), key).rc, -1);
  }
  // A 16-byte file holds an empty plain text.
  auto empty = decrypt_file(dir, bytes(16, 1), key);
  EXPECT_EQ(empty.rc, 0);
  EXPECT_TRUE(empty.plain.empty());

  vela::test::write_file(dir / "ok.enc", std::string(48, 'e'));
  EXPECT_EQ(cbcdecode((dir / "missing.enc").c_str(), (dir / "o").c_str(), key.data(), 16), -1);
  EXPECT_FALSE(vela::test::exists(dir / "o"));
  EXPECT_EQ(cbcdecode((dir / "ok.enc").c_str(), (dir / "no/such/dir").c_str(), key.data(), 16), -1);
  EXPECT_EQ(cbcdecode((dir / "ok.enc").c_str(), (dir / "o").c_str(), key.data(), 15), -1);
  // An existing longer output is truncated to the plain text.
  vela::test::write_file(dir / "o", std::string(500, 'z'));
  EXPECT_EQ(cbcdecode((dir / "ok.enc").c_str(), (dir / "o").c_str(), key.data(), 16), 0);
  EXPECT_EQ(vela::test::read_file(dir / "o").size(), 32u);
}

TEST(CbcDecode, FailuresLeaveThePreviousOutput) {
  // The plain text appears under its name only when whole: a failed decryption, whether it
  // fails before writing or in the middle of it, leaves the previous file and nothing else.
  TempDir dir;
  const bytes key(16, 7);
  const std::string previous = "<configurations>previous</configurations>\n";
  vela::test::write_file(dir / "short.enc", std::string(10, 'e'));
  vela::test::write_file(dir / "big.enc", std::string(64 * 1024, 'e'));
  vela::test::write_file(dir / "config.xml", previous);
  EXPECT_EQ(cbcdecode((dir / "short.enc").c_str(), (dir / "config.xml").c_str(), key.data(), 16), -1);
  EXPECT_EQ(vela::test::read_file(dir / "config.xml"), previous);
  {
    FileSizeLimit limit(4096);
    EXPECT_EQ(cbcdecode((dir / "big.enc").c_str(), (dir / "config.xml").c_str(), key.data(), 16), -1);
  }
  EXPECT_EQ(vela::test::read_file(dir / "config.xml"), previous);
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"big.enc", "config.xml", "short.enc"}));
  // A whole decryption replaces it.
  EXPECT_EQ(cbcdecode((dir / "big.enc").c_str(), (dir / "config.xml").c_str(), key.data(), 16), 0);
  EXPECT_EQ(vela::test::read_file(dir / "config.xml").size(), 64u * 1024 - 16);
}

TEST(CbcDecode, BufferFailures) {
  const bytes enc(48, 1);
  const std::string good(32, 'a');
  EXPECT_EQ(decrypt_buffer(enc, good).rc, 0);
  EXPECT_EQ(decrypt_buffer(enc, std::string(48, 'B')).rc, 0);  // AES-192 key
  for (const std::string &bad : {std::string(31, 'a'), std::string(33, 'a'),
                                std::string(30, 'a') + "zz", std::string("")}) {
    SCOPED_TRACE(bad);
    EXPECT_LT(decrypt_buffer(enc, bad).rc, 0);
  }
  EXPECT_LT(decrypt_buffer(bytes(15, 0), good).rc, 0);
}

}  // namespace
