// AES-128-CBC encryption with ciphertext stealing on libcrypto's EVP interface.
#include "cts_encrypt.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace vela::sim {
namespace {

constexpr std::size_t blk = 16;

struct evp_free {
  void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};

// Encrypts whole blocks with `cipher` (CBC with `iv`, or ECB with none), no padding.
void encrypt(const EVP_CIPHER *cipher, const aes128_key &key, const std::uint8_t *iv,
             const std::uint8_t *in, std::size_t len, std::uint8_t *out) {
  std::unique_ptr<EVP_CIPHER_CTX, evp_free> ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
    throw std::runtime_error("cts_encrypt: cipher set-up failed");
  for (std::size_t done = 0; done < len;) {
    const std::size_t chunk = std::min<std::size_t>(len - done, std::size_t{1} << 30);
    if (EVP_EncryptUpdate(ctx.get(), out + done, &n, in + done, static_cast<int>(chunk)) != 1 ||
        static_cast<std::size_t>(n) != chunk)
      throw std::runtime_error("cts_encrypt: encryption failed");
    done += chunk;
  }
}

}  // namespace

std::vector<std::uint8_t> cts_encrypt(const aes128_key &key, std::span<const std::uint8_t> plain,
                                      const aes_iv &iv) {
  const std::size_t m = plain.size();
  std::vector<std::uint8_t> out(m + blk);
  if (m < blk) {
    // Head XOR IV, then the IV encrypted: the box decrypts the block and XORs the head with it.
    for (std::size_t i = 0; i < m; ++i) out[i] = plain[i] ^ iv[i];
    encrypt(EVP_aes_128_ecb(), key, nullptr, iv.data(), blk, out.data() + m);
    return out;
  }
  std::memcpy(out.data(), iv.data(), blk);
  const std::size_t t = m % blk;
  if (t == 0) {
    encrypt(EVP_aes_128_cbc(), key, iv.data(), plain.data(), m, out.data() + blk);
    return out;
  }
  // CBC over the k whole blocks gives E1..Ek. The last whole block sent is the encryption of the
  // zero-padded final piece XOR Ek, followed by the first t bytes of Ek.
  const std::size_t whole = m - t;
  std::vector<std::uint8_t> e(whole);
  encrypt(EVP_aes_128_cbc(), key, iv.data(), plain.data(), whole, e.data());
  std::memcpy(out.data() + blk, e.data(), whole - blk);
  std::array<std::uint8_t, blk> d{};
  const std::uint8_t *ek = e.data() + whole - blk;
  for (std::size_t i = 0; i < blk; ++i) d[i] = (i < t ? plain[whole + i] : 0) ^ ek[i];
  encrypt(EVP_aes_128_ecb(), key, nullptr, d.data(), blk, out.data() + whole);
  std::memcpy(out.data() + whole + blk, ek, t);
  return out;
}

aes_iv random_iv() {
  aes_iv iv;
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1)
    throw std::runtime_error("cts_encrypt: no random IV");
  return iv;
}

bool parse_hex_key(std::string_view text, aes128_key &key) {
  if (text.size() != 2 * key.size()) return false;
  // Restated on purpose, apart from vela/hex.hpp: the box's independent encryptor shares no code.
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace vela::sim
