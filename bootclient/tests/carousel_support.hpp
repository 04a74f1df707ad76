// Helpers of the carousel tests: captured trace output, owned SDP records, and head-ends.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "headend.hpp"
#include "mcget.h"
#include "sdp.h"
#include "vela_test.hpp"

namespace carousel_test {

// Runs `fn` with the library's debug trace at `level` and standard error captured; returns what
// was traced.
inline std::string traced(const std::function<void()> &fn, int level = 4) {
  vela::test::TempDir dir;
  std::string path = dir / "err";
  int saved = dup(2);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 2);
  close(fd);
  trace_module(("+libvbc.debug:" + std::to_string(level)).c_str());
  fn();
  trace_module("-libvbc.debug");
  dup2(saved, 2);
  close(saved);
  return vela::test::read_file(path);
}

struct Sdp {
  sdp_packet *p;
  explicit Sdp(const std::string &text) : p(sdp_read_packet(text.c_str())) {}
  Sdp(const Sdp &) = delete;
  Sdp &operator=(const Sdp &) = delete;
  ~Sdp() { sdp_free_pkt(p); }
  sdp_packet *operator->() const { return p; }
};

inline std::string random_bytes(size_t n, unsigned seed = 7) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    std::memcpy(s.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return s;
}

// A head-end core running in a thread of the test, for exact control over what is sent.
class Background {
 public:
  explicit Background(std::function<void(headend::Headend &)> setup) : h_(sender_) {
    EXPECT_TRUE(sender_.ok()) << sender_.error();
    setup(h_);
    thread_ = std::thread([this] { h_.run(stop_); });
  }
  ~Background() {
    stop_ = true;
    thread_.join();
  }
  headend::Sender &sender() { return sender_; }

 private:
  headend::Sender sender_;
  headend::Headend h_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace carousel_test
