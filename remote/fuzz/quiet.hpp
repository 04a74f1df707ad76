// Sends one standard stream to /dev/null while a parser under test runs, so that the messages it
// prints for every bad line or frame cost no terminal time; the stream is back for reports.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

class quiet_stream {
 public:
  explicit quiet_stream(int fd) : fd_(fd) {
    std::fflush(fd == 1 ? stdout : stderr);
    saved_ = ::dup(fd);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
  ~quiet_stream() {
    std::fflush(fd_ == 1 ? stdout : stderr);
    if (saved_ >= 0) {
      ::dup2(saved_, fd_);
      ::close(saved_);
    }
  }
  quiet_stream(const quiet_stream &) = delete;
  quiet_stream &operator=(const quiet_stream &) = delete;

 private:
  int fd_;
  int saved_ = -1;
};
