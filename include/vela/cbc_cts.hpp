// Decryption of the box's encrypted file format: AES in CBC mode with a leading IV and ciphertext
// stealing for a final partial block (the next-to-last transmitted block is decrypted first and
// the final piece is completed from its decryption).
//
//   size >= 33: IV (16), cipher blocks of 16, a final piece of 1..16 bytes
//   size 17..32: a head of size - 16 bytes, then one cipher block; plain = head XOR D(block)
//   size 16:    one cipher block, empty plain text
//
// The pieces take any one-block decryptor `dec(const uint8_t *in, uint8_t *out)` so that callers
// may stream a file or decrypt a buffer, and may do the bulk of the blocks some faster way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vela::cts {

inline constexpr std::size_t block = 16;
using block_t = std::array<std::uint8_t, block>;

struct layout {
  bool valid = false;      // at least one block
  std::size_t plain = 0;   // plain-text length
  bool short_form = false; // 16 to 32 bytes: head and one block
  std::size_t blocks = 0;  // long form: blocks after the IV decrypted as plain CBC
  std::size_t tail = 0;    // long form: 0, or the 17..31 bytes of the stolen pair at the end
};

inline layout plan(std::size_t size) {
  layout l;
  if (size < block) return l;
  l.valid = true;
  l.plain = size - block;
  if (size <= 2 * block) {
    l.short_form = true;
    return l;
  }
  const std::size_t t = l.plain % block;
  if (t == 0) {
    l.blocks = l.plain / block;
  } else {
    l.tail = block + t;
    l.blocks = (l.plain - l.tail) / block;
  }
  return l;
}

// Short form: `in` holds the whole file of `size` (16..32) bytes; writes size - 16 bytes.
template <class Dec>
void decrypt_short(Dec &&dec, const std::uint8_t *in, std::size_t size, std::uint8_t *out) {
  const std::size_t h = size - block;
  block_t d;
  dec(in + h, d.data());
  for (std::size_t i = 0; i < h; ++i) out[i] = in[i] ^ d[i];
}

// Plain CBC over `n` whole blocks; `prev` is the cipher block before them and is left holding
// the last one. `out` may be `in`.
template <class Dec>
void decrypt_blocks(Dec &&dec, const std::uint8_t *in, std::size_t n, std::uint8_t *out,
                    block_t &prev) {
  block_t c, d;
  for (std::size_t b = 0; b < n; ++b, in += block, out += block) {
    std::memcpy(c.data(), in, block);
    dec(c.data(), d.data());
    for (std::size_t i = 0; i < block; ++i) out[i] = d[i] ^ prev[i];
    prev = c;
  }
}

// The stolen pair at the end: a whole block C and a final piece T of t = len - 16 bytes
// (1..15). Writes len bytes (`out` may be `in`): the next-to-last plain block, then the last t plain bytes.
template <class Dec>
void decrypt_stolen(Dec &&dec, const std::uint8_t *in, std::size_t len, std::uint8_t *out,
                    const block_t &prev) {
  const std::size_t t = len - block;
  const std::uint8_t *piece = in + block;
  block_t d, x;
  dec(in, d.data());
  std::memcpy(x.data(), piece, t);
  for (std::size_t i = 0; i < t; ++i) out[block + i] = d[i] ^ x[i];
  std::memcpy(x.data() + t, d.data() + t, block - t);
  dec(x.data(), d.data());
  for (std::size_t i = 0; i < block; ++i) out[i] = d[i] ^ prev[i];
}

}  // namespace vela::cts
