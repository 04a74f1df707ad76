// Whole-file AES-CBC decryption with ciphertext stealing. The bulk of the blocks goes through
// libcrypto's CBC (which uses the processor's AES instructions); the short form and the stolen
// pair at the end go block by block through the platform's AES block decryptor.
#include "aesutil.h"

#include <openssl/evp.h>

#include <array>
#include <climits>
#include <cstring>
#include <memory>

#include "aes.h"
#include "vela/cbc_cts.hpp"
#include "vela/hex.hpp"

namespace {

// 16, 24 or 32 key bytes from their hexadecimal text; 0 when the text is no such key.
int parse_key(const char *text, std::array<unsigned char, 32> &key) {
  const std::size_t n = strnlen(text, 65);
  if (n != 32 && n != 48 && n != 64) return 0;
  for (std::size_t i = 0; i < n; i += 2) {
    const int hi = vela::hex::digit(text[i]), lo = vela::hex::digit(text[i + 1]);
    if (hi < 0 || lo < 0) return 0;
    key[i / 2] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return static_cast<int>(n / 2);
}

const EVP_CIPHER *cbc_cipher(int key_length) {
  switch (key_length) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    default: return EVP_aes_256_cbc();
  }
}

struct evp_free {
  void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};

// Plain CBC over `n` blocks with `prev` as IV; `prev` is left holding the last cipher block.
bool bulk_cbc(const unsigned char *key, int key_length, const unsigned char *in, std::size_t n,
              unsigned char *out, vela::cts::block_t &prev) {
  if (n == 0) return true;
  std::unique_ptr<EVP_CIPHER_CTX, evp_free> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cbc_cipher(key_length), nullptr, key, prev.data()) != 1)
    return false;
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  constexpr std::size_t step = std::size_t{1} << 30;  // EVP lengths are ints
  std::size_t bytes = n * vela::cts::block;
  const unsigned char *last = in + bytes - vela::cts::block;
  std::memcpy(prev.data(), last, vela::cts::block);
  while (bytes > 0) {
    const std::size_t chunk = bytes < step ? bytes : step;
    int len = 0;
    if (EVP_DecryptUpdate(ctx.get(), out, &len, in, static_cast<int>(chunk)) != 1 ||
        static_cast<std::size_t>(len) != chunk)
      return false;
    in += chunk;
    out += chunk;
    bytes -= chunk;
  }
  return true;
}

}  // namespace

extern "C" long decrypt_with_cbc(const unsigned char *input, unsigned char *output,
                                 const char *key_text, long input_size) {
  if (!input || !output || !key_text || input_size < 0) return -1;
  std::array<unsigned char, 32> key{};
  const int key_length = parse_key(key_text, key);
  if (key_length == 0) return -1;
  aes_context ctx;
  if (aes_dec_key(key.data(), key_length, &ctx) != 0) return -1;
  auto dec = [&ctx](const std::uint8_t *in, std::uint8_t *out) { aes_dec_blk(in, out, &ctx); };

  const auto l = vela::cts::plan(static_cast<std::size_t>(input_size));
  if (!l.valid) return -1;
  if (l.short_form) {
    vela::cts::decrypt_short(dec, input, static_cast<std::size_t>(input_size), output);
    return static_cast<long>(l.plain);
  }
  vela::cts::block_t prev;
  std::memcpy(prev.data(), input, vela::cts::block);
  const unsigned char *body = input + vela::cts::block;
  if (!bulk_cbc(key.data(), key_length, body, l.blocks, output, prev)) return -1;
  if (l.tail)
    vela::cts::decrypt_stolen(dec, body + l.blocks * vela::cts::block, l.tail,
                              output + l.blocks * vela::cts::block, prev);
  return static_cast<long>(l.plain);
}
