// Data blocks: flags byte (bit 0 the file-id flag), 3 bytes not examined, big-endian block
// number from 1, then the payload: exactly the block size, except the last block, which carries
// the remainder (at least one byte, at most a block).
#include "assembly.hpp"

#include <cstring>

#include "announcement.hpp"

namespace sapget {

void assembly::start(unsigned long block_size, unsigned long block_count) {
  clear();
  blocks_.resize(block_count);
  count_ = block_count;
  size_ = block_size;
  missing_ = block_count;
}

void assembly::clear() {
  blocks_.clear();
  blocks_.shrink_to_fit();
  count_ = size_ = missing_ = 0;
  last_size_ = 0;
  first_flag_ = -1;
}

block_result assembly::add(std::span<const uint8_t> d, block_info &info) {
  info = block_info{};
  if (d.size() < block_header) return block_result::too_short;
  const uint32_t number = static_cast<uint32_t>(d[4]) << 24 | static_cast<uint32_t>(d[5]) << 16 |
                          static_cast<uint32_t>(d[6]) << 8 | d[7];
  info.index = static_cast<unsigned long>(number) - 1;
  info.size = d.size() - block_header;
  info.flag = d[0] & 1;
  if (number == 0 || info.index >= count_) return block_result::bad_number;
  if (first_flag_ < 0) {
    first_flag_ = info.flag;
    info.first = true;
  } else if (info.flag != first_flag_) {
    return block_result::new_file;
  }
  if (blocks_[info.index]) return block_result::duplicate;
  const bool last = info.index == count_ - 1;
  if (last ? info.size == 0 || info.size > size_ : info.size != size_) return block_result::bad_size;
  buffer b(static_cast<uint8_t *>(std::malloc(info.size)));
  if (!b) return block_result::no_memory;
  std::memcpy(b.get(), d.data() + block_header, info.size);
  blocks_[info.index] = std::move(b);
  if (last) last_size_ = info.size;
  --missing_;
  return block_result::stored;
}

std::span<const uint8_t> assembly::block(unsigned long i) const {
  if (i >= count_ || !blocks_[i]) return {};
  return {blocks_[i].get(), i + 1 == count_ ? last_size_ : size_};
}

}  // namespace sapget
