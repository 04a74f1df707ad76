// The kernel host's protocol: fixed records on a Unix stream socket, one connection per open
// device, one request answered at a time. A mapping's reply carries the memory's descriptor.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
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

// Sends all of `len` bytes (no SIGPIPE); false when the peer is gone.
inline bool write_all(int fd, const void *data, size_t len) {
  auto *p = static_cast<const char *>(data);
  while (len > 0) {
    ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= size_t(n);
  }
  return true;
}

}  // namespace khost::proto
