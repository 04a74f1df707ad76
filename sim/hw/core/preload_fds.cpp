// The descriptor table of libhwsim.so and the calls on a simulated device: opens, reads,
// writes, ioctls, mappings and closes, with the faults set on the device.
#include "core/preload.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

namespace hwsim::preload {

thread_local int t_inside = 0;

// A function-local static is built on the first call from any unit, so no unit depends on the
// order in which static objects of the library are constructed.
Table &table() {
  static Table *t = new Table;
  return *t;
}
std::atomic<int> g_tracked{0};
std::atomic<int> g_mapped{0};

std::optional<Tracked> lookup(int fd) {
  // The relaxed count skips the mutex while nothing is tracked, which is the common case. The
  // entry is returned as a copy, so the caller keeps the open file alive after the lock is
  // released.
  if (g_tracked.load(std::memory_order_relaxed) == 0) return std::nullopt;
  auto &t = table();
  std::lock_guard g(t.mu);
  auto it = t.fds.find(fd);
  if (it == t.fds.end()) return std::nullopt;
  return it->second;
}

void track(int fd, Tracked tr) {
  auto &t = table();
  std::lock_guard g(t.mu);
  // The count rises even when `fd` is already in the map. A dup is tracked with the same `refs`
  // pointer, so every descriptor of one open file shares this counter.
  ++*tr.refs;
  if (t.fds.emplace(fd, std::move(tr)).second) g_tracked.fetch_add(1);
}

// Removes a descriptor; returns its entry when this was the open file's last descriptor.
std::optional<Tracked> untrack(int fd, bool *was_tracked) {
  auto &t = table();
  std::lock_guard g(t.mu);
  auto it = t.fds.find(fd);
  *was_tracked = it != t.fds.end();
  if (!*was_tracked) return std::nullopt;
  // The entry is copied before it is erased, so its open file and counter outlive the table slot.
  Tracked tr = it->second;
  t.fds.erase(it);
  g_tracked.fetch_sub(1);
  // For example, an open followed by a dup leaves the counter at 2. The first untrack brings it to
  // 1 and returns nothing. The second brings it to 0 and hands back the entry for close_device.
  if (--*tr.refs == 0) return tr;
  return std::nullopt;
}

namespace {

// Takes the machine's lock only for devices whose `locked_calls()` asks for it. Other devices run
// their calls without it.
class ModelLock {
 public:
  ModelLock(hwsim::Machine &m, hwsim::Device &d) {
    if (d.locked_calls()) lock_.emplace(m);
  }

