// The inside of libhwsim.so, shared by its units: the descriptor table (which open descriptors
// and mappings are a simulated device's), the routing of paths (the machine's devices, the
// kernel tables, refused and hidden paths), and the device calls the interposed entry points
// (core/interpose.cpp) hand a served descriptor or path to.
//
// Every unit of the library includes this header first: the entry points are defined under
// their plain and 64-bit names side by side, so the library is compiled without the C library's
// 64-bit renaming, and its records must have one layout in every unit.
#pragma once

#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "hwsim/hwsim.hpp"

namespace hwsim::preload {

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
extern thread_local int t_inside;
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
Table &table();
extern std::atomic<int> g_tracked;  // descriptors in the table, read without its lock
extern std::atomic<int> g_mapped;   // mappings in the table

// The entry of a tracked descriptor, if `fd` is one.
std::optional<Tracked> lookup(int fd);
void track(int fd, Tracked tr);
// Removes a descriptor; returns its entry when this was the open file's last descriptor.
std::optional<Tracked> untrack(int fd, bool *was_tracked);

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
// The route of a path for a program under the simulation; Host when the process is not under
// one (no HWSIM_STATE) or the call is the simulation's own.
Route route_of(int dirfd, const char *path);

// A refused or hidden path: ENOENT (-1 with errno), as on a box without that device.
int refuse(const Route &r);
// A kernel table as a read-only memory file holding its text; -1 with errno.
int open_table(const Route &r, int flags);

// Opens a simulated device, a kernel table or refuses a box path; -1 with errno, or the
// descriptor. `handled` is false when the path is the host's.
int open_device(int dirfd, const char *path, int flags, bool *handled);

// Serves a stat-like call (struct stat or stat64); false when the path is the host's. Otherwise
// the result is in *res. An empty path names the descriptor `dirfd` itself (AT_EMPTY_PATH).
template <typename St> bool stat_box(int dirfd, const char *path, St *st, int *res);
// Serves access and its kin; false when the path is the host's.
bool access_box(int dirfd, const char *path, int mode, int *res);
// fopen of a box path: a stream on the device or the table; null with errno when refused.
// `handled` is false when the path is the host's.
FILE *fopen_box(const char *path, const char *mode, bool *handled);

// The mode argument of an open with O_CREAT or O_TMPFILE (0 otherwise).
mode_t mode_arg(int flags, va_list ap);

// The calls on a tracked descriptor, each under the model's lock when it asks for one; -1 with
// errno on failure, as the system call would.
ssize_t dev_read(Tracked &t, void *buf, size_t n);
ssize_t dev_write(Tracked &t, const void *buf, size_t n);
int dev_ioctl(Tracked &t, unsigned long request, uintptr_t arg);
// The simulated device behind a descriptor that is to be mapped, if any.
std::optional<Tracked> mapped_device(int fd, int flags);
void *map_device(Tracked &t, void *addr, size_t len, int prot, int flags, int64_t off);
// Unmaps a mapping of a device: true when it was one (the result in *res), false otherwise.
bool unmap_device(void *addr, size_t len, int *res);
// Tells a device that its open file's last descriptor is gone.
void close_device(Tracked &last);

// Opens the machine's device `name` for a program: a tracked descriptor, or -1 with errno.
int open_model(hwsim::Machine &m, const std::string &name, int flags);
// read, write and close of any descriptor: a tracked one's go to its device (close tells the
// device when it was the open file's last descriptor), the others' to the C library.
ssize_t fd_read(int fd, void *buf, size_t n);
ssize_t fd_write(int fd, const void *buf, size_t n);
int close_fd(int fd);
// stdio on a simulated device: the stream's reads, writes, seeks and close go to the model
// (the C library's own would reach only the memory file behind the descriptor).
FILE *device_stream(int fd, const char *mode);
// The open flags of an fopen mode; -1 for a mode the C library must refuse itself.
int fopen_flags(const char *mode);

}  // namespace hwsim::preload
