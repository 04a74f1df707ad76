// What the units of the user-space kernel layer share: the big kernel lock, the task a thread
// runs for, the device tables and open files. Process-context module code runs under the big
// lock, released when it sleeps or yields, as on the box's uniprocessor kernel; interrupt
// handlers (called by the simulated hardware's threads) run without it.
//
// The layer's own sources use the host's errno numbers (KHOST_HOST_ERRNO before this header)
// and include the C and C++ libraries' headers before it: the kernel names it defines are not
// for them.
#pragma once

#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include "khost.h"

#include <khost/kernel.h>
#include <khost/fb.h>

namespace khost::layer {

// ---- the big kernel lock

inline std::mutex bkl;
inline thread_local int bkl_depth = 0;


struct BklGuard {
  BklGuard() {
    if (bkl_depth++ == 0) bkl.lock();
  }
  ~BklGuard() {
    if (--bkl_depth == 0) bkl.unlock();
  }
  BklGuard(const BklGuard &) = delete;
  BklGuard &operator=(const BklGuard &) = delete;
};

// Releases the lock, if held, for the life of the object (a sleep or a yield).
struct BklRelease {
  int depth;
  BklRelease() : depth(bkl_depth) {
    if (depth) {
      bkl_depth = 0;
      bkl.unlock();
    }
  }
  ~BklRelease() {
    if (depth) {
      bkl.lock();
      bkl_depth = depth;
    }
  }
  BklRelease(const BklRelease &) = delete;
  BklRelease &operator=(const BklRelease &) = delete;
};

// ---- tasks

struct Task {
  task_struct task{};
  int hangup_fd = -1;
  khost_user_copy_fn copy = nullptr;  // the caller's copier, where the kernel cannot reach it
  void *copy_ctx = nullptr;
};
inline thread_local Task this_task;

inline Task &task() {
  if (this_task.task.pid == 0) this_task.task.pid = getpid();
  return this_task;
}

// ---- devices: guarded by registry_mutex (the interrupt side never touches them)

inline std::mutex registry_mutex;
inline fb_info *registered_fb[FB_MAX];

inline void module_get(module *m) {
  if (m) m->uc++;
}
inline void module_put(module *m) {
  if (m) m->uc--;
}

// ---- files

enum class Kind { misc, fb };

// The framebuffer core's share of an ioctl on /dev/fbN (fbcore.cpp).
int fb_core_ioctl(struct ::khost_file *kf, unsigned int cmd, unsigned long arg);

// The printk log (log.cpp).
void log_append(const char *text);

}  // namespace khost::layer

struct khost_file {
  khost::layer::Kind kind;
  inode node{};
  file f{};
  miscdevice *misc = nullptr;
  fb_info *fb = nullptr;
  module *owner = nullptr;
};