 private:
  std::optional<hwsim::Lock> lock_;
};

// The errno comes from argument `index` when that argument parses as one, otherwise from
// `fallback`. ioctl faults read index 1, and the other faults read index 0.
int fault_errno(const hwsim::Fault &f, size_t index, int fallback) {
  if (index < f.args.size())
    if (auto e = hwsim::parse_errno(f.args[index])) return *e;
  return fallback;
}

// Keeps a FIFO-backed descriptor readable exactly while the model has data for it.
void sync_ready(hwsim::Open &o) {
  hwsim::Device &d = *o.device;
  if (d.backing() != hwsim::Backing::Fifo) return;
  REAL(ioctl_fn, ioctl);
  REAL(write_fn, write);
  int avail = 0;
  // FIONREAD tells how many token bytes are waiting in the wake FIFO. The FIFO holds one byte
  // while the model is readable and none otherwise, so poll and select on the descriptor follow
  // the model.
  if (real_ioctl(o.fd, FIONREAD, &avail) != 0) return;
  bool ready = d.readable(o);
  if (ready && avail == 0) {
    char token = 1;
    (void)!real_write(o.fd, &token, 1);
  } else if (!ready && avail > 0) {
    hwsim::drain_fd(o.fd);
  }
}

// Failures come back as a negative errno instead of -1, so open_model sets errno in one place.
int make_descriptor(hwsim::Machine &m, hwsim::Device &d, hwsim::Open &o, int flags) {
  int cloexec = flags & O_CLOEXEC;
  switch (d.backing()) {
    case hwsim::Backing::Memfd: {
      int fd = ::memfd_create(("hwsim-" + d.name()).c_str(), cloexec ? MFD_CLOEXEC : 0);
      return fd < 0 ? -errno : fd;
    }
    case hwsim::Backing::Fifo: {
      std::string fifo = m.path(d.name() + "/wake");
      // Every open of the device shares the FIFO at this path, so an existing one (EEXIST) is
      // reused.
      if (::mkfifo(fifo.c_str(), 0644) != 0 && errno != EEXIST) return -errno;
      REAL(open_fn, open);
      // O_RDWR keeps the open from waiting for a writer, and O_NONBLOCK keeps a drain of an empty
      // FIFO from hanging.
      int fd = real_open(fifo.c_str(), O_RDWR | O_NONBLOCK | cloexec);
      return fd < 0 ? -errno : fd;
    }
    case hwsim::Backing::Custom:
      return d.descriptor(o);
  }
  return -ENODEV;
}

// The sanitizer runtime has read its options by now (it comes first in the process): the
// program's children get the options the launcher saved for them.
__attribute__((constructor)) void restore_sanitizer_options() {
  if (const char *saved = std::getenv(hwsim::kSavedAsanOptionsEnv)) {
    ::setenv("ASAN_OPTIONS", saved, 1);
    ::unsetenv(hwsim::kSavedAsanOptionsEnv);
  }
}

}  // namespace

int open_model(hwsim::Machine &m, const std::string &name, int flags) {
  std::string err;
  // The device lookup, the open-fails fault and the model's open all run under the machine's lock.
  hwsim::Lock lock(m);
  hwsim::Device *d = m.device(name, &err);
  if (!d) {
    errno = ENODEV;
    return -1;
  }
  if (auto f = d->faults().take("open-fails")) {
    errno = fault_errno(*f, 0, EIO);
    return -1;
  }
  auto o = std::make_shared<hwsim::Open>();
  o->flags = flags;
  o->device = d;
  int fd = make_descriptor(m, *d, *o, flags);
  if (fd < 0) {
    errno = -fd;
    return -1;
  }
  o->fd = fd;
  int res = d->open(*o);
  // When the model refuses, the descriptor is not tracked yet, so it is closed with the C
  // library's close, and the model's negative errno becomes errno.
  if (res < 0) {
    REAL(close_fn, close);
    real_close(fd);
    errno = -res;
    return -1;
  }
  // The counter starts at 0, and track raises it to 1.
  track(fd, Tracked{o, &m, std::make_shared<int>(0)});
  // After tracking, a FIFO descriptor turns readable at once if the model already holds data for
  // it.
  sync_ready(*o);
  return fd;
}

mode_t mode_arg(int flags, va_list ap) {
  // O_TMPFILE shares bits with O_DIRECTORY, so the whole mask is compared. The variadic mode is
  // read only when the flags say it was passed.
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) return va_arg(ap, mode_t);
  return 0;
}

ssize_t dev_read(Tracked &t, void *buf, size_t n) {
  Inside inside;
  hwsim::Open &o = *t.open;
  hwsim::Device &d = *o.device;
  for (;;) {
    ssize_t r;
    {
      ModelLock lock(*t.machine, d);
      auto faults = d.faults();
      if (auto f = faults.take("read-fails")) {
        r = -fault_errno(*f, 0, EIO);
      } else {
        // The fault's number caps the request. For example, a read of 64 bytes under a short-read
        // of 8 asks the model for 8.
        if (auto f = faults.take("short-read")) n = std::min<size_t>(n, f->number(0, 0));
        r = d.read(o, buf, n);
      }
      // This runs under the same lock as the read, so the FIFO's readiness matches what the model
      // has left.
      sync_ready(o);
    }
    // The wait happens outside the model's lock so data can arrive meanwhile. The one-second
    // timeout makes a missed wake-up recheck the model after at most a second.
    if (r == -EAGAIN && !o.nonblocking() && d.backing() == hwsim::Backing::Fifo) {
      // A blocking read waits for the model's data: the wake FIFO turns readable.
      struct pollfd p {o.fd, POLLIN, 0};
      ::poll(&p, 1, 1000);
      continue;
    }
    if (r < 0) {
      errno = static_cast<int>(-r);
      return -1;
    }
    return r;
  }
}

