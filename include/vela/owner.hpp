// RAII owner shared by every component: closes a descriptor, unmaps a mapping, frees an
// allocation, whatever the release function of the resource is.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <utility>

namespace vela {

template <typename T, auto Release, auto Invalid = T{}>
class owner {
 public:
  owner() = default;
  explicit owner(T v) : v_(v) {}
  owner(const owner &) = delete;
  owner &operator=(const owner &) = delete;
  owner(owner &&o) noexcept : v_(std::exchange(o.v_, Invalid)) {}
  owner &operator=(owner &&o) noexcept {
    if (this != &o) reset(std::exchange(o.v_, Invalid));
    return *this;
  }
  ~owner() { reset(); }

  T get() const { return v_; }
  explicit operator bool() const { return v_ != Invalid; }
  T release() { return std::exchange(v_, Invalid); }
  void reset(T v = Invalid) {
    if (v_ != Invalid) Release(v_);
    v_ = v;
  }

 private:
  T v_ = Invalid;
};

inline void close_fd(int fd) { ::close(fd); }
inline void close_file(FILE *f) { std::fclose(f); }

using unique_fd = owner<int, close_fd, -1>;
using unique_file = owner<FILE *, close_file, nullptr>;

}  // namespace vela
