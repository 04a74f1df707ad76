// libhwsim.so: preloaded (or linked) in front of the C library, it serves the box's device paths
// from the device models of the machine named by HWSIM_STATE. An open of a path that resolves to
// VELA_ROOT + a box path of the machine's devices.conf gets a real descriptor (memory file, wake
// FIFO or a model's own) and from then on read, write, ioctl, mmap, munmap, dup and close of that
// descriptor go to the model. Everything else passes straight to the C library.
//
// The box is built with 64-bit file offsets: the C library's headers then turn its calls into
// calls of the 64-bit entry points (open64, openat64, __open64_2, mmap64, ...). This file defines
// the plain and the 64-bit entry points side by side, under their own names, so it alone is
// compiled without that renaming.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "hwsim/hwsim.hpp"

namespace {

using open_fn = int (*)(const char *, int, ...);
using openat_fn = int (*)(int, const char *, int, ...);
using open2_fn = int (*)(const char *, int);
using openat2_fn = int (*)(int, const char *, int);
using read_fn = ssize_t (*)(int, void *, size_t);
using readchk_fn = ssize_t (*)(int, void *, size_t, size_t);
using write_fn = ssize_t (*)(int, const void *, size_t);
using ioctl_fn = int (*)(int, unsigned long, ...);
using mmap_fn = void *(*)(void *, size_t, int, int, int, off_t);
using mmap64_fn = void *(*)(void *, size_t, int, int, int, off64_t);
using munmap_fn = int (*)(void *, size_t);
using close_fn = int (*)(int);
using dup_fn = int (*)(int);
using dup2_fn = int (*)(int, int);
using dup3_fn = int (*)(int, int, int);

template <typename F> F next(const char *name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

#define REAL(type, name)                          \
  static type real_##name = next<type>(#name);    \
  if (!real_##name) {                             \
    errno = ENOSYS;                               \
  }

// Calls made by the simulation itself (reading its state files, mapping images) pass straight.
thread_local int t_inside = 0;
struct Inside {
  Inside() { ++t_inside; }
  ~Inside() { --t_inside; }
};

struct Tracked {
  std::shared_ptr<hwsim::Open> open;
  hwsim::Machine *machine = nullptr;
  std::shared_ptr<int> refs;  // descriptors (dups) sharing this open file
};

struct Mapping {
  size_t len;
  Tracked t;
};

struct Table {
  std::mutex mu;
  std::unordered_map<int, Tracked> fds;
  std::unordered_map<uintptr_t, Mapping> maps;
  std::map<std::string, hwsim::Machine *> machines;
};

// Never destroyed: descriptors may be closed while the process ends.
Table &table() {
  static Table *t = new Table;
  return *t;
}
std::atomic<int> g_tracked{0};
std::atomic<int> g_mapped{0};

std::optional<Tracked> lookup(int fd) {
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
  Tracked tr = it->second;
  t.fds.erase(it);
  g_tracked.fetch_sub(1);
  if (--*tr.refs == 0) return tr;
  return std::nullopt;
}

// Lexical normalisation of an absolute path: no "//", "/./" or "/../".
std::string normalise(const std::string &path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string p = path.substr(i, j - i);
    if (p == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!p.empty() && p != ".") {
      parts.push_back(p);
    }
    i = j + 1;
  }
  std::string out;
  for (auto &p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

std::string absolute(int dirfd, const char *path) {
  if (path[0] == '/') return normalise(path);
  char base[4096];
  if (dirfd == AT_FDCWD) {
    if (!::getcwd(base, sizeof base)) return {};
  } else {
    std::string link = "/proc/self/fd/" + std::to_string(dirfd);
    ssize_t n = ::readlink(link.c_str(), base, sizeof base - 1);
    if (n <= 0) return {};
    base[n] = 0;
  }
  return normalise(std::string(base) + "/" + path);
}

hwsim::Machine *machine_from_env() {
  const char *dir = std::getenv(hwsim::kStateEnv);
  if (!dir || !*dir) return nullptr;
  auto &t = table();
  std::lock_guard g(t.mu);
  auto it = t.machines.find(dir);
  if (it != t.machines.end()) return it->second;
  auto *m = new hwsim::Machine(dir);  // kept for the life of the process, models point to it
  t.machines[dir] = m;
  return m;
}

// The device configured for `path`, when the path is one of the machine's box paths.
std::optional<hwsim::DeviceConfig> match(hwsim::Machine &m, int dirfd, const char *path) {
  auto devices = m.devices();
  if (devices.empty()) return std::nullopt;
  std::string p = absolute(dirfd, path);
  if (p.empty()) return std::nullopt;
  const char *root_env = std::getenv("VELA_ROOT");
  std::string root = root_env && *root_env ? absolute(AT_FDCWD, root_env) : "";
  if (root == "/") root.clear();
  for (auto &c : devices)
    if (normalise(root + c.box_path) == p) return c;
  return std::nullopt;
}

class ModelLock {
 public:
  ModelLock(hwsim::Machine &m, hwsim::Device &d) {
    if (d.locked_calls()) lock_.emplace(m);
  }

 private:
  std::optional<hwsim::Lock> lock_;
};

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
  if (real_ioctl(o.fd, FIONREAD, &avail) != 0) return;
  bool ready = d.readable(o);
  if (ready && avail == 0) {
    char token = 1;
    (void)!real_write(o.fd, &token, 1);
  } else if (!ready && avail > 0) {
    hwsim::drain_fd(o.fd);
  }
}

int make_descriptor(hwsim::Machine &m, hwsim::Device &d, hwsim::Open &o, int flags) {
  int cloexec = flags & O_CLOEXEC;
  switch (d.backing()) {
    case hwsim::Backing::Memfd: {
      int fd = ::memfd_create(("hwsim-" + d.name()).c_str(), cloexec ? MFD_CLOEXEC : 0);
      return fd < 0 ? -errno : fd;
    }
    case hwsim::Backing::Fifo: {
      std::string fifo = m.path(d.name() + "/wake");
      if (::mkfifo(fifo.c_str(), 0644) != 0 && errno != EEXIST) return -errno;
      REAL(open_fn, open);
      int fd = real_open(fifo.c_str(), O_RDWR | O_NONBLOCK | cloexec);
      return fd < 0 ? -errno : fd;
    }
    case hwsim::Backing::Custom:
      return d.descriptor(o);
  }
  return -ENODEV;
}

// Opens a simulated device; -1 with errno, or the descriptor. `handled` is false when the path
// is not a device of the machine.
int open_device(int dirfd, const char *path, int flags, bool *handled) {
  *handled = false;
  if (t_inside || !path) return -1;
  Inside inside;
  hwsim::Machine *m = machine_from_env();
  if (!m) return -1;
  auto config = match(*m, dirfd, path);
  if (!config) return -1;
  *handled = true;
  std::string err;
  hwsim::Lock lock(*m);
  hwsim::Device *d = m->device(config->name, &err);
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
  int fd = make_descriptor(*m, *d, *o, flags);
  if (fd < 0) {
    errno = -fd;
    return -1;
  }
  o->fd = fd;
  int r = d->open(*o);
  if (r < 0) {
    REAL(close_fn, close);
    real_close(fd);
    errno = -r;
    return -1;
  }
  track(fd, Tracked{o, m, std::make_shared<int>(0)});
  sync_ready(*o);
  return fd;
}

mode_t mode_arg(int flags, va_list ap) {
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
        if (auto f = faults.take("short-read")) n = std::min<size_t>(n, f->number(0, 0));
        r = d.read(o, buf, n);
      }
      sync_ready(o);
    }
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

// The simulated device behind a descriptor that is to be mapped, if any.
std::optional<Tracked> mapped_device(int fd, int flags) {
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
    errno = err ? err : ENODEV;
    return MAP_FAILED;
  }
  auto &tb = table();
  std::lock_guard g(tb.mu);
  tb.maps[reinterpret_cast<uintptr_t>(p)] = Mapping{len, t};
  g_mapped.fetch_add(1);
  return p;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The interposed functions.

extern "C" {

int open(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  bool handled;
  int fd = open_device(AT_FDCWD, path, flags, &handled);
  if (handled) return fd;
  REAL(open_fn, open);
  return real_open(path, flags, mode);
}

int open64(const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  bool handled;
  int fd = open_device(AT_FDCWD, path, flags, &handled);
  if (handled) return fd;
  REAL(open_fn, open64);
  return real_open64(path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  bool handled;
  int fd = open_device(dirfd, path, flags, &handled);
  if (handled) return fd;
  REAL(openat_fn, openat);
  return real_openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  bool handled;
  int fd = open_device(dirfd, path, flags, &handled);
  if (handled) return fd;
  REAL(openat_fn, openat64);
  return real_openat64(dirfd, path, flags, mode);
}

int __open_2(const char *path, int flags) {
  bool handled;
  int fd = open_device(AT_FDCWD, path, flags, &handled);
  if (handled) return fd;
  REAL(open2_fn, __open_2);
  return real___open_2(path, flags);
}

int __open64_2(const char *path, int flags) {
  bool handled;
  int fd = open_device(AT_FDCWD, path, flags, &handled);
  if (handled) return fd;
  REAL(open2_fn, __open64_2);
  return real___open64_2(path, flags);
}

int __openat_2(int dirfd, const char *path, int flags) {
  bool handled;
  int fd = open_device(dirfd, path, flags, &handled);
  if (handled) return fd;
  REAL(openat2_fn, __openat_2);
  return real___openat_2(dirfd, path, flags);
}

int __openat64_2(int dirfd, const char *path, int flags) {
  bool handled;
  int fd = open_device(dirfd, path, flags, &handled);
  if (handled) return fd;
  REAL(openat2_fn, __openat64_2);
  return real___openat64_2(dirfd, path, flags);
}

ssize_t read(int fd, void *buf, size_t n) {
  if (!t_inside)
    if (auto t = lookup(fd)) return dev_read(*t, buf, n);
  REAL(read_fn, read);
  return real_read(fd, buf, n);
}

ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen) {
  if (n > buflen) std::abort();  // as the fortified C library does
  if (!t_inside)
    if (auto t = lookup(fd)) return dev_read(*t, buf, n);
  REAL(readchk_fn, __read_chk);
  return real___read_chk(fd, buf, n, buflen);
}

ssize_t write(int fd, const void *buf, size_t n) {
  if (!t_inside) {
    if (auto t = lookup(fd)) {
      Inside inside;
      hwsim::Open &o = *t->open;
      hwsim::Device &d = *o.device;
      ssize_t r;
      {
        ModelLock lock(*t->machine, d);
        auto faults = d.faults();
        if (auto f = faults.take("write-fails")) {
          r = -fault_errno(*f, 0, EIO);
        } else {
          if (auto f = faults.take("short-write")) n = std::min<size_t>(n, f->number(0, 0));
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
  }
  REAL(write_fn, write);
  return real_write(fd, buf, n);
}

int ioctl(int fd, unsigned long request, ...) __THROW {
  va_list ap;
  va_start(ap, request);
  uintptr_t arg = va_arg(ap, uintptr_t);
  va_end(ap);
  if (!t_inside) {
    if (auto t = lookup(fd)) {
      Inside inside;
      hwsim::Open &o = *t->open;
      hwsim::Device &d = *o.device;
      int r;
      {
        ModelLock lock(*t->machine, d);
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
  }
  REAL(ioctl_fn, ioctl);
  return real_ioctl(fd, request, arg);
}

void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) __THROW {
  if (auto t = mapped_device(fd, flags)) return map_device(*t, addr, len, prot, flags, off);
  REAL(mmap_fn, mmap);
  return real_mmap(addr, len, prot, flags, fd, off);
}

void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off64_t off) __THROW {
  if (auto t = mapped_device(fd, flags)) return map_device(*t, addr, len, prot, flags, off);
  REAL(mmap64_fn, mmap64);
  return real_mmap64(addr, len, prot, flags, fd, off);
}

int munmap(void *addr, size_t len) __THROW {
  REAL(munmap_fn, munmap);
  if (!t_inside && g_mapped.load(std::memory_order_relaxed) > 0) {
    std::optional<Mapping> m;
    {
      auto &tb = table();
      std::lock_guard g(tb.mu);
      auto it = tb.maps.find(reinterpret_cast<uintptr_t>(addr));
      if (it != tb.maps.end()) {
        m = it->second;
        tb.maps.erase(it);
        g_mapped.fetch_sub(1);
      }
    }
    if (m) {
      Inside inside;
      hwsim::Open &o = *m->t.open;
      int r;
      {
        ModelLock lock(*m->t.machine, *o.device);
        r = o.device->munmap(o, addr, len);
      }
      if (r < 0) {
        errno = -r;
        return -1;
      }
      if (r == 1) return 0;
    }
  }
  return real_munmap(addr, len);
}

int close(int fd) {
  REAL(close_fn, close);
  if (!t_inside && g_tracked.load(std::memory_order_relaxed) > 0) {
    bool was;
    auto last = untrack(fd, &was);
    if (last) {
      Inside inside;
      hwsim::Open &o = *last->open;
      ModelLock lock(*last->machine, *o.device);
      o.device->close(o);
    }
    if (was) {
      int r = real_close(fd);
      if (last) {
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

int dup(int fd) __THROW {
  REAL(dup_fn, dup);
  int nfd = real_dup(fd);
  if (nfd >= 0 && !t_inside)
    if (auto t = lookup(fd)) track(nfd, *t);
  return nfd;
}

static int dup_onto(int fd, int nfd, int r) {
  if (r < 0 || t_inside || r == fd) return r;
  bool was;
  auto last = untrack(nfd, &was);  // the old descriptor under that number was closed
  if (last) {
    Inside inside;
    hwsim::Open &o = *last->open;
    ModelLock lock(*last->machine, *o.device);
    o.device->close(o);
  }
  if (auto t = lookup(fd)) track(r, *t);
  return r;
}

int dup2(int fd, int nfd) __THROW {
  REAL(dup2_fn, dup2);
  return dup_onto(fd, nfd, real_dup2(fd, nfd));
}

int dup3(int fd, int nfd, int flags) __THROW {
  REAL(dup3_fn, dup3);
  return dup_onto(fd, nfd, real_dup3(fd, nfd, flags));
}

}  // extern "C"
