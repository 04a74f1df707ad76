/* Fixed paths of the box ("/etc/ir.conf", "/dev/...", "/media/persist/") resolved under the
 * folder named by VELA_ROOT when it is set and not empty, so that the whole box can run inside a
 * folder on a development host. "/proc", "/bin/sh" and "/dev/urandom" are used as they are. */
#ifndef VELA_VELAPATH_H
#define VELA_VELAPATH_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes VELA_ROOT + `path` into `out` (at most `size` bytes). Returns `out`, or null when the
 * result does not fit (errno ENAMETOOLONG). */
char *vela_path(const char *path, char *out, size_t size);

/* Directory of the message channels: VELA_IPC_DIR or "/var/run/vela". */
const char *vela_ipc_dir(void);

#ifdef __cplusplus
}
#include <string>
#include <string_view>
namespace vela {
/* C++ form of vela_path. */
std::string path(std::string_view box_path);
}  // namespace vela
#endif

#endif
