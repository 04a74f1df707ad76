// The kernel host's protocol: fixed records on a Unix stream socket, one connection per open
// device, one request answered at a time. A mapping's reply carries the memory's descriptor.
#pragma once

#include <cstdint>

namespace khost::proto {

enum Op : uint32_t { kOpen = 1, kIoctl = 2, kMmap = 3, kRead = 4 };

struct Request {
  uint32_t op;
  int32_t pid;       // the process whose memory user addresses refer to (0: the peer)
  uint64_t cmd;      // ioctl number
  uint64_t arg;      // ioctl argument
  uint64_t len;      // mmap or read length
  int64_t offset;    // mmap or read offset in bytes
  char path[96];     // open
};

struct Reply {
  int64_t result;    // kernel result: 0, a count, or a negative error number
  int64_t offset;    // mmap: offset in the passed descriptor
  uint32_t datalen;  // read: bytes following the reply
  uint32_t pad;
};

}  // namespace khost::proto
