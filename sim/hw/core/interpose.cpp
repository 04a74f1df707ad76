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
// This unit holds only the entry points; the descriptor table and the device calls are in
// core/preload_fds.cpp, the routing of paths in core/preload_paths.cpp. The box is built with
// 64-bit file offsets: the C library's headers then turn its calls into calls of the 64-bit entry
// points (open64, openat64, __open64_2, mmap64, ...). The plain and the 64-bit entry points are
// defined here side by side, under their own names (core/preload.hpp undoes the renaming).
#include "core/preload.hpp"

#include <sys/sysmacros.h>

#include <cstdlib>
#include <cstring>

using namespace hwsim::preload;

// An open family member: the box's path is served, any other goes to the C library's `name`
// with the call's own arguments.
#define HWSIM_OPEN(name, fn_type, dirfd, path, flags, ...)  \
  bool handled;                                             \
  int fd = open_device(dirfd, path, flags, &handled);       \
  if (handled) return fd;                                   \
  REAL(fn_type, name);                                      \
  return real_##name(__VA_ARGS__);

// The mode of an open that takes one (O_CREAT, O_TMPFILE), from the variable arguments.
#define HWSIM_VA_MODE(flags) \
  va_list ap;                \
  va_start(ap, flags);       \
  mode_t mode = mode_arg(flags, ap); \
  va_end(ap);

// A stat family member: a served path is the box's device node or kernel table.
#define HWSIM_STAT(name, fn_type, dirfd, path, st, ...) \
  int res;                                              \
  if (stat_box(dirfd, path, st, &res)) return res;      \
  REAL(fn_type, name);                                  \
  return real_##name(__VA_ARGS__);

// An access family member.
#define HWSIM_ACCESS(name, fn_type, dirfd, path, mode, ...) \
  int res;                                                  \
  if (access_box(dirfd, path, mode, &res)) return res;      \
  REAL(fn_type, name);                                      \
  return real_##name(__VA_ARGS__);

