// The box folder remoted's in-process tests run in: its device, library and configuration
// folders, the plug-ins of the build linked in, remoted's trace modules and signals as at start.
#pragma once

#include <signal.h>

#include <filesystem>

#include "rdtrace.hpp"
#include "vela_test.hpp"

namespace remoted::test {

inline void prepare_box(const vela::test::BoxEnv &box) {
  namespace fs = std::filesystem;
  fs::create_directories(box / "dev");
  fs::create_directories(box / "lib");
  fs::create_directories(box / "etc");
  fs::create_symlink(fs::path(vela::test::lib("remoted")).lexically_normal(), box / "lib/remoted");
  remoted::install_trace();
  ::signal(SIGPIPE, SIG_IGN);  // as the daemon does at start
}

}  // namespace remoted::test
