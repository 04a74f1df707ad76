// The head-end's file encryptor: AES-128-CBC with a leading IV and ciphertext stealing for a final
// partial block, the format the box decrypts. Built on libcrypto's EVP encryption, so it shares
// nothing with the box's decryptors and serves them as an independent counterpart.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vela::sim {

using aes128_key = std::array<std::uint8_t, 16>;
using aes_iv = std::array<std::uint8_t, 16>;

// The encrypted file for `plain`: plain.size() + 16 bytes. A plain text shorter than one block is
// written as a head XORed with the IV followed by the IV's encryption; an empty one as that block
// alone.
std::vector<std::uint8_t> cts_encrypt(const aes128_key &key, std::span<const std::uint8_t> plain,
                                      const aes_iv &iv);

// A fresh random IV from the system's random source.
aes_iv random_iv();

// The key from 32 hexadecimal digits; false for any other text.
bool parse_hex_key(std::string_view text, aes128_key &key);

}  // namespace vela::sim
