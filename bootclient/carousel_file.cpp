// The file side of a carousel download (see carousel_file.hpp).
#include "carousel_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <new>

#include "mc_channel.h"
#include "vbc_trace.h"
#include "vela/io.hpp"

namespace vela::vbc {

namespace {

// Reads four bytes as a big-endian unsigned 32-bit value.
std::uint32_t be32(const std::uint8_t *p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// Writes one block at its offset; the positioning is part of the write.
int write_block(int fd, const std::uint8_t *data, std::size_t len, off_t offset, bool last) {
  // EINVAL or ESPIPE from the positioned write is reported with the lseek wording; other failures
  // are reported by whether this was the last block.
  if (!vela::io::pwrite_full(fd, data, len, offset)) {
    if (dbg(3)) {
      if (errno == EINVAL || errno == ESPIPE)
        trace_printf("libvbc:%s: Failed to set lseek()\n", "getfile");
      else if (last)
        trace_printf("libvbc:%s: write failed on last block\n", "getfile");
      else
        trace_printf("libvbc:%s: write failed\n", "getfile");
    }
    return VBC_ERR_FILE;
  }
  return VBC_OK;
}

}  // namespace

// The payload is the block size minus the header, and the block count is rounded up. With size
// 1001 and blocksize 112, the payload is 100 and there are 11 blocks. The bitmap gets blocks/8 + 1
// bytes, and a failed allocation leaves ok() false.
CarouselFile::CarouselFile(const CarouselFields &f, int fd)
    : f_(f), fd_(fd), payload_(f.blocksize - MC_BLOCK_HEADER),
      blocks_(f.size / payload_ + (f.size % payload_ ? 1 : 0)) {
  try {
    bitmap_.assign(blocks_ / 8 + 1, 0);
    ok_ = true;
  } catch (const std::bad_alloc &) {
    ok_ = false;
  }
}

int CarouselFile::take(std::span<const std::uint8_t> d) {
  const bool trace = dbg(3);
  const bool sized = d.size() == f_.blocksize;
  std::uint32_t version = 0, index = 0, block = 0;
  // The header is parsed only when the datagram can hold one. Shorter datagrams fail the size
  // check anyway, since the block size always exceeds the header.
  if (d.size() >= MC_BLOCK_HEADER) {
    version = be32(&d[0]);
    index = be32(&d[4]);
    block = be32(&d[8]);
    if (trace) trace_printf_pre(" >> Parsing block [%u:%u:%u]", version, index, block);
  }
  // Size and index are checked before version, so datagrams of other objects are discarded and
  // never abort the download.
  if (!sized || index != f_.index) {
    if (trace)
      trace_printf_pre(sized ? " -> discarding (wrong object number)\n" : " -> discarding (unexpected blocksize!)\n");
    return DISCARDED;
  }
  if (version != f_.version) {
    if (trace) trace_printf_pre("Aborting download (object has been updated)\n");
    return VBC_ERR_UPDATED;
  }
  // Block numbers start at 1, so block 0 and numbers past the count are dropped.
  if (block < 1 || block > blocks_) {
    if (trace) trace_printf_pre(" -> discarding (block number out of range)\n");
    return DISCARDED;
  }
  if (trace) trace_printf_pre(" -> writing to disk\n");
  const std::uint32_t b = block - 1;
  const auto bit = static_cast<std::uint8_t>(1u << (b % 8));
  if (bitmap_[b / 8] & bit) return REPEATED;
  // The offset is (block − 1) × payload. The last block writes only the remainder: for 1001 bytes
  // at a payload of 100, block 11 writes 1 byte at offset 1000.
  const off_t offset = static_cast<off_t>(b) * payload_;
  const bool last = block == blocks_;
  const std::size_t len = last ? f_.size - static_cast<std::size_t>(offset) : payload_;
  bitmap_[b / 8] |= bit;
  if (int w = write_block(fd_, &d[MC_BLOCK_HEADER], len, offset, last)) return w;
  ++written_;
  // The file is COMPLETE exactly when every distinct block has been written once.
  return written_ == blocks_ ? COMPLETE : NEW;
}

}  // namespace vela::vbc
