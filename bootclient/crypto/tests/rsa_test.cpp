// RSA keys, key strings and the block format, checked against Python's independent
// implementation of the format.
#include "rsa.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <random>

#include "manual_clock.hpp"
#include "oracle.hpp"

using crypto_test::hex;
using crypto_test::python;


namespace {

// A generated key pair with its private and public halves, released at the end.
struct Keys {
  rsa_keypair kp{};
  rsa_key priv{}, pub{};
  explicit Keys(int bits) {
    EXPECT_EQ(rsa_generate_key(&kp, bits), 0);
    EXPECT_EQ(rsa_generate_private_key(&kp, &priv), 0);
    EXPECT_EQ(rsa_generate_public_key(&kp, &pub), 0);
  }
  ~Keys() {
    rsa_free_private_key(&priv);
    rsa_free_public_key(&pub);
    rsa_free_keypair(&kp);
  }
};

// Keys are slow to make in a debug build: one of each size for the whole program.
Keys &keys(int bits) {
  // Each size is made once, on first use, after random_init. Any size other than 512 or 1024
  // shares the 2048 slot. The pointers are never released, so the keys last until the program
  // ends.
  static Keys *k512 = nullptr, *k1024 = nullptr, *k2048 = nullptr;
  Keys *&k = bits == 512 ? k512 : bits == 1024 ? k1024 : k2048;
  if (!k) {
    random_init();
    k = new Keys(bits);
  }
  return *k;
}

std::vector<unsigned char> payload(std::mt19937 &rng, size_t n, size_t leading_zeros = 0) {
  std::vector<unsigned char> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = i < leading_zeros ? 0 : static_cast<unsigned char>(rng());
  return p;
}

}  // namespace

TEST(RsaKeys, GeneratedKeysInvertAndSurviveTheirKeyStrings) {
  std::vector<std::string> reqs;
  for (int bits : {512, 1024, 2048}) {
    Keys &k = keys(bits);
    int nb = bignum_bitcount(k.kp.n);
    // A generated modulus may have its top bit clear, so one bit short of the requested size
    // passes, but its byte size must still be bits / 8.
    EXPECT_TRUE(nb == bits || nb == bits - 1) << nb;
    EXPECT_EQ(bignum_bytesize(k.kp.n), bits / 8);
    EXPECT_EQ(hex(k.kp.e), "ffef");
    // For each key, the oracle's answer to this line must be 1. All answers are checked together
    // after the loop.
    reqs.push_back("inverse-pair " + hex(k.kp.n) + " " + hex(k.kp.e) + " " + hex(k.kp.d));

    unsigned char mask[65];
    // The mask is asked for with 512 bits, and the call must write a zero into the 65th byte,
    // after the 64 mask bytes.
    rsa_generate_private_xor(mask, 512);
    EXPECT_EQ(mask[64], 0);
    // Room for 9 characters, two hex digits for each of up to 512 bytes, and one more.
    std::vector<char> text(9 + 4 * 256 + 1);
    ASSERT_EQ(rsa_private_key_to_string(&k.priv, text.data(), mask, 64), 0);
    rsa_key back{};
    ASSERT_EQ(rsa_string_to_private_key(&back, text.data(), mask, 64), 0);
    EXPECT_EQ(bignum_compare(back.n, k.kp.n), 0);
    EXPECT_EQ(bignum_compare(back.exp, k.kp.d), 0);
    // Beyond equal value, the word count n[0] must match, so the round trip keeps the modulus's
    // length.
    EXPECT_EQ(back.n[0], k.kp.n[0]);
    rsa_free_private_key(&back);
    // Freeing must clear the pointer, which lets `back` be reused for the public string.
    EXPECT_EQ(back.n, nullptr);

    ASSERT_EQ(rsa_public_key_to_string(&k.pub, text.data()), 0);
    ASSERT_EQ(rsa_string_to_public_key(&back, text.data()), 0);
    EXPECT_EQ(bignum_compare(back.exp, k.kp.e), 0);
    rsa_free_public_key(&back);
  }
  for (auto &a : python(reqs)) EXPECT_EQ(a, "1");
  rsa_keypair none{};
  // A 768-bit request is refused with -1, as is a null key pair.
  EXPECT_EQ(rsa_generate_key(&none, 768), -1);
  EXPECT_EQ(rsa_generate_key(nullptr, 512), -1);
}

