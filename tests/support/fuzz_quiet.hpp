// Sends one standard stream to /dev/null while a fuzz target runs a parser that prints a message
// for every bad line or frame, so that printing costs no run time; the stream is back for reports.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

class fuzz_quiet {
 public:
  explicit fuzz_quiet(int fd) : fd_(fd) {
    std::fflush(fd == 1 ? stdout : stderr);
    saved_ = ::dup(fd);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
  ~fuzz_quiet() {
    std::fflush(fd_ == 1 ? stdout : stderr);
    if (saved_ >= 0) {
      ::dup2(saved_, fd_);
      ::close(saved_);
    }
  }
  fuzz_quiet(const fuzz_quiet &) = delete;
  fuzz_quiet &operator=(const fuzz_quiet &) = delete;

 private:
  int fd_;
  int saved_ = -1;
};
