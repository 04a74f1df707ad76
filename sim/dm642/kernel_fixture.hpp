// Test fixture: a simulated DM642 and the kernel layer in this process, modules loaded from the
// build tree as insmod loads them, the kernel log at hand.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dm642sim.hpp"
#include "khost.h"

namespace vela::test {

inline std::string module_path(const std::string &name) {
  const char *build = std::getenv("VELA_BUILD_DIR");
  return std::string(build ? build : ".") + "/lib/modules/" + name + ".o";
}

inline std::string kernel_log() {
  size_t n = khost_log_read(nullptr, 0);
  std::string text(n + 1, '\0');
  khost_log_read(text.data(), text.size());
  text.resize(n);
  return text;
}

// Count of log lines containing `text`.
inline int log_count(const std::string &text) {
  std::string log = kernel_log();
  int n = 0;
  for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
  return n;
}

// A function a module exports.
template <typename F>
F kernel_symbol(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

class KernelTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto it = loaded_.rbegin(); it != loaded_.rend(); ++it)
      EXPECT_EQ(khost_rmmod(it->c_str()), 0) << *it;
    dm642sim::stop();
    khost_log_clear();
  }
  // Starts the board (no periodic sync unless asked).
  void board(dm642sim::Settings s = quiet()) {
    dm642sim::start(s);
    khost_log_clear();
  }
  static dm642sim::Settings quiet() {
    dm642sim::Settings s;
    s.vsync_hz = 0;
    return s;
  }
  int insmod(const std::string &name, const std::string &params = "") {
    int r = khost_insmod(module_path(name).c_str(), params.c_str());
    if (r == 0) loaded_.push_back(name);
    return r;
  }
  // An open device, closed at the end of the test unless closed before.
  khost_file *open_dev(const std::string &path) {
    int err = 0;
    khost_file *f = khost_open(path.c_str(), &err);
    EXPECT_NE(f, nullptr) << path << " " << err;
    return f;
  }
  std::vector<std::string> loaded_;
};

}  // namespace vela::test