TEST(RsaKeys, KeyStringsMatchTheStoredFormWithTheShortMaskCycle) {
  Keys &k = keys(1024);  // 128 + 3 bytes: the 63-byte cycle wraps twice
  unsigned char mask[64];
  for (int i = 0; i < 64; ++i) mask[i] = static_cast<unsigned char>(0xA0 + i);
  // Two hex digits for each of the 131 bytes, plus 9 characters and a terminator.
  std::vector<char> masked(9 + 2 * 131 + 1), plain(masked.size());
  // The public key goes through the masked private writer, so the masked and plain texts differ
  // only by the mask. Both must equal the oracle's strings.
  ASSERT_EQ(rsa_private_key_to_string(&k.pub, masked.data(), mask, 64), 0);
  ASSERT_EQ(rsa_public_key_to_string(&k.pub, plain.data()), 0);
  auto ans = python({"keystring " + hex(k.kp.n) + " " + hex(k.kp.e) + " " + hex(mask, 64),
                     "keystring " + hex(k.kp.n) + " " + hex(k.kp.e)});
  EXPECT_EQ(std::string(masked.data()), ans[0]);
  EXPECT_EQ(std::string(plain.data()), ans[1]);
  // byte 63 of the modulus text is masked with mask byte 0
  auto byte_at = [](const char *t, int i) { return std::stoi(std::string(t + 4 + 2 * i, 2), nullptr, 16); };
  // With a 63-byte cycle, byte 63 wraps to mask[0] while byte 62 uses mask[62], so mask[63] is
  // skipped.
  EXPECT_EQ(byte_at(masked.data(), 63) ^ byte_at(plain.data(), 63), mask[0]);
  EXPECT_EQ(byte_at(masked.data(), 62) ^ byte_at(plain.data(), 62), mask[62]);

  // lower-case hex reads the same
  std::string lower(masked.data());
  // The reader must take lower-case digits as well as the upper-case ones the writer produced.
  for (auto &c : lower) c = char(tolower(c));
  rsa_key back{};
  ASSERT_EQ(rsa_string_to_private_key(&back, lower.c_str(), mask, 64), 0);
  EXPECT_EQ(bignum_compare(back.n, k.kp.n), 0);
  rsa_free_private_key(&back);
}

TEST(RsaKeys, BadKeyStringsAreRefusedAndLeaveTheKeyAlone) {
  // A key string is a 4-hex-digit byte length followed by that many bytes, first for the modulus
  // and then for the exponent. This one has a 256-byte modulus of all F and a 1-byte exponent 03.
  std::string max_len = "0100" + std::string(512, 'F') + "0001" + "03";
  std::string cases[] = {
      "",
      "0101" + std::string(514, 'F') + "000103",  // 257 bytes
      "0100" + std::string(512, 'F') + "0101" + std::string(514, '1'),
      "0002ABC",                                   // ends inside a pair
      "0002ABCD0001",                              // exponent bytes missing
      "0002AB",                                    // modulus bytes missing
      "00",                                        // length cut short
      "0002ABCG000103",                            // not hex
      "0002AB CD000103",
  };
  // Each case starts from sentinel pointers that must still be there after the -1, so a failed
  // parse may not free or replace the key's numbers.
  for (auto &t : cases) {
    rsa_key k{reinterpret_cast<bignum>(1), reinterpret_cast<bignum>(2)};
    EXPECT_EQ(rsa_string_to_public_key(&k, t.c_str()), -1) << t;
    EXPECT_EQ(k.n, reinterpret_cast<bignum>(1));
    EXPECT_EQ(k.exp, reinterpret_cast<bignum>(2));
  }
  rsa_key k{};
  EXPECT_EQ(rsa_string_to_public_key(&k, nullptr), -1);
  EXPECT_EQ(rsa_string_to_public_key(nullptr, "000101000101"), -1);
  ASSERT_EQ(rsa_string_to_public_key(&k, max_len.c_str()), 0);  // 256 bytes is the limit
  // 256 bytes of F give a full 2048-bit modulus.
  EXPECT_EQ(bignum_bitcount(k.n), 2048);
  rsa_free_public_key(&k);
}

