/* The user-space kernel layer's own interface: loading modules as insmod would, and reaching
 * their devices, proc entries and log from the kernel host program and from tests. Results are
 * the kernel's own: a module's error numbers are the box's (MIPS) ones, see boxerrno.hpp. */
#ifndef KHOST_H
#define KHOST_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Loads the module in `path` ("dir/dspbus.o") with an insmod parameter line ("fb0=720,576,32,0,0
 * system=NTSC"); returns 0 or the negative error of the module's init (or of the loader: -ENOENT
 * no such file, -EEXIST loaded already, -EINVAL bad parameter). The loader's complaint is
 * printed to the kernel log. */
int khost_insmod(const char *path, const char *params);
/* Unloads a module by name; -EBUSY while in use, -ENOENT when not loaded. */
int khost_rmmod(const char *name);
/* Names of the loaded modules, one a line, with their use counts ("dspbus 0\n"). */
size_t khost_lsmod(char *buf, size_t size);

/* The kernel log: every printk line as written (with its "<N>" level; "<4>" when none). */
size_t khost_log_read(char *buf, size_t size);
void khost_log_clear(void);
/* Also write each log line to this descriptor (-1: only keep it). */
void khost_log_echo(int fd);

/* The task on whose behalf the calling thread runs: user addresses are read and written in the
 * memory of process `pid` (0: this process). `hangup_fd`, when not -1, is a connection whose
 * end counts as a signal for interruptible sleeps. */
void khost_set_task(pid_t pid, int hangup_fd);
/* For the task just set: the task copies its own memory, `to_user` 0 reading `n` bytes at its
 * address `user` into `buf`, 1 writing them there (0, or a negative error such as -EFAULT).
 * The layer uses it instead of reading the process's memory itself: a kernel host whose system
 * cannot (no process_vm_readv under a user-mode emulator) or that is told not to. Without it,
 * such a system reaches only this process's memory. The copier runs without the kernel's big
 * lock, so it may wait for the task (for a bounded time) without stalling other tasks. */
typedef int (*khost_user_copy_fn)(void *ctx, int to_user, unsigned long user, void *buf, size_t n);
void khost_set_task_copy(khost_user_copy_fn copy, void *ctx);

/* The simulated hardware brackets each interrupt handler call with these, so that
 * synchronize_irq can wait for handlers in progress. */
void khost_irq_enter(void);
void khost_irq_exit(void);

/* Tasks asleep on any wait queue right now. */
int khost_sleepers(void);

/* Physical memory that remap_page_range may map: [phys, phys + size) is the file `fd` from
 * `offset`. */
void khost_phys_add(unsigned long phys, unsigned long size, int fd, off_t offset);
void khost_phys_remove(unsigned long phys);

/* An open device: "/dev/NAME" of a miscellaneous device, or "/dev/fbN". */
struct khost_file;
struct khost_file *khost_open(const char *path, int *error);
int khost_ioctl(struct khost_file *file, unsigned int cmd, unsigned long arg);
/* Runs the device's mmap for `len` bytes at page offset `pgoff`; on success gives the
 * descriptor and offset to map. */
int khost_mmap(struct khost_file *file, size_t len, unsigned long pgoff, int *fd, off_t *offset);
/* The same, mapped into this process; null with *error set on failure. */
void *khost_mmap_local(struct khost_file *file, size_t len, int prot, unsigned long pgoff,
                       int *error);
int khost_close(struct khost_file *file);

/* Reads a proc entry ("driver/vsync") from `offset`; the count of bytes or a negative error. */
long khost_proc_read(const char *name, char *buf, size_t count, long offset);

#ifdef __cplusplus
}
#endif
#endif