// The entry points are the library's interface: exported, whatever the unit's default.
#pragma GCC visibility push(default)
extern "C" {

int open(const char *path, int flags, ...) {
  HWSIM_VA_MODE(flags)
  HWSIM_OPEN(open, open_fn, AT_FDCWD, path, flags, path, flags, mode)
}
int open64(const char *path, int flags, ...) {
  HWSIM_VA_MODE(flags)
  HWSIM_OPEN(open64, open_fn, AT_FDCWD, path, flags, path, flags, mode)
}
int openat(int dirfd, const char *path, int flags, ...) {
  HWSIM_VA_MODE(flags)
  HWSIM_OPEN(openat, openat_fn, dirfd, path, flags, dirfd, path, flags, mode)
}
int openat64(int dirfd, const char *path, int flags, ...) {
  HWSIM_VA_MODE(flags)
  HWSIM_OPEN(openat64, openat_fn, dirfd, path, flags, dirfd, path, flags, mode)
}
// The fortified forms (_FORTIFY_SOURCE), which take no mode.
int __open_2(const char *path, int flags) {
  HWSIM_OPEN(__open_2, open2_fn, AT_FDCWD, path, flags, path, flags)
}
int __open64_2(const char *path, int flags) {
  HWSIM_OPEN(__open64_2, open2_fn, AT_FDCWD, path, flags, path, flags)
}
int __openat_2(int dirfd, const char *path, int flags) {
  HWSIM_OPEN(__openat_2, openat2_fn, dirfd, path, flags, dirfd, path, flags)
}
int __openat64_2(int dirfd, const char *path, int flags) {
  HWSIM_OPEN(__openat64_2, openat2_fn, dirfd, path, flags, dirfd, path, flags)
}

ssize_t read(int fd, void *buf, size_t n) { return fd_read(fd, buf, n); }

ssize_t __read_chk(int fd, void *buf, size_t n, size_t buflen) {
  if (n > buflen) std::abort();  // as the fortified C library does
  if (!t_inside)
    if (auto t = lookup(fd)) return dev_read(*t, buf, n);
  REAL(readchk_fn, __read_chk);
  return real___read_chk(fd, buf, n, buflen);
}

ssize_t write(int fd, const void *buf, size_t n) { return fd_write(fd, buf, n); }

int ioctl(int fd, unsigned long request, ...) __THROW {
  va_list ap;
  va_start(ap, request);
  uintptr_t arg = va_arg(ap, uintptr_t);
  va_end(ap);
  if (!t_inside)
    if (auto t = lookup(fd)) return dev_ioctl(*t, request, arg);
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
  int res;
  if (unmap_device(addr, len, &res)) return res;
  return real_munmap(addr, len);
}

int close(int fd) { return close_fd(fd); }

int dup(int fd) __THROW {
  REAL(dup_fn, dup);
  int nfd = real_dup(fd);
  if (nfd >= 0 && !t_inside)
    if (auto t = lookup(fd)) track(nfd, *t);
  return nfd;
}

// dup2 and dup3 onto `nfd` gave `r`: the old descriptor under that number was closed.
static int dup_onto(int fd, int nfd, int r) {
  if (r < 0 || t_inside || r == fd) return r;
  bool was;
  auto last = untrack(nfd, &was);
  if (last) close_device(*last);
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

int stat(const char *__restrict path, struct stat *__restrict st) __THROW {
  HWSIM_STAT(stat, stat_fn, AT_FDCWD, path, st, path, st)
}
int stat64(const char *__restrict path, struct stat64 *__restrict st) __THROW {
  HWSIM_STAT(stat64, stat64_fn, AT_FDCWD, path, st, path, st)
}
int lstat(const char *__restrict path, struct stat *__restrict st) __THROW {
  HWSIM_STAT(lstat, stat_fn, AT_FDCWD, path, st, path, st)
}
int lstat64(const char *__restrict path, struct stat64 *__restrict st) __THROW {
  HWSIM_STAT(lstat64, stat64_fn, AT_FDCWD, path, st, path, st)
}
// A descriptor of a simulated device is the box's device node, not the memory file behind it.
int fstat(int fd, struct stat *st) __THROW {
  HWSIM_STAT(fstat, fstat_fn, fd, "", st, fd, st)
}
int fstat64(int fd, struct stat64 *st) __THROW {
  HWSIM_STAT(fstat64, fstat64_fn, fd, "", st, fd, st)
}
int __fxstat(int ver, int fd, struct stat *st) {
  HWSIM_STAT(__fxstat, fxstat_fn, fd, "", st, ver, fd, st)
}
int __fxstat64(int ver, int fd, struct stat64 *st) {
  HWSIM_STAT(__fxstat64, fxstat64_fn, fd, "", st, ver, fd, st)
}
int fstatat(int dirfd, const char *__restrict path, struct stat *__restrict st, int flags) __THROW {
  HWSIM_STAT(fstatat, fstatat_fn, dirfd, path, st, dirfd, path, st, flags)
}
int fstatat64(int dirfd, const char *__restrict path, struct stat64 *__restrict st, int flags) __THROW {
  HWSIM_STAT(fstatat64, fstatat64_fn, dirfd, path, st, dirfd, path, st, flags)
}
// The entry points of programs built against a C library before 2.33.
int __xstat(int ver, const char *path, struct stat *st) {
  HWSIM_STAT(__xstat, xstat_fn, AT_FDCWD, path, st, ver, path, st)
}
int __xstat64(int ver, const char *path, struct stat64 *st) {
  HWSIM_STAT(__xstat64, xstat64_fn, AT_FDCWD, path, st, ver, path, st)
}
int __lxstat(int ver, const char *path, struct stat *st) {
  HWSIM_STAT(__lxstat, xstat_fn, AT_FDCWD, path, st, ver, path, st)
}
int __lxstat64(int ver, const char *path, struct stat64 *st) {
  HWSIM_STAT(__lxstat64, xstat64_fn, AT_FDCWD, path, st, ver, path, st)
}
int __fxstatat(int ver, int dirfd, const char *path, struct stat *st, int flags) {
  HWSIM_STAT(__fxstatat, fxstatat_fn, dirfd, path, st, ver, dirfd, path, st, flags)
}
int __fxstatat64(int ver, int dirfd, const char *path, struct stat64 *st, int flags) {
  HWSIM_STAT(__fxstatat64, fxstatat64_fn, dirfd, path, st, ver, dirfd, path, st, flags)
}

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
  HWSIM_ACCESS(access, access_fn, AT_FDCWD, path, mode, path, mode)
}
int faccessat(int dirfd, const char *path, int mode, int flags) __THROW {
  HWSIM_ACCESS(faccessat, faccessat_fn, dirfd, path, mode, dirfd, path, mode, flags)
}
int euidaccess(const char *path, int mode) __THROW {
  HWSIM_ACCESS(euidaccess, access_fn, AT_FDCWD, path, mode, path, mode)
}
int eaccess(const char *path, int mode) __THROW {
  HWSIM_ACCESS(eaccess, access_fn, AT_FDCWD, path, mode, path, mode)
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
#pragma GCC visibility pop
