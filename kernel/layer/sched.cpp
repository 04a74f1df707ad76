// Scheduling: tasks, yielding, wait queues, interrupts in progress and the processor's clock.
#include <poll.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>

// The layer's own sources use the host's errno numbers.
#define KHOST_HOST_ERRNO
#include "layer.hpp"

using namespace khost::layer;

namespace {

// ---- wait queues: one lock and condition for all of them

std::mutex waitq_mutex;
std::condition_variable waitq_cond;
int sleepers = 0;  // guarded by waitq_mutex

void sleep_until_woken(wait_queue_head_t *q, bool interruptible) {
  BklRelease unlocked;
  std::unique_lock lock(waitq_mutex);
  unsigned long generation = q->generation;
  ++sleepers;
  while (q->generation == generation) {
    if (interruptible && task().hangup_fd >= 0) {
      waitq_cond.wait_for(lock, std::chrono::milliseconds(50));
      if (q->generation == generation && signal_pending(&task().task)) break;
    } else {
      waitq_cond.wait(lock);
    }
  }
  --sleepers;
}

// ---- interrupts in progress

std::atomic<int> irqs_running{0};

}  // namespace

extern "C" {

task_struct *khost_current(void) { return &task().task; }

// Other tasks get the big lock at every call; the processor is given up at every 256th call
// only. On the box a task that yields with nothing else to run goes on at once; on a host shared
// with other work each sched_yield can cost a whole time slice, and a loop of the box's length
// (a mailbox wait yields up to 500000 times) would take minutes. Threads woken meanwhile (the
// simulated DSP) are scheduled by the host in any case.
void schedule(void) {
  static thread_local unsigned calls = 0;
  BklRelease unlocked;
  if (++calls % 256 == 0) {
    sched_yield();
  } else {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

void synchronize_irq(void) {
  BklRelease unlocked;
  while (irqs_running.load() != 0) sched_yield();
}

void khost_irq_enter(void) { irqs_running++; }
void khost_irq_exit(void) { irqs_running--; }

int signal_pending(task_struct *) {
  int fd = task().hangup_fd;
  if (fd < 0) return 0;
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) ? 1 : 0;
}

// The Count register of a 396 MHz Au1550 ticks at half the CPU clock.
u32 khost_read_c0_count(void) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  unsigned long long ns = (unsigned long long)ts.tv_sec * 1000000000ull + ts.tv_nsec;
  return u32(ns * 198 / 1000);
}

void init_waitqueue_head(wait_queue_head_t *q) {
  std::lock_guard lock(waitq_mutex);
  q->generation = 0;
}
void interruptible_sleep_on(wait_queue_head_t *q) { sleep_until_woken(q, true); }
void sleep_on(wait_queue_head_t *q) { sleep_until_woken(q, false); }
void wake_up_interruptible(wait_queue_head_t *q) {
  {
    std::lock_guard lock(waitq_mutex);
    q->generation++;
  }
  waitq_cond.notify_all();
}
void wake_up(wait_queue_head_t *q) { wake_up_interruptible(q); }

void khost_set_task(pid_t pid, int hangup_fd) {
  this_task.task.pid = pid ? pid : getpid();
  this_task.hangup_fd = hangup_fd;
  this_task.copy = nullptr;
  this_task.copy_ctx = nullptr;
  std::snprintf(this_task.task.comm, sizeof this_task.task.comm, "pid%d", int(this_task.task.pid));
}

void khost_set_task_copy(khost_user_copy_fn copy, void *ctx) {
  this_task.copy = copy;
  this_task.copy_ctx = ctx;
}

int khost_sleepers(void) {
  std::lock_guard lock(waitq_mutex);
  return sleepers;
}

}  // extern "C"
