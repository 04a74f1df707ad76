/* Client side of the kernel host: a process reaches a device of the modules the kernel host
 * runs through one connection per open device. The connection is the process's descriptor for
 * the device: closing it releases the device. Results are those of the kernel (0 or a count, or
 * a negative error number), the kernel's error numbers translated to this system's as the box's
 * C library would read them (the modules' ETIMEDOUT, 145 on the box, is this system's). */
#ifndef KHCLIENT_H
#define KHCLIENT_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens `path` ("/dev/vsync", "/dev/fb0", "/proc/driver/vsync") at the kernel host listening
 * on `socket_path`; the connected descriptor or a negative error number. */
int khclient_open(const char *socket_path, const char *path);
/* The device's ioctl; `arg` is an address of this process (or a number) as for ioctl(2). */
long khclient_ioctl(int fd, unsigned long cmd, unsigned long arg);
/* Maps `len` bytes of the device at byte offset `offset` (page aligned); MAP_FAILED with
 * *error set on failure. */
void *khclient_mmap(int fd, void *addr, size_t len, int prot, int flags, off_t offset,
                    int *error);
/* Reads a proc entry opened with khclient_open from `offset`. */
long khclient_read(int fd, void *buf, size_t len, off_t offset);

#ifdef __cplusplus
}
#endif
#endif
