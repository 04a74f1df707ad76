// The Sessions list reader: assembles this box's session entry from the datagrams of a Sessions
// carousel, whatever the block size and wherever the entries are cut.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vela::vbc {

// Session list reader: takes the datagrams of a Sessions carousel one by one (already checked
// for size, object index and version) and assembles this box's entry. Positions come from the
// list's byte stream (sessionstream.hpp), so fields cut at any position and spanning any number of
// consecutive blocks are read whole.
class SessionsReader {
 public:
  enum State { WAIT_START, WAIT_NEXT, SCAN, SERIAL_SPLIT, XOR, XOR_SPLIT, AES, AES_SPLIT, DONE };
  enum Feed { MORE, SPLIT_BEGAN, FOUND };

  SessionsReader(std::uint32_t serialno, std::size_t blocksize)
      : serialno_(serialno), blocksize_(blocksize) {}
  Feed feed(std::span<const std::uint8_t> datagram);

  State state() const { return state_; }
  const std::array<char, 32> &cfgname() const { return cfgname_; }
  const std::array<std::uint8_t, 64> &xorkey() const { return xor_; }
  const std::array<std::uint8_t, 128> &aeskey() const { return aes_; }

 private:
  Feed scan(std::span<const std::uint8_t> d);
  Feed after_serial(std::span<const std::uint8_t> d);
  Feed read_xor(std::span<const std::uint8_t> d, bool first);
  Feed read_aes(std::span<const std::uint8_t> d, bool first);
  // Copies the bytes of the field at stream position `pos` (n bytes, `got` already copied) that
  // the current block carries; returns true when the field is complete.
  bool fill(std::span<const std::uint8_t> d, std::size_t pos, std::uint8_t *dest, std::size_t n,
            std::size_t &got) const;
  std::size_t block_index() const { return cur_block_ - start_block_; }

  std::uint32_t serialno_;
  std::size_t blocksize_;
  State state_ = WAIT_START;
  std::uint32_t start_block_ = 0;
  std::uint32_t cur_block_ = 0;
  std::uint32_t entrycount_ = 0;
  std::uint32_t seen_ = 0;  // entries whose serial has been read
  std::size_t got_ = 0;     // bytes of the field in progress
  std::array<std::uint8_t, 4> serial_{};
  std::array<char, 32> cfgname_{};
  std::array<std::uint8_t, 64> xor_{};
  std::array<std::uint8_t, 128> aes_{};
};

}  // namespace vela::vbc
