// Routing of paths for libhwsim.so: which paths are the machine's devices, kernel tables, or
// refused and hidden box paths, and the answers stat and access give for them.
#include "core/preload.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "core/boxpaths.hpp"

namespace hwsim::preload {
namespace {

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
  REAL(stat_fn, stat);
  if (real_stat(m.path("devices.conf").c_str(), &st) != 0) return std::make_shared<DeviceList>();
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

}  // namespace

Route route_of(int dirfd, const char *path) {
  if (t_inside || !path || !*path) return {};
  Inside inside;
  hwsim::Machine *m = machine_from_env();
  if (!m) return {};
  return route(*m, dirfd, path);
}

// When a device node is refused while the host has something there (the program would have
// reached it without the simulation), one line on standard error says why it is not used, once
// per path and process.
int refuse(const Route &r) {
  struct stat st {};
  REAL(stat_fn, lstat);
  if (r.kind == Kind::Refused && real_lstat(r.path.c_str(), &st) == 0) {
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

int open_device(int dirfd, const char *path, int flags, bool *handled) {
  *handled = false;
  Route r = route_of(dirfd, path);
  if (r.kind == Kind::Host) return -1;
  *handled = true;
  Inside inside;
  hwsim::Machine *m = r.machine;
  if (r.kind == Kind::Refused || r.kind == Kind::Hidden) return refuse(r);
  if (r.kind == Kind::Table) return open_table(r, flags);
  return open_model(*m, r.config->name, flags);
}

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

namespace {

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

}  // namespace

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

template bool stat_box<struct stat>(int, const char *, struct stat *, int *);
template bool stat_box<struct stat64>(int, const char *, struct stat64 *, int *);

}  // namespace hwsim::preload
