// libhwsim.so: preloaded (or linked) in front of the C library, it serves the box's device paths
// from the device models of the machine named by HWSIM_STATE. An open of a box path of the
// machine's devices.conf, given as it is or under VELA_ROOT, gets a real descriptor (memory file,
// wake FIFO or a model's own) and from then on read, write, ioctl, mmap, munmap, dup and close of
// that descriptor go to the model.
//
// A program under the simulation never reaches the host's hardware, whatever VELA_ROOT holds
// (core/boxpaths.hpp): a device node of the box's hardware families that the machine lacks is
// refused (ENOENT, with a line on standard error when the host has something there), the host
// kernel's own views of such hardware are absent, and the kernel tables of the box's hardware
// ("/proc/mtd", "/proc/bus/i2c") are made from the machine. The same answers are given to open,
// fopen, stat, access and opendir, so tools that look before they open find the box's devices:
// a served box path is a character device with the box kernel's number. Everything else passes
// straight to the C library.
//
// The box is built with 64-bit file offsets: the C library's headers then turn its calls into
// calls of the 64-bit entry points (open64, openat64, __open64_2, mmap64, ...). This file defines
// the plain and the 64-bit entry points side by side, under their own names, so it alone is
// compiled without that renaming.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <unordered_map>

#include "core/boxpaths.hpp"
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
using fopen_fn = FILE *(*)(const char *, const char *);
using stat_fn = int (*)(const char *, struct stat *);
using stat64_fn = int (*)(const char *, struct stat64 *);
using fstatat_fn = int (*)(int, const char *, struct stat *, int);
using fstatat64_fn = int (*)(int, const char *, struct stat64 *, int);
using xstat_fn = int (*)(int, const char *, struct stat *);
using xstat64_fn = int (*)(int, const char *, struct stat64 *);
using fxstatat_fn = int (*)(int, int, const char *, struct stat *, int);
using fxstatat64_fn = int (*)(int, int, const char *, struct stat64 *, int);
using fstat_fn = int (*)(int, struct stat *);
using fstat64_fn = int (*)(int, struct stat64 *);
using fxstat_fn = int (*)(int, int, struct stat *);
using fxstat64_fn = int (*)(int, int, struct stat64 *);
using statx_fn = int (*)(int, const char *, int, unsigned, struct statx *);
using access_fn = int (*)(const char *, int);
using faccessat_fn = int (*)(int, const char *, int, int);
using opendir_fn = DIR *(*)(const char *);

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

// The devices of a machine as its devices.conf last read said, kept while the file is unchanged
// (the same file, size and time): stat and access are called often, the file rarely changes.
struct DeviceList {
  ino_t ino = 0;
  off_t size = -1;
  struct timespec mtime {};
  std::vector<hwsim::DeviceConfig> devices;
  std::vector<std::string> box_paths;  // normalised, one a device
};

