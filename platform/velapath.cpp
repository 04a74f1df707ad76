// Resolution of the box's fixed paths under VELA_ROOT.
#include "velapath.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Puts VELA_ROOT, or nothing when it is unset, in front of path; root "/tmp/box" with "/etc/x"
// gives "/tmp/box/etc/x". On truncation out is emptied, errno is ENAMETOOLONG, and null is
// returned.
extern "C" char *vela_path(const char *path, char *out, size_t size) {
  if (!path || !out || size == 0) {
    errno = EINVAL;
    return nullptr;
  }
  const char *root = std::getenv("VELA_ROOT");
  if (!root) root = "";
  int n = std::snprintf(out, size, "%s%s", root, path);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    out[0] = '\0';
    errno = ENAMETOOLONG;
    return nullptr;
  }
  return out;
}

// An empty VELA_IPC_DIR counts as unset.
extern "C" const char *vela_ipc_dir(void) {
  const char *dir = std::getenv("VELA_IPC_DIR");
  return (dir && *dir) ? dir : "/var/run/vela";
}

namespace vela {
// Unlike vela_path, the result has no length limit.
std::string path(std::string_view box_path) {
  const char *root = std::getenv("VELA_ROOT");
  std::string s = root ? root : "";
  s.append(box_path);
  return s;
}
}  // namespace vela
