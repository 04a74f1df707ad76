// Descriptor helpers every component shares: system calls repeated when a signal interrupts
// them, transfers of a whole buffer, and descriptors passed over a Unix socket. Header-only, so
// that libraries, programs and simulators use the same few lines without a link dependency.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace vela::io {

// Calls `call` again for as long as it fails with EINTR; returns its last result.
template <typename F>
auto retry(F call) {
  decltype(call()) r;
  do r = call();
  while (r < 0 && errno == EINTR);
  return r;
}

// Moves all of `n` bytes at `p` with `step(p, left)` (a read, write or send); false on an error
// or when a step moves nothing (errno EIO then).
template <typename Byte, typename Step>
bool whole(Byte *p, size_t n, Step step) {
  while (n > 0) {
    const ssize_t r = retry([&] { return step(p, n); });
    if (r <= 0) {
      if (r == 0) errno = EIO;
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Reads exactly `n` bytes; false on an error or when the data ends first (errno EIO then).
inline bool read_full(int fd, void *data, size_t n) {
  return whole(static_cast<char *>(data), n, [fd](char *p, size_t k) { return ::read(fd, p, k); });
}

// Writes all of `n` bytes; false on an error.
inline bool write_full(int fd, const void *data, size_t n) {
  return whole(static_cast<const char *>(data), n,
               [fd](const char *p, size_t k) { return ::write(fd, p, k); });
}

// Sends all of `n` bytes on a socket without SIGPIPE; false when the peer is gone or on an error.
inline bool send_full(int sock, const void *data, size_t n) {
  return whole(static_cast<const char *>(data), n,
               [sock](const char *p, size_t k) { return ::send(sock, p, k, MSG_NOSIGNAL); });
}

// Sends `len` bytes (one byte when `len` is 0) with the descriptor `fd` (none when -1) over a
// Unix socket, without SIGPIPE; the count sent or -1.
inline ssize_t send_fd(int sock, int fd, const void *data, size_t len) {
  char dummy = 0;
  iovec iov{len ? const_cast<void *>(data) : &dummy, len ? len : 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  return retry([&] { return ::sendmsg(sock, &msg, MSG_NOSIGNAL); });
}

// Receives up to `len` bytes (one discarded byte when `len` is 0) and the descriptor that came
// with them into *fd (close-on-exec; -1 when none came; any further one is closed). The count
// received, 0 at the end, or -1.
inline ssize_t recv_fd(int sock, int *fd, void *data, size_t len) {
  *fd = -1;
  char dummy;
  iovec iov{len ? data : &dummy, len ? len : 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = retry([&] { return ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC); });
  if (n < 0) return n;
  for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int got;
      std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
      if (*fd < 0)
        *fd = got;
      else
        ::close(got);
    }
  }
  return n;
}

}  // namespace vela::io
