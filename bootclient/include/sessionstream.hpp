// Layout of the Serials and Sessions objects, shared by the box (which reads them datagram by
// datagram) and the boot server simulator (which builds them).
//
// The session list is one byte stream: it starts at offset 52 of the start block (after the
// block type, the entry count and the configuration name) and goes on at offset 16 of each
// following block (after the block type). Entries of 196 bytes are packed back to back in that
// stream, so any entry and any of its fields may be cut by the end of a datagram at any
// position, and may run over several blocks when blocks are small. Every position that the box
// reads and every byte that the server writes is derived from the functions below, so both sides
// always agree on where an entry, a serial or a key continues.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vela::sessions {

inline constexpr std::size_t header_size = 12;      // version, object index, block number
inline constexpr std::size_t start_offset = 52;     // first list byte in the start block
inline constexpr std::size_t next_offset = 16;      // first list byte in every other block
inline constexpr std::size_t name_offset = 20;      // configuration name in the start block
inline constexpr std::size_t name_size = 32;
inline constexpr std::size_t serial_size = 4;
inline constexpr std::size_t xor_size = 64;
inline constexpr std::size_t aes_size = 128;
inline constexpr std::size_t entry_size = serial_size + xor_size + aes_size;  // 196
inline constexpr std::uint32_t start_block_type = 1;
inline constexpr std::uint32_t next_block_type = 2;
// Smallest datagram that carries a whole serial in the start block; smaller sizes are refused.
inline constexpr std::size_t min_blocksize = start_offset + serial_size;

inline constexpr std::size_t serials_entry_size = 5;  // serial, offset byte

// Offset in the datagram of the first list byte of the k-th block of the list (0 = start block).
constexpr std::size_t block_offset(std::size_t k) { return k == 0 ? start_offset : next_offset; }
// Number of list bytes that the k-th block carries.
constexpr std::size_t block_capacity(std::size_t blocksize, std::size_t k) {
  return blocksize - block_offset(k);
}
// Stream position of the first list byte of the k-th block.
constexpr std::size_t block_begin(std::size_t blocksize, std::size_t k) {
  return k == 0 ? 0 : (blocksize - start_offset) + (k - 1) * (blocksize - next_offset);
}
// Stream position just after the k-th block's list bytes.
constexpr std::size_t block_end(std::size_t blocksize, std::size_t k) {
  return block_begin(blocksize, k) + block_capacity(blocksize, k);
}
// The block (0 = start block) that holds stream position `pos`.
constexpr std::size_t block_of(std::size_t blocksize, std::size_t pos) {
  const std::size_t first = blocksize - start_offset;
  return pos < first ? 0 : 1 + (pos - first) / (blocksize - next_offset);
}
// Offset in its datagram of stream position `pos`.
constexpr std::size_t datagram_offset(std::size_t blocksize, std::size_t pos) {
  const std::size_t k = block_of(blocksize, pos);
  return block_offset(k) + (pos - block_begin(blocksize, k));
}
// Stream position of entry `i`, and of its fields.
constexpr std::size_t entry_pos(std::size_t i) { return i * entry_size; }
constexpr std::size_t xor_pos(std::size_t i) { return entry_pos(i) + serial_size; }
constexpr std::size_t aes_pos(std::size_t i) { return xor_pos(i) + xor_size; }

inline void put_be32(std::uint8_t *p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
inline std::uint32_t get_be32(const std::uint8_t *p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

struct SessionEntry {
  std::uint32_t serial = 0;
  std::array<std::uint8_t, xor_size> xorkey{};
  std::array<std::uint8_t, aes_size> aeskey{};  // encrypted with the box's public key
};

struct SerialEntry {
  std::uint32_t serial = 0;
  std::uint8_t offset = 0;
};

// The Sessions object as a carousel file: one payload of blocksize - 12 bytes per datagram (the
// carousel puts the 12-byte header in front). Empty when the block size is below min_blocksize
// or the name does not fit with its terminator.
inline std::vector<std::uint8_t> build_sessions_object(std::size_t blocksize,
                                                       std::string_view cfgname,
                                                       std::span<const SessionEntry> entries) {
  if (blocksize < min_blocksize || cfgname.size() >= name_size) return {};
  std::vector<std::uint8_t> stream(entries.size() * entry_size);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    put_be32(&stream[entry_pos(i)], entries[i].serial);
    std::copy(entries[i].xorkey.begin(), entries[i].xorkey.end(), stream.begin() + xor_pos(i));
    std::copy(entries[i].aeskey.begin(), entries[i].aeskey.end(), stream.begin() + aes_pos(i));
  }
  const std::size_t blocks = stream.empty() ? 1 : block_of(blocksize, stream.size() - 1) + 1;
  const std::size_t payload = blocksize - header_size;
  std::vector<std::uint8_t> file(blocks * payload, 0);
  // Datagram offset `off` of block k lies at k * payload + off - 12 in the file.
  auto at = [&](std::size_t k, std::size_t off) { return file.data() + k * payload + off - header_size; };
  for (std::size_t k = 0; k < blocks; ++k) {
    put_be32(at(k, 12), k == 0 ? start_block_type : next_block_type);
    if (k == 0) {
      put_be32(at(k, 16), static_cast<std::uint32_t>(entries.size()));
      std::copy(cfgname.begin(), cfgname.end(), at(k, name_offset));
    }
    const std::size_t b = block_begin(blocksize, k);
    const std::size_t e = std::min(block_end(blocksize, k), stream.size());
    if (b < e) std::copy(stream.begin() + b, stream.begin() + e, at(k, block_offset(k)));
  }
  return file;
}

// The Serials object as a carousel file: whole 5-byte entries per datagram, the rest of each
// payload zero (serial 0 never belongs to a box).
inline std::vector<std::uint8_t> build_serials_object(std::size_t blocksize,
                                                      std::span<const SerialEntry> entries) {
  if (blocksize < header_size + serials_entry_size) return {};
  const std::size_t payload = blocksize - header_size;
  const std::size_t per_block = payload / serials_entry_size;
  const std::size_t blocks = std::max<std::size_t>(1, (entries.size() + per_block - 1) / per_block);
  std::vector<std::uint8_t> file(blocks * payload, 0);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::uint8_t *p = file.data() + (i / per_block) * payload + (i % per_block) * serials_entry_size;
    put_be32(p, entries[i].serial);
    p[4] = entries[i].offset;
  }
  return file;
}

}  // namespace vela::sessions
