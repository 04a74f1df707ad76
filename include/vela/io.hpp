// Descriptor helpers every component shares: system calls repeated when a signal interrupts
// them, transfers of a whole buffer, bounded reads to the end of a file, waits with a deadline,
// and descriptors passed over a Unix socket. Header-only, so that libraries, programs and
// simulators use the same few lines without a link dependency (only poll_until reads the clock
// of libboxenv, and only a caller of it links that library).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "vela/clock.hpp"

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

// Writes all of `n` bytes at `offset` (the file position is left alone); false on an error or
// when a write moves nothing (errno EIO then).
inline bool pwrite_full(int fd, const void *data, size_t n, off_t offset) {
  return whole(static_cast<const char *>(data), n, [fd, &offset](const char *p, size_t k) {
    const ssize_t r = ::pwrite(fd, p, k, offset);
    if (r > 0) offset += r;
    return r;
  });
}

// Reads until `n` bytes are in or the data ends: the count read (below `n` only at the end of
// the data) or -1 on an error.
inline ssize_t read_upto(int fd, void *data, size_t n) {
  char *p = static_cast<char *>(data);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = retry([&] { return ::read(fd, p + got, n - got); });
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// Reads to the end of the data into *out (replacing it), refusing more than `limit` bytes: a
// source that never ends (a link to /dev/zero) stops one chunk past the limit. 0, or -1 with
// errno EFBIG when the data is longer than `limit`, or the read's errno.
inline int read_to_end(int fd, std::string *out, size_t limit) {
  out->clear();
  char chunk[4096];
  for (;;) {
    const ssize_t r = retry([&] { return ::read(fd, chunk, sizeof chunk); });
    if (r < 0) return -1;
    if (r == 0) return 0;
    out->append(chunk, static_cast<size_t>(r));
    if (out->size() > limit) {
      errno = EFBIG;
      return -1;
    }
  }
}

// Why read_regular_file gave up.
enum class file_status {
  ok,
  cannot_open,  // errno tells why
  not_regular,  // a directory, device, FIFO or socket
  too_large,    // more than the limit, measured or read
  cannot_read,  // errno tells why
};

// Reads a whole regular file of at most `limit` bytes into *out. Anything else is refused before
// a byte is read: a FIFO would block the reader for ever (it is opened without waiting for a
// writer) and a link to /dev/zero would grow it without end. A file that grows past the limit
// while it is read is refused too.
inline file_status read_regular_file(const char *path, size_t limit, std::string *out) {
  out->clear();
  const int fd = retry([&] { return ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) return file_status::cannot_open;
  struct stat st;
  file_status status = file_status::ok;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    status = file_status::not_regular;
  else if (static_cast<uintmax_t>(st.st_size) > limit)
    status = file_status::too_large;
  else if (read_to_end(fd, out, limit) != 0)
    status = errno == EFBIG ? file_status::too_large : file_status::cannot_read;
  const int saved = errno;
  ::close(fd);
  errno = saved;
  if (status != file_status::ok) out->clear();
  return status;
}

// poll(2) through the process's clock until a descriptor is ready or `deadline_ms` (on
// vela::clock().monotonic_ms()) has come: a signal or a wake-up before the deadline waits
// again. poll's result: 0 once the deadline has come, -1 on an error other than EINTR.
inline int poll_until(struct pollfd *fds, nfds_t count, int64_t deadline_ms) {
  for (;;) {
    int64_t left = deadline_ms - vela::clock().monotonic_ms();
    if (left < 0) left = 0;
    if (left > INT32_MAX) left = INT32_MAX;
    const int r = vela::clock().poll(fds, count, static_cast<int>(left));
    if ((r < 0 && errno == EINTR) || (r == 0 && left > 0)) continue;
    return r;
  }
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
