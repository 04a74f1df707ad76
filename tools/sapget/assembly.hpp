// sapget's gathering of a file from its numbered data blocks, in any order, in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

namespace sapget {

// What one data datagram did.
enum class block_result {
  stored,      // a missing block, now held
  duplicate,   // a block already held: nothing changed
  new_file,    // its file-id flag differs from the first block's: another file has started
  too_short,   // shorter than a block header: not a block
  bad_number,  // block number 0, or beyond the block count
  bad_size,    // not the block size (the last block: empty or larger than a block)
  no_memory,   // its payload could not be held
};

// What the caller reports about a datagram.
struct block_info {
  unsigned long index = 0;  // block number - 1
  size_t size = 0;          // payload size
  int flag = 0;             // file-id flag
  bool first = false;       // the first block of this file
};

class assembly {
 public:
  // Starts a file of `count` blocks of `size` bytes, the last one carrying the remainder; drops
  // whatever was held. The block array is allocated here (std::bad_alloc when it cannot be).
  void start(unsigned long block_size, unsigned long block_count);
  // Drops every block.
  void clear();

  block_result add(std::span<const uint8_t> datagram, block_info &info);

  unsigned long block_count() const { return count_; }
  unsigned long block_size() const { return size_; }
  size_t last_size() const { return last_size_; }
  unsigned long missing() const { return missing_; }
  unsigned long received() const { return count_ - missing_; }
  // Block i's payload; empty while it is missing.
  std::span<const uint8_t> block(unsigned long i) const;

 private:
  struct free_release {
    void operator()(uint8_t *p) const { std::free(p); }
  };
  using buffer = std::unique_ptr<uint8_t[], free_release>;

  std::vector<buffer> blocks_;
  unsigned long count_ = 0, size_ = 0, missing_ = 0;
  size_t last_size_ = 0;
  int first_flag_ = -1;  // file-id flag of the first block, -1 before it
};

}  // namespace sapget