TEST(RsaHex, MasksAndBuffers) {
  unsigned char m[9] = {0x00, 0x1f, 0xa0, 0xff, 1, 2, 3, 4, 0x77};
  char text[20];
  rsa_xor_to_string(m, text, 64);
  // The width is in bits: 64 bits give eight bytes and sixteen upper-case digits.
  EXPECT_STREQ(text, "001FA0FF01020304");
  rsa_debug_convert(m, text, 2);
  EXPECT_STREQ(text, "001F");
  unsigned char back[9] = {};
  // Reading 64 bits takes either case and needs all 16 digits.
  EXPECT_EQ(rsa_string_to_xor(back, "001fA0Ff01020304", 64), 0);
  EXPECT_EQ(memcmp(back, m, 8), 0);
  unsigned char keep[9] = {9, 9, 9, 9, 9, 9, 9, 9, 9};
  EXPECT_EQ(rsa_string_to_xor(keep, "001FA0FF010203", 64), -1);  // too short
  EXPECT_EQ(rsa_string_to_xor(keep, "001FA0FF010203X4", 64), -1);
  // A refused string leaves the target unchanged, checked here on its first byte.
  EXPECT_EQ(keep[0], 9);
  EXPECT_EQ(rsa_string_to_buf(back, "0a0B0c", 5), 2);  // chars/2 bytes
  EXPECT_EQ(back[1], 0x0B);
  // Five characters make two whole pairs, so byte 2 still holds 0xa0 from the earlier mask read.
  EXPECT_EQ(back[2], 0xa0);  // third pair not read
  EXPECT_EQ(rsa_string_to_buf(back, "0z", 2), -1);
}

TEST(RsaBlocks, CipherTextMatchesAnIndependentEncoderAndDecrypts) {
  std::mt19937 rng(11);
  struct C {
    int bits;
    size_t len, zeros;
    // The expected cipher length is the payload plus four bytes, split into chunks of k - 2, with
    // each chunk sealed into a k-byte block. For 1024 bits, 122 + 4 = 126 fits one 128-byte block,
    // and 123 + 4 needs two.
    size_t cipher;
  } cases[] = {
      {1024, 20, 0, 128},  {1024, 250, 0, 384}, {1024, 1, 0, 128},     {1024, 122, 0, 128},
      {1024, 123, 0, 256}, {1024, 248, 0, 256},  {1024, 40, 30, 128},  {1024, 300, 200, 384},
      {512, 20, 5, 64},    {2048, 600, 0, 768},  {2048, 250, 250, 256},
  };
  std::vector<std::string> reqs;
  std::vector<std::vector<unsigned char>> got;
  for (auto &c : cases) {
    Keys &k = keys(c.bits);
    auto p = payload(rng, c.len, c.zeros);
    std::vector<unsigned char> buf(p);
    // Sixteen 0xEE bytes past the cipher length catch writes beyond the size the call was given.
    buf.resize(c.cipher + 16, 0xEE);
    // Encryption is in place: the payload is read from the buffer's start and the cipher text
    // replaces it.
    int n = rsa_public_encrypt(&k.pub, buf.data(), int(c.cipher), int(c.len));
    ASSERT_EQ(n, int(c.cipher)) << c.len;
    EXPECT_EQ(buf[c.cipher], 0xEE);
    got.emplace_back(buf.begin(), buf.begin() + n);
    // The oracle encodes the same key and payload, and its hex must equal the library's output
    // byte for byte.
    reqs.push_back("encrypt " + hex(k.kp.n) + " " + hex(k.kp.e) + " " + hex(p.data(), p.size()));

    int m = rsa_private_decrypt(&k.priv, buf.data(), n);
    ASSERT_EQ(m, int(c.len));
    EXPECT_EQ(std::vector<unsigned char>(buf.begin(), buf.begin() + m), p);

    // the other direction: private encryption, public decryption; trailing bytes ignored
    std::vector<unsigned char> b2(p);
    b2.resize(c.cipher + 7);
    // The buffer is 7 bytes longer than the cipher text. Decryption is given the whole size and
    // must still return just the payload length.
    ASSERT_EQ(rsa_private_encrypt(&k.priv, b2.data(), int(b2.size()), int(c.len)), int(c.cipher));
    EXPECT_EQ(rsa_public_decrypt(&k.pub, b2.data(), int(b2.size())), int(c.len));
    EXPECT_EQ(std::vector<unsigned char>(b2.begin(), b2.begin() + c.len), p);
  }
  auto ans = python(reqs);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(hex(got[i].data(), got[i].size()), ans[i]) << i;
}