struct Table {
  std::mutex mu;
  std::unordered_map<int, Tracked> fds;
  std::unordered_map<uintptr_t, Mapping> maps;
  std::map<std::string, hwsim::Machine *> machines;
  std::map<std::string, std::shared_ptr<const DeviceList>> device_lists;
  std::set<std::string> reported;  // refused paths already named on standard error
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

std::shared_ptr<const DeviceList> devices_of(hwsim::Machine &m) {
  struct stat st {};
  if (::stat(m.path("devices.conf").c_str(), &st) != 0) return std::make_shared<DeviceList>();
  auto &t = table();
  {
    std::lock_guard g(t.mu);
    auto &l = t.device_lists[m.dir()];
    if (l && l->ino == st.st_ino && l->size == st.st_size && l->mtime.tv_sec == st.st_mtim.tv_sec &&
        l->mtime.tv_nsec == st.st_mtim.tv_nsec)
      return l;
  }
  auto l = std::make_shared<DeviceList>(DeviceList{st.st_ino, st.st_size, st.st_mtim, m.devices(), {}});
  for (auto &c : l->devices) l->box_paths.push_back(normalise(c.box_path));
  std::lock_guard g(t.mu);
  t.device_lists[m.dir()] = l;
  return l;
}

// What a path is to a program under the simulation.
enum class Kind {
  Host,     // nothing of the box's hardware: the C library's
  Device,   // a device of the machine
  Table,    // a kernel table made from the machine ("/proc/mtd")
  Refused,  // a device node of the box's hardware that the machine lacks: absent
  Hidden,   // the host kernel's view of its hardware: absent, as on the box
};

struct Route {
  Kind kind = Kind::Host;
  hwsim::Machine *machine = nullptr;
  std::optional<hwsim::DeviceConfig> config;
  std::string path;      // absolute and normalised
  std::string box_path;  // the path as the box names it (VELA_ROOT taken off)
};

// Decides for `path` (relative to `dirfd`): the machine's box paths, given as they are or under
// VELA_ROOT, are served; the box's hardware families are never passed to the host.
Route route(hwsim::Machine &m, int dirfd, const char *path) {
  Route r;
  r.machine = &m;
  r.path = absolute(dirfd, path);
  if (r.path.empty()) return r;
  const char *root_env = std::getenv("VELA_ROOT");
  std::string root = root_env && *root_env ? absolute(AT_FDCWD, root_env) : "";
  if (root == "/") root.clear();
  r.box_path = r.path;
  if (!root.empty() && r.path.size() > root.size() && r.path.compare(0, root.size(), root) == 0 &&
      r.path[root.size()] == '/')
    r.box_path = r.path.substr(root.size());
  auto list = devices_of(m);
  for (size_t i = 0; i < list->devices.size(); ++i) {
    const std::string &box = list->box_paths[i];
    if (box == r.path || (!root.empty() && box == r.box_path && r.box_path != r.path)) {
      r.kind = Kind::Device;
      r.config = list->devices[i];
      r.box_path = box;
      return r;
    }
  }
  if (hwsim::boxpaths::is_kernel_table(r.path))
    r.kind = Kind::Table;
  else if (hwsim::boxpaths::is_hidden(r.path))
    r.kind = Kind::Hidden;
  else if (hwsim::boxpaths::is_device_node(r.path) || hwsim::boxpaths::is_device_node(r.box_path))
    r.kind = Kind::Refused;
  return r;
}

// The route of a path for a program under the simulation; Host when the process is not under
// one (no HWSIM_STATE) or the call is the simulation's own.
Route route_of(int dirfd, const char *path) {
  if (t_inside || !path || !*path) return {};
  Inside inside;
  hwsim::Machine *m = machine_from_env();
  if (!m) return {};
  return route(*m, dirfd, path);
}

// A refused or hidden path: ENOENT, as on a box without that device. When a device node is
// refused while the host has something there (the program would have reached it without the
// simulation), one line on standard error says why it is not used, once per path and process.
int refuse(const Route &r) {
  struct stat st {};
  if (r.kind == Kind::Refused && ::lstat(r.path.c_str(), &st) == 0) {
    bool first;
    {
      auto &t = table();
      std::lock_guard g(t.mu);
      first = t.reported.insert(r.path).second;
    }
    if (first) {
      std::string line = "hwsim: " + r.path + ": not a device of the simulated box (" +
                         r.machine->path("devices.conf") + "); the host's file there is not used\n";
      REAL(write_fn, write);
      (void)!real_write(2, line.data(), line.size());
    }
  }
  errno = ENOENT;
  return -1;
}

// A kernel table as a read-only memory file holding its text.
int open_table(const Route &r, int flags) {
  hwsim::Machine &m = *r.machine;
  if ((flags & O_ACCMODE) != O_RDONLY) {
    errno = EACCES;
    return -1;
  }
  std::string text;
  {
    hwsim::Lock lock(m);
    text = hwsim::boxpaths::kernel_table(m, r.path);
  }
  int fd = ::memfd_create("hwsim-table", (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0);
  if (fd < 0) return -1;
  REAL(write_fn, write);
  if (real_write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      ::lseek(fd, 0, SEEK_SET) != 0) {
    int e = errno;
    REAL(close_fn, close);
    real_close(fd);
    errno = e;
    return -1;
  }
  return fd;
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

// Opens a simulated device, a kernel table or refuses a box path; -1 with errno, or the
// descriptor. `handled` is false when the path is the host's.
int open_device(int dirfd, const char *path, int flags, bool *handled) {
  *handled = false;
  Route r = route_of(dirfd, path);
  if (r.kind == Kind::Host) return -1;
  *handled = true;
  Inside inside;
  hwsim::Machine *m = r.machine;
  if (r.kind == Kind::Refused || r.kind == Kind::Hidden) return refuse(r);
  if (r.kind == Kind::Table) return open_table(r, flags);
  std::string err;
  hwsim::Lock lock(*m);
  hwsim::Device *d = m->device(r.config->name, &err);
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
  int res = d->open(*o);
  if (res < 0) {
    REAL(close_fn, close);
    real_close(fd);
    errno = -res;
    return -1;
  }
  track(fd, Tracked{o, m, std::make_shared<int>(0)});
  sync_ready(*o);
  return fd;
}

// What stat says of a served path: a device node of the box's kernel, or a kernel table (a
// read-only file of no size, as the kernel's tables are).
template <typename St> void fill_stat(Kind kind, const std::string &box_path, St *st) {
  std::memset(st, 0, sizeof *st);
  st->st_nlink = 1;
  st->st_blksize = 4096;
  if (kind == Kind::Table) {
    st->st_mode = S_IFREG | 0444;
    return;
  }
  auto node = hwsim::boxpaths::node(box_path);
  st->st_mode = (node.block ? S_IFBLK : S_IFCHR) | 0660;
  st->st_rdev = node.rdev;
}

// Serves a stat-like call; false when the path is the host's. Otherwise the result is in *res.
// An empty path names the descriptor `dirfd` itself (AT_EMPTY_PATH).
template <typename St> bool stat_box(int dirfd, const char *path, St *st, int *res) {
  if (path && !*path) {
    if (t_inside) return false;
    auto t = lookup(dirfd);
    if (!t) return false;
    fill_stat(Kind::Device, t->open->device->config().box_path, st);
    *res = 0;
    return true;
  }
  Route r = route_of(dirfd, path);
  if (r.kind == Kind::Host) return false;
  Inside inside;
  if (r.kind == Kind::Refused || r.kind == Kind::Hidden) {
    *res = refuse(r);
    return true;
  }
  fill_stat(r.kind, r.box_path, st);
  *res = 0;
  return true;
}

bool access_box(int dirfd, const char *path, int mode, int *res) {
  Route r = route_of(dirfd, path);
  if (r.kind == Kind::Host) return false;
  Inside inside;
  if (r.kind == Kind::Refused || r.kind == Kind::Hidden) {
    *res = refuse(r);
  } else if ((mode & X_OK) || (r.kind == Kind::Table && (mode & W_OK))) {
    errno = EACCES;
    *res = -1;
  } else {
    *res = 0;
  }
  return true;
}

// stdio on a simulated device: the stream's reads, writes, seeks and close go through the
// interposed calls to the model (the C library's own would reach only the memory file).
FILE *device_stream(int fd, const char *mode) {
  static const cookie_io_functions_t io = {
      [](void *c, char *buf, size_t n) -> ssize_t { return ::read(static_cast<int>(reinterpret_cast<intptr_t>(c)), buf, n); },
      [](void *c, const char *buf, size_t n) -> ssize_t {
        ssize_t w = ::write(static_cast<int>(reinterpret_cast<intptr_t>(c)), buf, n);
        return w < 0 ? 0 : w;
      },
      [](void *c, off64_t *pos, int whence) -> int {
        off64_t p = ::lseek64(static_cast<int>(reinterpret_cast<intptr_t>(c)), *pos, whence);
        if (p < 0) return -1;
        *pos = p;
        return 0;
      },
      [](void *c) -> int { return ::close(static_cast<int>(reinterpret_cast<intptr_t>(c))); },
  };
  FILE *f = ::fopencookie(reinterpret_cast<void *>(static_cast<intptr_t>(fd)), mode, io);
  if (!f) {
    int e = errno;
    ::close(fd);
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
    if (*c == '+') flags = (flags & ~O_ACCMODE) | O_RDWR;
    if (*c == 'e') flags |= O_CLOEXEC;
  }
  return flags;
}

// fopen of a box path: a stream on the device or the table; null with errno when refused.
// `handled` is false when the path is the host's.
FILE *fopen_box(const char *path, const char *mode, bool *handled) {
  *handled = false;
  if (!mode) return nullptr;
  int flags = fopen_flags(mode);
  if (flags < 0) return nullptr;  // the C library reports the bad mode
  int fd = open_device(AT_FDCWD, path, flags, handled);
  if (!*handled || fd < 0) return nullptr;
  if (lookup(fd)) return device_stream(fd, mode);
  FILE *f = ::fdopen(fd, mode);
  if (!f) {
    int e = errno;
    REAL(close_fn, close);
    real_close(fd);
    errno = e;
  }
  return f;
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

// The sanitizer runtime has read its options by now (it comes first in the process): the
// program's children get the options the launcher saved for them.
__attribute__((constructor)) void restore_sanitizer_options() {
  if (const char *saved = std::getenv(hwsim::kSavedAsanOptionsEnv)) {
    ::setenv("ASAN_OPTIONS", saved, 1);
    ::unsetenv(hwsim::kSavedAsanOptionsEnv);
  }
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

// stdio, stat, access and opendir of box paths: the same answers as open gives.

FILE *fopen(const char *path, const char *mode) {
  bool handled;
  FILE *f = fopen_box(path, mode, &handled);
  if (handled) return f;
  REAL(fopen_fn, fopen);
  return real_fopen(path, mode);
}

FILE *fopen64(const char *path, const char *mode) {
  bool handled;
  FILE *f = fopen_box(path, mode, &handled);
  if (handled) return f;
  REAL(fopen_fn, fopen64);
  return real_fopen64(path, mode);
}

#define HWSIM_STAT(name, type, fn_type, dirfd, path, st, ...) \
  int res;                                                    \
  if (stat_box(dirfd, path, st, &res)) return res;            \
  REAL(fn_type, name);                                        \
  return real_##name(__VA_ARGS__);

int stat(const char *__restrict path, struct stat *__restrict st) __THROW {
  HWSIM_STAT(stat, struct stat, stat_fn, AT_FDCWD, path, st, path, st)
}
int stat64(const char *__restrict path, struct stat64 *__restrict st) __THROW {
  HWSIM_STAT(stat64, struct stat64, stat64_fn, AT_FDCWD, path, st, path, st)
}
int lstat(const char *__restrict path, struct stat *__restrict st) __THROW {
  HWSIM_STAT(lstat, struct stat, stat_fn, AT_FDCWD, path, st, path, st)
}
int lstat64(const char *__restrict path, struct stat64 *__restrict st) __THROW {
  HWSIM_STAT(lstat64, struct stat64, stat64_fn, AT_FDCWD, path, st, path, st)
}
// A descriptor of a simulated device is the box's device node, not the memory file behind it.
int fstat(int fd, struct stat *st) __THROW {
  HWSIM_STAT(fstat, struct stat, fstat_fn, fd, "", st, fd, st)
}
int fstat64(int fd, struct stat64 *st) __THROW {
  HWSIM_STAT(fstat64, struct stat64, fstat64_fn, fd, "", st, fd, st)
}
int __fxstat(int ver, int fd, struct stat *st) {
  HWSIM_STAT(__fxstat, struct stat, fxstat_fn, fd, "", st, ver, fd, st)
}
int __fxstat64(int ver, int fd, struct stat64 *st) {
  HWSIM_STAT(__fxstat64, struct stat64, fxstat64_fn, fd, "", st, ver, fd, st)
}
int fstatat(int dirfd, const char *__restrict path, struct stat *__restrict st, int flags) __THROW {
  HWSIM_STAT(fstatat, struct stat, fstatat_fn, dirfd, path, st, dirfd, path, st, flags)
}
int fstatat64(int dirfd, const char *__restrict path, struct stat64 *__restrict st, int flags) __THROW {
  HWSIM_STAT(fstatat64, struct stat64, fstatat64_fn, dirfd, path, st, dirfd, path, st, flags)
}
// The entry points of programs built against a C library before 2.33.
int __xstat(int ver, const char *path, struct stat *st) {
  HWSIM_STAT(__xstat, struct stat, xstat_fn, AT_FDCWD, path, st, ver, path, st)
}
int __xstat64(int ver, const char *path, struct stat64 *st) {
  HWSIM_STAT(__xstat64, struct stat64, xstat64_fn, AT_FDCWD, path, st, ver, path, st)
}
int __lxstat(int ver, const char *path, struct stat *st) {
  HWSIM_STAT(__lxstat, struct stat, xstat_fn, AT_FDCWD, path, st, ver, path, st)
}
int __lxstat64(int ver, const char *path, struct stat64 *st) {
  HWSIM_STAT(__lxstat64, struct stat64, xstat64_fn, AT_FDCWD, path, st, ver, path, st)
}
int __fxstatat(int ver, int dirfd, const char *path, struct stat *st, int flags) {
  HWSIM_STAT(__fxstatat, struct stat, fxstatat_fn, dirfd, path, st, ver, dirfd, path, st, flags)
}
int __fxstatat64(int ver, int dirfd, const char *path, struct stat64 *st, int flags) {
  HWSIM_STAT(__fxstatat64, struct stat64, fxstatat64_fn, dirfd, path, st, ver, dirfd, path, st, flags)
}
#undef HWSIM_STAT

int statx(int dirfd, const char *__restrict path, int flags, unsigned mask, struct statx *__restrict stx) __THROW {
  struct stat64 st;
  int res;
  if (stat_box(dirfd, path, &st, &res)) {
    if (res == 0) {
      std::memset(stx, 0, sizeof *stx);
      stx->stx_mask = STATX_BASIC_STATS;
      stx->stx_mode = static_cast<uint16_t>(st.st_mode);
      stx->stx_nlink = 1;
      stx->stx_blksize = 4096;
      stx->stx_rdev_major = major(st.st_rdev);
      stx->stx_rdev_minor = minor(st.st_rdev);
    }
    return res;
  }
  REAL(statx_fn, statx);
  return real_statx(dirfd, path, flags, mask, stx);
}

int access(const char *path, int mode) __THROW {
  int res;
  if (access_box(AT_FDCWD, path, mode, &res)) return res;
  REAL(access_fn, access);
  return real_access(path, mode);
}

int faccessat(int dirfd, const char *path, int mode, int flags) __THROW {
  int res;
  if (access_box(dirfd, path, mode, &res)) return res;
  REAL(faccessat_fn, faccessat);
  return real_faccessat(dirfd, path, mode, flags);
}

int euidaccess(const char *path, int mode) __THROW {
  int res;
  if (access_box(AT_FDCWD, path, mode, &res)) return res;
  REAL(access_fn, euidaccess);
  return real_euidaccess(path, mode);
}

int eaccess(const char *path, int mode) __THROW {
  int res;
  if (access_box(AT_FDCWD, path, mode, &res)) return res;
  REAL(access_fn, eaccess);
  return real_eaccess(path, mode);
}

DIR *opendir(const char *path) {
  Route r = route_of(AT_FDCWD, path);
  if (r.kind != Kind::Host) {
    Inside inside;
    if (r.kind == Kind::Refused || r.kind == Kind::Hidden)
      refuse(r);
    else
      errno = ENOTDIR;
    return nullptr;
  }
  REAL(opendir_fn, opendir);
  return real_opendir(path);
}

}  // extern "C"
