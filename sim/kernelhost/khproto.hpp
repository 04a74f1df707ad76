// The kernel host's protocol: fixed records on a Unix stream socket, one connection per open
// device, one request answered at a time. A mapping's reply carries the memory's descriptor.
// Where the host does not read and write the caller's memory itself (a user-mode emulator has
// no process_vm_readv), it asks the caller while the request runs: a Reply of kind kPeek or
// kPoke, which the caller answers with a Reply of kind kAnswer (a peek's bytes follow it; a
// poke's bytes follow the host's record).
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace khost::proto {

enum Op : uint32_t { kOpen = 1, kIoctl = 2, kMmap = 3, kRead = 4 };
enum Kind : uint32_t { kAnswer = 0, kPeek = 1, kPoke = 2 };

// The most a peek or a poke moves at once (user structures are small).
constexpr uint32_t kMaxUserCopy = 1u << 20;

struct Request {
  uint32_t op;
  int32_t pid;       // not taken: user addresses are always the connected process's
  uint64_t cmd;      // ioctl number
  uint64_t arg;      // ioctl argument
  uint64_t len;      // mmap or read length
  int64_t offset;    // mmap or read offset in bytes
  char path[96];     // open
};

struct Reply {
  int64_t result;    // kernel result: 0, a count, or a negative error number
  int64_t offset;    // mmap: offset in the passed descriptor; peek and poke: the user address
  uint32_t datalen;  // read and a peek's answer: bytes following the reply; peek, poke: length
  uint32_t kind;     // Kind
};

}  // namespace khost::proto
