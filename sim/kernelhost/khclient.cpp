// Client side of the kernel host (khclient.h).
#include "khclient.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "boxerrno.hpp"
#include "khproto.hpp"
#include "vela/io.hpp"
#include "usercopy.hpp"

namespace {

using namespace khost::proto;

// Receives exactly `len` bytes, taking a descriptor that comes with them.
bool read_all(int fd, void *data, size_t len, int *passed) {
  // Loops until every byte has arrived; a descriptor may ride on any chunk of the stream, not only
  // the first.
  auto *p = static_cast<char *>(data);
  while (len > 0) {
    int got = -1;
    ssize_t n = vela::io::recv_fd(fd, &got, p, len);
    // Only the first descriptor is kept, and only when the caller offered a slot still at -1; any
    // other is closed at once so none is left open.
    if (got >= 0) {
      if (passed && *passed < 0)
        *passed = got;
      else
        close(got);
    }
    // Zero means the host closed the connection; bytes already read are dropped and the whole read
    // fails.
    if (n <= 0) return false;
    p += n;
    len -= size_t(n);
  }
  return true;
}

// The host's peek or poke of this process's memory, answered; false when the connection fails.
bool serve_copy(int fd, const Reply &ask) {
  // An oversized length (above 1 MiB) or an unknown kind returns false, which makes call give up
  // with -EIO.
  if (ask.datalen > kMaxUserCopy || (ask.kind != kPeek && ask.kind != kPoke)) return false;
  std::vector<char> buf(ask.datalen);
  // For peek and poke the reply's offset field holds an address in this process.
  void *user = reinterpret_cast<void *>(static_cast<uintptr_t>(ask.offset));
  Reply ans{};
  if (ask.kind == kPeek) {
    ans.result = khost::checked_copy(buf.data(), user, buf.size());
    // After a failed peek no bytes follow the answer; the host gets only the negative result.
    ans.datalen = ans.result == 0 ? ask.datalen : 0;
    return vela::io::send_full(fd, &ans, sizeof ans) && vela::io::send_full(fd, buf.data(), ans.datalen);
  }
  // A poke's bytes follow the host's record and must be drained before answering, even if the copy
  // then faults, or the stream falls out of step.
  if (!read_all(fd, buf.data(), buf.size(), nullptr)) return false;
  ans.result = khost::checked_copy(user, buf.data(), buf.size());
  return vela::io::send_full(fd, &ans, sizeof ans);
}

long call(int fd, Request &req, Reply &rep, int *passed = nullptr) {
  req.pid = getpid();
  if (!vela::io::send_full(fd, &req, sizeof req)) return -EIO;
  // The host may ask any number of peeks or pokes while a request runs; only a kAnswer record ends
  // the loop.
  for (;;) {
    if (!read_all(fd, &rep, sizeof rep, passed)) return -EIO;
    if (rep.kind == kAnswer) return 0;
    if (!serve_copy(fd, rep)) return -EIO;
  }
}

}  // namespace

extern "C" {

int khclient_open(const char *socket_path, const char *path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Lengths must be strictly below the buffers so the terminating NUL fits and both strcpy calls
  // stay in bounds.
  if (!socket_path || !path || std::strlen(socket_path) >= sizeof addr.sun_path ||
      std::strlen(path) >= sizeof(Request::path))
    return -ENAMETOOLONG;
  std::strcpy(addr.sun_path, socket_path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    int e = errno;
    close(fd);
    // No socket file or no listener is reported as -ENODEV, as a missing device would be.
    return e == ENOENT || e == ECONNREFUSED ? -ENODEV : -e;
  }
  // The kernel host reads and writes this process's memory as the kernel would.
  ucred cred{};
  socklen_t len = sizeof cred;
  // Allows the host's process to trace this one; if the peer credentials cannot be read this is
  // silently skipped.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) prctl(PR_SET_PTRACER, cred.pid);
  Request req{};
  req.op = kOpen;
  std::strcpy(req.path, path);
  Reply rep{};
  long r = call(fd, req, rep);
  if (r == 0) r = khost::host_result(rep.result);
  // Transport and kernel errors alike close the connection, so a caller never holds a descriptor
  // for a device that was not opened.
  if (r < 0) {
    close(fd);
    return int(r);
  }
  return fd;
}

long khclient_ioctl(int fd, unsigned long cmd, unsigned long arg) {
  Request req{};
  req.op = kIoctl;
  req.cmd = cmd;
  req.arg = arg;
  Reply rep{};
  long r = call(fd, req, rep);
  // A nonzero r is a transport failure and is returned as is; otherwise the kernel's result is
  // translated.
  return r ? r : khost::host_result(rep.result);
}

void *khclient_mmap(int fd, void *addr, size_t len, int prot, int flags, off_t offset,
                    int *error) {
  // Lets a caller pass a null error pointer.
  int dummy;
  if (!error) error = &dummy;
  Request req{};
  req.op = kMmap;
  req.len = len;
  req.offset = offset;
  Reply rep{};
  int mem = -1;
  long r = call(fd, req, rep, &mem);
  if (r == 0) r = khost::host_result(rep.result);
  // A successful reply that carried no descriptor cannot be mapped.
  if (r == 0 && mem < 0) r = -EIO;
  void *p = MAP_FAILED;
  if (r == 0) {
    // Maps at the offset the host returned within the passed descriptor, not the offset that was
    // requested.
    p = mmap(addr, len, prot, flags, mem, off_t(rep.offset));
    if (p == MAP_FAILED) r = -errno;
  }
  // The mapping outlives the closed descriptor; *error then becomes 0 on success or a positive
  // error number.
  if (mem >= 0) close(mem);
  *error = int(-r);
  return p;
}

long khclient_read(int fd, void *buf, size_t len, off_t offset) {
  Request req{};
  req.op = kRead;
  req.len = len;
  req.offset = offset;
  Reply rep{};
  long r = call(fd, req, rep);
  if (r) return r;
  // A negative result comes with no data bytes.
  if (rep.result < 0) return khost::host_result(rep.result);
  // A length above `len` is refused, so nothing is written past the caller's buffer.
  if (rep.datalen > len || !read_all(fd, buf, rep.datalen, nullptr)) return -EIO;
  return long(rep.datalen);
}

}  // extern "C"
