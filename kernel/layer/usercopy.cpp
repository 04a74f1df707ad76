// User memory: copies to and from the task's memory, and kernel allocations.
#include "usercopy.hpp"

#include <sys/uio.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

// The layer's own sources use the host's errno numbers.
#define KHOST_HOST_ERRNO
#include "layer.hpp"

using namespace khost::layer;

namespace {

// Whether the system lets this process read and write another's memory; a user-mode emulator
// (qemu-user) has no process_vm_readv/writev, and then the task's memory is copied by the task
// itself (over its connection to the kernel host) or, for this process, through checked copies.
std::atomic<bool> process_vm{true};

unsigned long user_copy(bool to_user, void *user, void *kernel, unsigned long n) {
  Task &t = task();
  if (process_vm.load(std::memory_order_relaxed) && !t.copy) {
    iovec local{kernel, n}, remote{user, n};
    ssize_t done = to_user ? process_vm_writev(t.task.pid, &local, 1, &remote, 1, 0)
                           : process_vm_readv(t.task.pid, &local, 1, &remote, 1, 0);
    if (done >= 0 || errno != ENOSYS) return done < 0 ? n : n - (unsigned long)done;
    process_vm = false;
  }
  if (t.copy) {
    // The caller is asked over its connection: other tasks go on meanwhile (as a copy that
    // faults in a page sleeps on the box), so a caller that never answers stalls only itself.
    BklRelease unlocked;
    return t.copy(t.copy_ctx, to_user, (unsigned long)user, kernel, n) == 0 ? 0 : n;
  }
  if (t.task.pid != getpid()) return n;
  int r = to_user ? khost::checked_copy(user, kernel, n) : khost::checked_copy(kernel, user, n);
  return r == 0 ? 0 : n;
}

}  // namespace

extern "C" {

void *kmalloc(size_t size, int) { return std::malloc(size); }
void kfree(const void *p) { std::free(const_cast<void *>(p)); }

unsigned long copy_from_user(void *to, const void *from, unsigned long n) {
  if (n == 0) return 0;
  return user_copy(false, const_cast<void *>(from), to, n);
}

unsigned long copy_to_user(void *to, const void *from, unsigned long n) {
  if (n == 0) return 0;
  return user_copy(true, to, const_cast<void *>(from), n);
}

}  // extern "C"
