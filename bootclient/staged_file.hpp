// A file that appears under its final name only when it is complete: written as a temporary
// file in the same folder (so that the rename cannot cross file systems), flushed to the disk and
// renamed over the final name. Until then the previous file of that name stays as it was, and a
// failure, a crash or a power cut leaves it untouched; the temporary file is removed on every
// path that does not commit, and a program's handler of a terminating signal can remove the
// ones still open (staged_registry).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "vela/owner.hpp"

namespace vela::vbc {

// The temporary files of the process that exist right now, where a handler of a terminating
// signal can find them: a fixed table without allocation or lock, and unlink(2), which is safe
// in a handler. A file that finds no free entry (more than kSlots at once, or a longer path) is
// still removed on every ordinary path, only not from a handler.
namespace staged_registry {
inline constexpr int kSlots = 8;
inline constexpr std::size_t kPath = 1024;
struct entry {
  std::atomic<int> state{0};  // 0 free, 1 being filled, 2 holds a path
  char path[kPath];
};
inline entry table[kSlots];

// The entry now holding `path`, or -1.
inline int enter(const std::string &path) {
  if (path.size() >= kPath) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int expected = 0;
    if (!table[i].state.compare_exchange_strong(expected, 1)) continue;
    std::memcpy(table[i].path, path.c_str(), path.size() + 1);
    table[i].state.store(2);
    return i;
  }
  return -1;
}
inline void leave(int slot) {
  if (slot >= 0) table[slot].state.store(0);
}
// Removes every file of the table; for signal handlers.
inline void unlink_all() noexcept {
  for (auto &e : table)
    if (e.state.load() == 2) ::unlink(e.path);
}
}  // namespace staged_registry

// Removes the temporary files of libvbc's downloads and decryptions in progress in this process:
// for a program's handler of SIGTERM or SIGINT, which then ends the program. Safe in a handler.
void remove_staged_files() noexcept;

class staged_file {
 public:
  explicit staged_file(std::string final_path) : final_(std::move(final_path)) {}
  staged_file(const staged_file &) = delete;
  staged_file &operator=(const staged_file &) = delete;
  ~staged_file() { discard(); }

  // Creates the temporary file, mode 0666 less the umask like a file opened in place. False with
  // errno set when it cannot be created.
  bool open() {
    discard();
    const std::size_t slash = final_.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : final_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? final_ : final_.substr(slash + 1);
    static std::atomic<unsigned> serial{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
      // A hidden name that no reader takes for the final file; cut so that it fits NAME_MAX.
      temp_ = dir + "." + base.substr(0, 200) + "." + std::to_string(::getpid()) + "-" +
              std::to_string(serial++) + ".part";
      // Known to a signal handler before it exists, so that no moment leaves it behind.
      slot_ = staged_registry::enter(temp_);
      fd_.reset(::open(temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      if (fd_) return true;
      const int saved = errno;
      staged_registry::leave(std::exchange(slot_, -1));
      errno = saved;
      if (errno != EEXIST) break;
    }
    temp_.clear();
    return false;
  }

  int fd() const { return fd_.get(); }
  const std::string &temp_path() const { return temp_; }
  const std::string &final_path() const { return final_; }

  // Flushes the contents to the disk and renames the file over its final name; false (the
  // temporary file removed, the final name untouched) when any step fails.
  bool commit() {
    if (!fd_) return false;
    const bool synced = ::fsync(fd_.get()) == 0;
    const bool closed = ::close(fd_.release()) == 0;
    if (!synced || !closed || std::rename(temp_.c_str(), final_.c_str()) != 0) {
      discard();
      return false;
    }
    staged_registry::leave(std::exchange(slot_, -1));
    temp_.clear();
    return true;
  }

  // Drops the temporary file, if any.
  void discard() {
    fd_.reset();
    if (!temp_.empty()) {
      const int saved = errno;
      ::unlink(temp_.c_str());
      staged_registry::leave(std::exchange(slot_, -1));
      errno = saved;
      temp_.clear();
    }
  }

 private:
  std::string final_;
  std::string temp_;
  int slot_ = -1;  // its entry in staged_registry
  vela::unique_fd fd_;
};

}  // namespace vela::vbc
