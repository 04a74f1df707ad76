// The Sessions list reader (see sessions_reader.hpp): positions come from the list's byte stream,
// so fields cut at any position and spanning any number of consecutive blocks are read whole.
#include "sessions_reader.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "rsa.h"
#include "sessionstream.hpp"
#include "vbc_trace.h"

namespace vela::vbc {

using namespace vela::sessions;

// Copies only the slice of the field that lies in the stream range [begin, end) of the current
// block and adds it to `got`, so calls on consecutive blocks with the same `got` assemble it. For
// example, a 4-byte field whose first 2 bytes sit before `end` gets 2 bytes now and returns false.
// On the next block `p` equals that block's `begin`, and the remaining 2 bytes complete it.
bool SessionsReader::fill(std::span<const std::uint8_t> d, std::size_t pos, std::uint8_t *dest,
                          std::size_t n, std::size_t &got) const {
  const std::size_t k = block_index();
  const std::size_t begin = block_begin(blocksize_, k);
  const std::size_t end = block_end(blocksize_, k);
  const std::size_t p = pos + got;
  // Nothing is copied when the field is already whole or when its next byte lies outside this
  // block; the result then only reports completeness.
  if (got < n && p >= begin && p < end) {
    const std::size_t count = std::min(n - got, end - p);
    std::memcpy(dest + got, d.data() + block_offset(k) + (p - begin), count);
    got += count;
  }
  return got == n;
}

// Dispatches each datagram on the state left by the previous one. The block number is read as
// big-endian from offset 8, the block type from offset 12 and, in a start block, the entry count
// from offset 16.
SessionsReader::Feed SessionsReader::feed(std::span<const std::uint8_t> d) {
  assert(d.size() == blocksize_ && blocksize_ >= min_blocksize);
  const std::uint32_t blk = get_be32(&d[8]);
  switch (state_) {
    case WAIT_NEXT:
      if (blk == cur_block_ + 1) {
        cur_block_ = blk;
        return scan(d);
      }
      VBC_LOG(2, " >> WARNING! Packet loss detected (expected block %u - got %u)\n"
                 "    *** Resetting state ***\n", cur_block_ + 1, blk);
      state_ = WAIT_START;
      // After a loss, only a start block is worth anything; it falls through and restarts the list
      // from itself.
      if (get_be32(&d[12]) != start_block_type) return MORE;
      [[fallthrough]];  // a new start block begins the list again at once
    case WAIT_START:
    case DONE: {
      // DONE also lands here, so a feed after FOUND discards the result's state and waits for a
      // new start block.
      state_ = WAIT_START;
      if (get_be32(&d[12]) != start_block_type) {
        VBC_LOG(3, " >> Discarding packet (not a start block)\n");
        return MORE;
      }
      const std::uint32_t count = get_be32(&d[16]);
      if (count == 0) {
        VBC_LOG(3, " >> Start block received - discarding (entrycount is zero)\n");
        return MORE;
      }
      std::array<char, 32> name{};
      std::memcpy(name.data(), &d[name_offset], name.size());
      // The name must be non-empty and NUL-terminated within its 32 bytes before it is stored.
      if (name.back() != '\0' || name[0] == '\0') {
        VBC_LOG(3, " >> Start block received - discarding (configuration object name %s)\n",
                name[0] == '\0' ? "is empty" : "is not terminated");
        return MORE;
      }
      cfgname_ = name;
      entrycount_ = count;
      seen_ = 0;
      // The start block becomes block index 0, from which every stream position in this list is
      // measured.
      start_block_ = cur_block_ = blk;
      VBC_LOG(3, " >> Start block received (%u entries, configuration object '%s')\n", count,
              cfgname_.data());
      return scan(d);
    }
    case SERIAL_SPLIT: {
      if (blk != cur_block_ + 1) {
        VBC_LOG(3, " >> Discarding (not next block for serial split)\n");
        return MORE;
      }
      cur_block_ = blk;
      // `seen_` was not incremented when the serial split, so `entry_pos(seen_)` is still the cut
      // serial's position and `got_` continues from the bytes already copied.
      if (!fill(d, entry_pos(seen_), serial_.data(), serial_.size(), got_)) return MORE;
      ++seen_;
      const std::uint32_t serial = get_be32(serial_.data());
      VBC_LOG(3, " >> Splitted serial was: %u", serial);
      if (serial == serialno_) {
        VBC_LOG(3, " - MATCH!\n");
        return read_xor(d, true);
      }
      VBC_LOG(3, "\n");
      if (seen_ == entrycount_) {
        state_ = WAIT_START;
        return MORE;
      }
      return scan(d);
    }
    case XOR_SPLIT:
    case AES_SPLIT:
      if (blk != cur_block_ + 1) {
        VBC_LOG(3, " >> Discarding (not next block for %s split)\n",
                state_ == XOR_SPLIT ? "XOR" : "AES");
        return MORE;
      }
      cur_block_ = blk;
      return state_ == XOR_SPLIT ? read_xor(d, false) : read_aes(d, false);
    case SCAN:
    case XOR:
    case AES:
      break;  // never waiting for a datagram
  }
  return MORE;
}

// Reads the serial of each entry that begins in this datagram, in order, until one matches, the
// block runs out or the list ends.
SessionsReader::Feed SessionsReader::scan(std::span<const std::uint8_t> d) {
  state_ = SCAN;
  for (;;) {
    const std::size_t pos = entry_pos(seen_);
    // An entry beginning at or past this block's end can only be read from the next consecutive
    // block.
    if (pos >= block_end(blocksize_, block_index())) {
      state_ = WAIT_NEXT;  // this datagram is used up; the entry starts in a later block
      return MORE;
    }
    got_ = 0;
    if (!fill(d, pos, serial_.data(), serial_.size(), got_)) {
      VBC_LOG(3, " >> Serial split (%zu bytes read)\n", got_);
      state_ = SERIAL_SPLIT;
      return MORE;
    }
    ++seen_;
    const std::uint32_t serial = get_be32(serial_.data());
    VBC_LOG(2, "    Parsing Sessions block [%u:%u:%u] -> serial %u: %u", get_be32(&d[0]),
            get_be32(&d[4]), cur_block_, seen_, serial);
    if (serial == serialno_) {
      VBC_LOG(2, " << MATCH!\n");
      return read_xor(d, true);
    }
    VBC_LOG(2, "\n");
    if (seen_ == entrycount_) {  // list exhausted: read it again from the next start block
      seen_ = 0;
      state_ = WAIT_START;
      return MORE;
    }
  }
}

// `seen_` already counts the matching entry, hence `seen_ - 1`. `first` resets `got_` only when
// the key is started fresh; resumed calls keep the partial bytes.
SessionsReader::Feed SessionsReader::read_xor(std::span<const std::uint8_t> d, bool first) {
  if (first) {
    VBC_LOG(3, " >> Extracting XOR key\n");
    got_ = 0;
  }
  state_ = XOR;
  if (!fill(d, xor_pos(seen_ - 1), xor_.data(), xor_.size(), got_)) {
    VBC_LOG(3, " >> XOR key split (%zu bytes read)\n", got_);
    state_ = XOR_SPLIT;
    // Later consecutive blocks re-enter here through XOR_SPLIT with `first` false.
    return SPLIT_BEGAN;
  }
  if (dbg(3)) {
    char text[2 * 64 + 1];
    rsa_xor_to_string(xor_.data(), text, 512);
    trace_printf_pre(" >> XOR: %s\n", text);
  }
  // The AES key is attempted in the same datagram, since it may start right after the XOR key.
  return read_aes(d, true);
}

SessionsReader::Feed SessionsReader::read_aes(std::span<const std::uint8_t> d, bool first) {
  if (first) {
    VBC_LOG(3, " >> Extracting encrypted AES key\n");
    got_ = 0;
  }
  state_ = AES;
  if (!fill(d, aes_pos(seen_ - 1), aes_.data(), aes_.size(), got_)) {
    VBC_LOG(3, " >> AES key split (%zu bytes read)\n", got_);
    state_ = AES_SPLIT;
    return SPLIT_BEGAN;
  }
  VBC_LOG(3, " >> Encrypted AES key retrieved\n");
  // Both keys are now complete in `xor_` and `aes_` and readable through the accessors.
  state_ = DONE;
  return FOUND;
}

}  // namespace vela::vbc