ssize_t dev_write(Tracked &t, const void *buf, size_t n) {
  Inside inside;
  hwsim::Open &o = *t.open;
  hwsim::Device &d = *o.device;
  ssize_t r;
  {
    ModelLock lock(*t.machine, d);
    auto faults = d.faults();
    if (auto f = faults.take("write-fails")) {
      r = -fault_errno(*f, 0, EIO);
    } else {
      if (auto f = faults.take("short-write")) n = std::min<size_t>(n, f->number(0, 0));
      // The model's write takes a non-const buffer, and the caller's const is cast away for it.
      r = d.write(o, const_cast<void *>(buf), n);
    }
    sync_ready(o);
  }
  if (r < 0) {
    errno = static_cast<int>(-r);
    return -1;
  }
  return r;
}

int dev_ioctl(Tracked &t, unsigned long request, uintptr_t arg) {
  Inside inside;
  hwsim::Open &o = *t.open;
  hwsim::Device &d = *o.device;
  int r;
  {
    ModelLock lock(*t.machine, d);
    // The fault is matched against the request number written in decimal.
    if (auto f = d.faults().take_for("ioctl-fails", std::to_string(request))) {
      r = -fault_errno(*f, 1, EIO);
    } else {
      r = d.ioctl(o, request, hwsim::IoctlArg{arg});
    }
    sync_ready(o);
  }
  if (r < 0) {
    errno = -r;
    return -1;
  }
  return r;
}

// The simulated device behind a descriptor that is to be mapped, if any.
std::optional<Tracked> mapped_device(int fd, int flags) {
  // Anonymous mappings and the simulation's own mappings never go to a model.
  if (t_inside || fd < 0 || (flags & MAP_ANONYMOUS)) return std::nullopt;
  return lookup(fd);
}

void *map_device(Tracked &t, void *addr, size_t len, int prot, int flags, int64_t off) {
  Inside inside;
  hwsim::Open &o = *t.open;
  hwsim::Device &d = *o.device;
  void *p;
  int err = 0;
  {
    ModelLock lock(*t.machine, d);
    if (auto f = d.faults().take("mmap-fails")) {
      p = MAP_FAILED;
      err = fault_errno(*f, 0, ENOMEM);
    } else {
      p = d.mmap(o, addr, len, prot, flags, off, err);
    }
  }
  if (p == MAP_FAILED) {
    // A model that fails without setting `err` is reported as ENODEV.
    errno = err ? err : ENODEV;
    return MAP_FAILED;
  }
  auto &tb = table();
  std::lock_guard g(tb.mu);
  // The key is the start address, so unmap_device serves only an unmap that begins exactly there.
  tb.maps[reinterpret_cast<uintptr_t>(p)] = Mapping{len, t};
  g_mapped.fetch_add(1);
  return p;
}

bool unmap_device(void *addr, size_t len, int *res) {
  if (t_inside || g_mapped.load(std::memory_order_relaxed) == 0) return false;
  std::optional<Mapping> m;
  {
    auto &tb = table();
    std::lock_guard g(tb.mu);
    auto it = tb.maps.find(reinterpret_cast<uintptr_t>(addr));
    if (it == tb.maps.end()) return false;
    m = it->second;
    // The entry is erased before the model is called, so it is gone whether or not the model's
    // munmap succeeds.
    tb.maps.erase(it);
    g_mapped.fetch_sub(1);
  }
  Inside inside;
  hwsim::Open &o = *m->t.open;
  int r;
  {
    ModelLock lock(*m->t.machine, *o.device);
    r = o.device->munmap(o, addr, len);
  }
  if (r < 0) {
    errno = -r;
    *res = -1;
    return true;
  }
  // 1: the model unmapped it itself; 0: the mapping is the C library's to remove.
  if (r == 1) {
    *res = 0;
    return true;
  }
  // Returning false leaves the interposed munmap to remove the pages through the C library.
  return false;
}