TEST(RsaBlocks, LengthLimitsAndRefusals) {
  Keys &k = keys(512);  // k = 64, chunks of 62
  std::mt19937 rng(12);
  {
    auto p = payload(rng, 65531);
    // 65531 + 4 = 65535 bytes in chunks of 62 need 1058 blocks, so 1058 × 64 = 67712 cipher bytes.
    size_t cipher = (65535 + 61) / 62 * 64;
    std::vector<unsigned char> buf(p);
    buf.resize(cipher);
    ASSERT_EQ(rsa_public_encrypt(&k.pub, buf.data(), int(cipher), 65531), int(cipher));
    ASSERT_EQ(rsa_private_decrypt(&k.priv, buf.data(), int(cipher)), 65531);
    EXPECT_TRUE(std::equal(p.begin(), p.end(), buf.begin()));
    buf.resize(cipher + 64);
    // One byte more makes the payload plus four pass 65535, so it is refused even with room to
    // spare.
    EXPECT_EQ(rsa_public_encrypt(&k.pub, buf.data(), int(buf.size()), 65532), -1);
  }
  // a buffer one byte short of the cipher text: -1, nothing written past it
  std::vector<unsigned char> buf(200, 0x5A);
  // 100 + 4 = 104 bytes need two 62-byte chunks, which is 128 cipher bytes, but only 127 are
  // allowed.
  EXPECT_EQ(rsa_public_encrypt(&k.pub, buf.data(), 127, 100), -1);
  for (size_t i = 127; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0x5A);
  // The time-stamped form must refuse the same short buffer without writing past it.
  EXPECT_EQ(rsa_public_time_encrypt(&k.pub, buf.data(), 127, 100), -1);
  for (size_t i = 127; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0x5A);

  // An empty payload, a null buffer, a zero size, a null key and a key with no numbers are each
  // refused.
  EXPECT_EQ(rsa_public_encrypt(&k.pub, buf.data(), 200, 0), -1);
  EXPECT_EQ(rsa_public_encrypt(&k.pub, nullptr, 200, 10), -1);
  EXPECT_EQ(rsa_public_encrypt(&k.pub, buf.data(), 0, 10), -1);
  EXPECT_EQ(rsa_public_encrypt(nullptr, buf.data(), 200, 10), -1);
  rsa_key empty{};
  EXPECT_EQ(rsa_public_encrypt(&empty, buf.data(), 200, 10), -1);
  EXPECT_EQ(rsa_private_decrypt(&empty, buf.data(), 200), -1);
  // Fewer bytes than one 64-byte block cannot be decrypted.
  EXPECT_EQ(rsa_private_decrypt(&k.priv, buf.data(), 63), -1);  // shorter than one block
  EXPECT_EQ(rsa_private_decrypt(&k.priv, nullptr, 64), -1);

  // a key too small for the header, and blocks of another key
  rsa_key tiny{};
  // A 2-byte modulus parses but is too small for a block's header, so encryption is refused.
  ASSERT_EQ(rsa_string_to_public_key(&tiny, "0002FFFB000103"), 0);
  EXPECT_EQ(rsa_public_encrypt(&tiny, buf.data(), 200, 1), -1);
  rsa_free_public_key(&tiny);
  Keys &other = keys(1024);
  std::vector<unsigned char> c(128);
  memcpy(c.data(), "secret", 6);
  ASSERT_EQ(rsa_public_encrypt(&other.pub, c.data(), 128, 6), 128);
  // A block sealed for the 1024-bit key, given to the 512-bit key's decrypter, must be refused
  // rather than return data.
  EXPECT_EQ(rsa_private_decrypt(&k.priv, c.data(), 128), -1);
}

