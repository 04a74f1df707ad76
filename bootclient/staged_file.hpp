// A file that appears under its final name only when it is complete: written as a temporary
// file in the same folder (so that the rename cannot cross file systems), flushed to the disk and
// renamed over the final name. Until then the previous file of that name stays as it was, and a
// failure, a crash or a power cut leaves it untouched; the temporary file is removed on every
// path that does not commit.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

#include "vela/owner.hpp"

namespace vela::vbc {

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
      fd_.reset(::open(temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      if (fd_) return true;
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
    temp_.clear();
    return true;
  }

  // Drops the temporary file, if any.
  void discard() {
    fd_.reset();
    if (!temp_.empty()) {
      const int saved = errno;
      ::unlink(temp_.c_str());
      errno = saved;
      temp_.clear();
    }
  }

 private:
  std::string final_;
  std::string temp_;
  vela::unique_fd fd_;
};

}  // namespace vela::vbc
