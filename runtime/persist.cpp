// Persistent store: a quota-checked directory of small files named by bare names.
#include "persist.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "vela/owner.hpp"
#include "velapath.h"

// The store is counted with readdir and fstatat: with 32-bit inode numbers and sizes they fail
// on a host's large values and the store would count as empty.
static_assert(sizeof(ino_t) == 8 && sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

namespace {

constexpr const char *kStore = "/media/persist/";
constexpr size_t kPathSize = 3000;  // the joined path, terminator included

inline void close_dir(DIR *d) { closedir(d); }
using unique_dir = vela::owner<DIR *, close_dir, nullptr>;

// A bare name keeps every access inside the store.
bool valid_name(const char *name) {
  if (!name) return false;
  std::string_view n(name);
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos;
}

// Store path + name into `out`; false (errno set) for a bad name or a path that does not fit.
bool join(const char *name, char (&out)[kPathSize]) {
  if (!valid_name(name)) {
    errno = EINVAL;
    return false;
  }
  char dir[kPathSize];
  if (!vela_path(kStore, dir, sizeof dir)) return false;
  int n = std::snprintf(out, sizeof out, "%s%s", dir, name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof out) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

// Creates "/media" and "/media/persist" as needed; failures show up at the open that follows.
void make_store() {
  char path[kPathSize];
  if (!vela_path("/media", path, sizeof path)) return;
  mkdir(path, 0775);
  if (!vela_path(kStore, path, sizeof path)) return;
  mkdir(path, 0775);
}

// Bytes in the store: the low 32 bits of every entry's size (links followed; an entry that
// cannot be examined counts 0), or -1 when the store cannot be read. Never cached.
int64_t used_size() {
  char path[kPathSize];
  if (!vela_path(kStore, path, sizeof path)) return -1;
  unique_dir d(opendir(path));
  if (!d) return -1;
  int fd = dirfd(d.get());
  int64_t used = 0;
  while (const dirent *e = readdir(d.get())) {
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    struct stat st;
    if (fstatat(fd, e->d_name, &st, 0) == 0) used += static_cast<uint32_t>(st.st_size);
  }
  return used;
}

bool over_quota() {
  if (used_size() > maxMemory) {
    errno = EDQUOT;
    return true;
  }
  return false;
}

}  // namespace

extern "C" {

int32_t maxMemory = 1048576;

int persist_open(const char *name, int flags) {
  char path[kPathSize];
  if (!join(name, path)) return -1;
  make_store();
  return open(path, flags, 0644);
}

int persist_close(int fd) {
  if (over_quota()) return -1;
  return close(fd);
}

int persist_sync(int fd) {
  if (over_quota()) return -1;
  return fsync(fd);
}

int persist_unlink(const char *name) {
  char path[kPathSize];
  if (!join(name, path)) return -1;
  return unlink(path);
}

int persist_memfree(void) {
  int64_t free = static_cast<int64_t>(maxMemory) - used_size();
  if (free > INT_MAX) return INT_MAX;
  if (free < INT_MIN) return INT_MIN;
  return static_cast<int>(free);
}

}  // extern "C"