TEST(RsaBlocks, TimeStampsLimitValidity) {
  Keys &k = keys(1024);
  unsigned char buf[256];
  memcpy(buf, "per-box key", 11);
  time_t before = time(nullptr);
  // The time form puts a 4-byte stamp before the payload, so a plain private decrypt returns 11 +
  // 4 = 15 bytes with the stamp first.
  int n = rsa_public_time_encrypt(&k.pub, buf, sizeof buf, 11);
  ASSERT_EQ(n, 128);
  ASSERT_EQ(rsa_private_decrypt(&k.priv, buf, n), 15);
  int32_t stamp;
  memcpy(&stamp, buf, 4);  // host order
  // The stamp lies between the times read before and after sealing.
  EXPECT_GE(stamp, int32_t(before));
  EXPECT_LE(stamp, int32_t(time(nullptr)));
  EXPECT_EQ(memcmp(buf + 4, "per-box key", 11), 0);

  // stamps written by hand: one second ago, and a minute ahead
  auto sealed = [&](int32_t when) {
    // A hand-written stamp is followed by 6 bytes. The 10 bytes are sealed, and the time decrypt
    // returns 6 once it strips the stamp.
    memcpy(buf, &when, 4);
    memcpy(buf + 4, "AESKEY", 6);
    EXPECT_EQ(rsa_public_encrypt(&k.pub, buf, sizeof buf, 10), 128);
  };
  int32_t now = int32_t(time(nullptr));
  sealed(now - 1);
  // A stamp one second old is refused when the last argument is 0 and accepted with 1. A stamp a
  // minute ahead is accepted with 0.
  EXPECT_EQ(rsa_private_time_decrypt(&k.priv, buf, 128, 0), -1);
  sealed(now - 1);
  EXPECT_EQ(rsa_private_time_decrypt(&k.priv, buf, 128, 1), 6);
  EXPECT_EQ(memcmp(buf, "AESKEY", 6), 0);
  sealed(now + 60);
  EXPECT_EQ(rsa_private_time_decrypt(&k.priv, buf, 128, 0), 6);
  EXPECT_EQ(memcmp(buf, "AESKEY", 6), 0);
}

// The stamp and its expiry follow the box's calendar clock: a key block sealed now is valid up
// to the end of its second and refused once the calendar has moved past it, whatever the
// monotonic time.
TEST(RsaBlocks, TimeStampsFollowTheCalendarClock) {
  Keys &k = keys(1024);
  // The manual clock starts at 2000000000 calendar seconds, which becomes the stamp.
  vela::test::ManualClock clock(2000000000);
  unsigned char buf[256];
  memcpy(buf, "per-box key", 11);
  ASSERT_EQ(rsa_public_time_encrypt(&k.pub, buf, sizeof buf, 11), 128);
  unsigned char copy[256];
  memcpy(copy, buf, sizeof copy);
  // Decryption works in place, so each check decrypts a fresh copy and leaves buf sealed.
  ASSERT_EQ(rsa_private_decrypt(&k.priv, copy, 128), 15);
  int32_t stamp;
  memcpy(&stamp, copy, 4);
  EXPECT_EQ(stamp, 2000000000);
  clock.advance(999);  // still the same second
  memcpy(copy, buf, sizeof copy);
  EXPECT_EQ(rsa_private_time_decrypt(&k.priv, copy, 128, 0), 11);
  clock.advance(1);  // the next second: expired
  memcpy(copy, buf, sizeof copy);
  EXPECT_EQ(rsa_private_time_decrypt(&k.priv, copy, 128, 0), -1);
  memcpy(copy, buf, sizeof copy);
  // With 1, the stamp one second past is still accepted, and the text starts at the buffer's start
  // with the stamp removed.
  EXPECT_EQ(rsa_private_time_decrypt(&k.priv, copy, 128, 1), 11);
  EXPECT_EQ(memcmp(copy, "per-box key", 11), 0);
}
