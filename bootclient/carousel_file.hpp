// The file side of a carousel download: takes the carousel's datagrams one at a time, checks each
// against the description (size, object index, version, block number) and writes every block
// that is new at its offset of the output file. It knows nothing of sockets or time, so the same
// logic runs behind the multicast channel in getfile and behind a test or fuzz target that hands
// it datagrams directly.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "carousel_fields.hpp"

namespace vela::vbc {

class CarouselFile {
 public:
  // What one datagram did (or a negative result code: VBC_ERR_UPDATED when the carousel sends a
  // new version of the object, VBC_ERR_FILE when the block could not be written). Only NEW and
  // COMPLETE bring the file forward: a carousel that repeats blocks already written (because the
  // object it sends under this index is now shorter, say) must not count as alive.
  enum Outcome { DISCARDED = 0, NEW = 1, COMPLETE = 2, REPEATED = 3 };

  // `f` from read_carousel_fields for a download (block size above the header, size above 0);
  // `fd` the output file, written with pwrite at each block's offset.
  CarouselFile(const CarouselFields &f, int fd);
  // False when the block bitmap could not be allocated.
  bool ok() const { return ok_; }
  std::uint32_t blocks() const { return blocks_; }
  std::uint32_t written() const { return written_; }
  // A block of this object not written yet is NEW (the last one still missing makes the file
  // COMPLETE); one already written is REPEATED and not written again.
  int take(std::span<const std::uint8_t> datagram);

 private:
  const CarouselFields &f_;
  int fd_;
  std::uint32_t payload_;
  std::uint32_t blocks_;
  std::uint32_t written_ = 0;
  std::vector<std::uint8_t> bitmap_;  // block b is bit (b - 1) % 8 of byte (b - 1) / 8
  bool ok_ = false;
};

}  // namespace vela::vbc
