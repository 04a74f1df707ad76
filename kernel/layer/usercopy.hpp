// Copies within this process that fail with EFAULT on a bad address instead of faulting: the
// bytes go through a pipe, whose write and read the kernel checks (and so does a user-mode
// emulator, whose program addresses are not the host's). For the kernel layer's user memory
// where the system cannot read another process's memory (no process_vm_readv under qemu-user).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include "vela/io.hpp"

namespace khost {

// 0, or -EFAULT (or the pipe's error) with nothing promised about `to`.
inline int checked_copy(void *to, const void *from, size_t n) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -errno;
  auto *dst = static_cast<char *>(to);
  auto *src = static_cast<const char *>(from);
  int result = 0;
  while (n > 0 && result == 0) {
    const size_t chunk = std::min<size_t>(n, 4096);  // well within a pipe's buffer
    const ssize_t w = vela::io::retry([&] { return ::write(p[1], src, chunk); });
    if (w <= 0) {
      result = w < 0 ? -errno : -EFAULT;
      break;
    }
    // What went into the pipe is there to read: only a bad `to` fails (EFAULT).
    if (!vela::io::read_full(p[0], dst, size_t(w))) {
      result = -errno;
      break;
    }
    src += w;
    dst += w;
    n -= size_t(w);
  }
  ::close(p[0]);
  ::close(p[1]);
  return result;
}

}  // namespace khost
