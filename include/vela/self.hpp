// The running program's own file and folder, read from /proc/self/exe: how a simulator, a tool
// of the build tree or a benchmark finds the files laid out beside it (bin/../lib/...,
// bin/../share/...) wherever the tree was built or installed.
#pragma once

#include <limits.h>
#include <unistd.h>

#include <string>

namespace vela {

// The program's own file, "" when /proc cannot tell.
inline std::string self_exe() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// The folder of the program's own file (no "/" at the end), `otherwise` when /proc cannot tell.
inline std::string self_dir(const std::string &otherwise = {}) {
  const std::string exe = self_exe();
  const size_t slash = exe.rfind('/');
  return slash == std::string::npos ? otherwise : exe.substr(0, slash);
}

}  // namespace vela