void close_device(Tracked &last) {
  Inside inside;
  hwsim::Open &o = *last.open;
  ModelLock lock(*last.machine, *o.device);
  o.device->close(o);
}

ssize_t fd_read(int fd, void *buf, size_t n) {
  if (!t_inside)
    if (auto t = lookup(fd)) return dev_read(*t, buf, n);
  REAL(read_fn, read);
  return real_read(fd, buf, n);
}

ssize_t fd_write(int fd, const void *buf, size_t n) {
  if (!t_inside)
    if (auto t = lookup(fd)) return dev_write(*t, buf, n);
  REAL(write_fn, write);
  return real_write(fd, buf, n);
}

int close_fd(int fd) {
  REAL(close_fn, close);
  if (!t_inside && g_tracked.load(std::memory_order_relaxed) > 0) {
    bool was;
    auto last = untrack(fd, &was);
    // The device hears of the last close before its descriptor is closed.
    if (last) close_device(*last);
    if (was) {
      int r = real_close(fd);
      if (last) {
        // close-fails is checked only for an open file's last descriptor and only after the real
        // close, so the descriptor is gone even when close reports failure.
        auto faults = last->open->device->faults();
        Inside inside;
        hwsim::Lock lock(*last->machine);
        if (auto f = faults.take("close-fails")) {
          errno = fault_errno(*f, 0, EIO);
          return -1;
        }
      }
      return r;
    }
  }
  return real_close(fd);
}

namespace {

// stdio on a simulated device: the stream's reads, writes, seeks and close go through the
// interposed calls to the model (the C library's own would reach only the memory file).
int cookie_fd(void *c) { return static_cast<int>(reinterpret_cast<intptr_t>(c)); }

}  // namespace

FILE *device_stream(int fd, const char *mode) {
  // The cookie is the descriptor number itself, not a pointer, so the stream holds no memory of
  // its own.
  static const cookie_io_functions_t io = {
      [](void *c, char *buf, size_t n) -> ssize_t { return fd_read(cookie_fd(c), buf, n); },
      [](void *c, const char *buf, size_t n) -> ssize_t {
        ssize_t w = fd_write(cookie_fd(c), buf, n);
        // A stdio cookie write signals an error by returning 0, so a negative result becomes 0.
        return w < 0 ? 0 : w;
      },
      [](void *c, off64_t *pos, int whence) -> int {
        // Seeks go to the descriptor's own offset through lseek64.
        off64_t p = ::lseek64(cookie_fd(c), *pos, whence);
        if (p < 0) return -1;
        *pos = p;
        return 0;
      },
      [](void *c) -> int { return close_fd(cookie_fd(c)); },
  };
  FILE *f = ::fopencookie(reinterpret_cast<void *>(static_cast<intptr_t>(fd)), mode, io);
  if (!f) {
    int e = errno;
    // Closing through close_fd lets the device hear of the close. errno is saved around it so the
    // caller sees fopencookie's failure.
    close_fd(fd);
    errno = e;
  }
  return f;
}

int fopen_flags(const char *mode) {
  int flags = 0;
  switch (mode[0]) {
    case 'r':
      flags = O_RDONLY;
      break;
    case 'w':
      flags = O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case 'a':
      flags = O_WRONLY | O_CREAT | O_APPEND;
      break;
    default:
      return -1;
  }
  for (const char *c = mode + 1; *c; ++c) {
    // For example, "r+e" gives O_RDWR | O_CLOEXEC. Letters other than '+' and 'e', such as 'b',
    // leave the flags unchanged.
    if (*c == '+') flags = (flags & ~O_ACCMODE) | O_RDWR;
    if (*c == 'e') flags |= O_CLOEXEC;
  }
  return flags;
}

}  // namespace hwsim::preload
