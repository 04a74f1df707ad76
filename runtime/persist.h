/* libpersist: small files that must survive a restart, kept in "/media/persist/" (under
 * VELA_ROOT when it is set) with their total size held under a quota.
 *
 * Files are named by a bare name: no "/", not "." or "..". Closing or syncing a file is refused
 * (-1, errno EDQUOT) while the store holds more than maxMemory bytes, and the descriptor stays
 * open: the caller frees space with persist_unlink and closes or syncs again.
 */
#ifndef VELA_PERSIST_H
#define VELA_PERSIST_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The quota in bytes (1 MiB at start); callers may change it. */
extern int32_t maxMemory;

/* Creates the store when missing (mode 0775), then open(2) of the named file with `flags`; a
 * file created here gets mode 0644. -1 with errno EINVAL for a bad name, ENAMETOOLONG when the
 * path would not fit in 3000 bytes, or as open reports. */
int persist_open(const char *name, int flags);
int persist_close(int fd);
int persist_sync(int fd);
int persist_unlink(const char *name);
/* maxMemory minus the bytes in the store (negative when over quota); maxMemory + 1 when the
 * store cannot be read. */
int persist_memfree(void);

#ifdef __cplusplus
}
#endif

#endif
