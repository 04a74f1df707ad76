// Thread manager: a registry of worker threads and a manager thread that cancels them.
//
// Locking. Two mutexes, always taken in this order and never the other way round:
//  - the manager lock (outer) serialises the public calls thr_manager, thr_manager_stop,
//    thr_add, thr_del, thr_cancel, thr_confirm and thr_dump against each other;
//  - the state lock (inner) guards the registry, the cancel stack and the running flag. It is
//    held only for a few instructions: no semaphore wait, no trace output, no other lock inside.
// The manager thread takes only the state lock, never the manager lock. A requester in
// thr_cancel holds the manager lock while it waits for the manager to take its request; the
// manager needs nothing the requester holds to do so, hence no deadlock. thr_manager_stop holds
// the manager lock while it waits for the manager to end, for the same reason.
// The running flag is written under both locks, so either lock is enough to read it.
//
// Cancellation. Every public call runs with cancellation disabled while it holds a lock, so no
// thread is ever cancelled with a lock held; a cancellation requested meanwhile takes effect at
// the caller's next cancellation point after the call (this is how a thread cancels itself).
// The manager itself is never cancelled: thr_manager_stop hands it a stop request, which it
// takes like any other, so it always ends between two requests and cleans up on its own.
//
// Registration. A thread started by thr_create registers itself inside thr_confirm, before it
// wakes its creator: by the time its routine goes on, thr_del or thr_cancel_self find it.
#include "thr.h"

#include <sched.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "trace.h"
#include "vela/io.hpp"

namespace {

constexpr size_t kRegistryStep = 1000;  // initial room, and growth when full
constexpr int kStackSize = 1000;        // pending cancel requests

struct entry {
  pthread_t thread;
  int pid;
};

struct state {
  std::mutex manager_lock;  // outer
  std::mutex lock;          // inner
  bool running = false;
  bool stopping = false;  // the manager's next wake-up ends it
  pthread_t manager{};
  std::vector<entry> registry;
  std::array<pthread_t, kStackSize> stack{};
  int top = 0;
  sem_t doit;  // a request is waiting
  sem_t done;  // the manager has taken the request
  sem_t slot;  // free places on the stack
};

state g;

// Semaphores that outlive any one manager: threads may sit in thr_wait_for_cancel across a
// stop and a restart, and thr_manager_stop waits for the manager's last act.
struct lasting_sems {
  sem_t wait;    // never posted
  sem_t exited;  // posted by the manager as it ends
  lasting_sems() {
    sem_init(&wait, 0, 0);
    sem_init(&exited, 0, 0);
  }
};

lasting_sems &lasting() {
  static lasting_sems s;
  return s;
}

std::atomic<trace_handle> trace_mod{nullptr};

bool wanted(int level) {
  trace_handle h = trace_mod.load(std::memory_order_relaxed);
  return TRACE_WANTED(h, level);
}

long id(pthread_t t) { return static_cast<long>(t); }

// Cancellation off for the life of the guard; the previous state comes back afterwards.
class no_cancel {
 public:
  no_cancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old_); }
  ~no_cancel() {
    int ignored;
    pthread_setcancelstate(old_, &ignored);
  }
  no_cancel(const no_cancel &) = delete;
  no_cancel &operator=(const no_cancel &) = delete;

 private:
  int old_ = PTHREAD_CANCEL_ENABLE;
};

#define THR_CHECK(call) \
  do { \
    if ((call) != 0) thr_panic("THR_PANIC", "%s:%d: %s\n", __FILE__, __LINE__, std::strerror(errno)); \
  } while (0)

void sem_wait_checked(sem_t *s) {
  if (vela::io::retry([s] { return sem_wait(s); }) != 0)
    thr_panic("THR_PANIC", "%s:%d: %s\n", __FILE__, __LINE__, std::strerror(errno));
}

void require_running(const char *what) {
  if (!g.running) thr_panic("THR_PANIC", "%s: Manager not running\n", what);
}

std::vector<entry>::iterator find_locked(pthread_t t) {
  for (auto it = g.registry.begin(); it != g.registry.end(); ++it)
    if (pthread_equal(it->thread, t)) return it;
  return g.registry.end();
}

// Appends an entry, growing the registry by one step when it is full; false when it cannot grow.
bool register_locked(pthread_t t) {
  if (find_locked(t) != g.registry.end()) return true;
  try {
    if (g.registry.size() == g.registry.capacity()) g.registry.reserve(g.registry.capacity() + kRegistryStep);
    g.registry.push_back(entry{t, getpid()});
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

// Takes a thread out of the registry and cancels it; threads that are not registered are left
// alone. Removal and pthread_cancel happen under one hold of the state lock, so a thread that
// unregisters itself with thr_del and ends is never cancelled after it has gone.
void cancel_registered(pthread_t t) {
  if (wanted(2)) trace_printf("libthr:%s: *** _cancel: Asked to cancel %ld", "_cancel", id(t));
  bool found = false;
  {
    std::lock_guard l(g.lock);
    auto it = find_locked(t);
    if (it != g.registry.end()) {
      found = true;
      g.registry.erase(it);
      pthread_cancel(t);
    }
  }
  if (wanted(2)) {
    if (found) trace_printf("libthr:%s: *** _cancel: Cancel %ld", "_cancel", id(t));
    else trace_printf("libthr:%s: *** _cancel: Not found: %ld", "_cancel", id(t));
  }
}

// The next request, or false when the manager is asked to end.
bool cancel_pop(pthread_t &t) {
  std::lock_guard l(g.lock);
  if (g.stopping) return false;
  if (g.top == 0) thr_panic("THR_PANIC", "_cancel_pop: %s:%d: empty stack\n", __FILE__, __LINE__);
  t = g.stack[static_cast<size_t>(--g.top)];
  return true;
}

void confirm_record(thr_startup *rec, int ok) {
  rec->ok = ok;
  // The record lives on the creator's stack: nothing may touch it after this post.
  THR_CHECK(sem_post(&rec->sem));
}

// Runs when the manager ends: its request semaphores go, then thr_manager_stop learns that
// the manager has ended.
struct manager_cleanup {
  manager_cleanup() = default;
  manager_cleanup(const manager_cleanup &) = delete;
  manager_cleanup &operator=(const manager_cleanup &) = delete;
  ~manager_cleanup() {
    if (sem_destroy(&g.done) != 0) thr_warning("THR_WARNING", "_sem_cleanup: _done_sem: %s\n", std::strerror(errno));
    if (sem_destroy(&g.doit) != 0) thr_warning("THR_WARNING", "_sem_cleanup: _doit_sem: %s\n", std::strerror(errno));
    sem_destroy(&g.slot);
    sem_post(&lasting().exited);
  }
};

void *manager_main(void *arg) {
  auto *rec = static_cast<thr_startup *>(arg);
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  bool ok = true;
  {
    std::lock_guard l(g.lock);
    g.top = 0;
    g.stopping = false;
    g.registry.clear();
    try {
      g.registry.reserve(kRegistryStep);
    } catch (const std::bad_alloc &) {
      ok = false;
    }
  }
  if (!ok) {
    trace_printf("libthr:%s: *** thr_manager: Failed to start", "thr_manager");
    confirm_record(rec, 0);
    return nullptr;
  }
  THR_CHECK(sem_init(&g.doit, 0, 0));
  THR_CHECK(sem_init(&g.done, 0, 0));
  THR_CHECK(sem_init(&g.slot, 0, kStackSize));
  confirm_record(rec, 1);
  manager_cleanup cleanup;
  for (;;) {
    sem_wait_checked(&g.doit);
    pthread_t t;
    if (!cancel_pop(t)) return nullptr;
    THR_CHECK(sem_post(&g.slot));
    THR_CHECK(sem_post(&g.done));
    if (wanted(2)) trace_printf("libthr:%s: *** thr_manager: Asked to cancel %ld", "thr_manager", id(t));
    cancel_registered(t);
  }
}

int vtrace(const char *func, const char *name, const char *format, va_list ap) {
  char text[1024];
  int n = std::snprintf(text, sizeof text, "%s: %d: ", name ? name : "(null)", static_cast<int>(getpid()));
  if (n < 0) n = 0;
  if (static_cast<size_t>(n) < sizeof text) std::vsnprintf(text + n, sizeof text - static_cast<size_t>(n), format, ap);
  trace_printf("libthr:%s: %s", func, text);
  return static_cast<int>(std::strlen(text));
}

int start_manager(const pthread_attr_t *attr, pthread_t *t, thr_startup *rec) {
  return pthread_create(t, attr, manager_main, rec);
}

}  // namespace

extern "C" {

void libthr_trace_init(void) { trace_mod.store(trace_install_master_module("libthr", 2, 0)); }

int thr_warning(const char *name, const char *format, ...) {
  assert(format && "thr.cpp:thr_warning");
  va_list ap;
  va_start(ap, format);
  int n = vtrace("thr_warning", name, format, ap);
  va_end(ap);
  return n;
}

void thr_panic(const char *name, const char *format, ...) {
  assert(format && "thr.cpp:thr_panic");
  va_list ap;
  va_start(ap, format);
  vtrace("thr_panic", name, format, ap);
  va_end(ap);
  std::fflush(nullptr);
  // Other threads may still run: end at once rather than run static destructors under them.
  _exit(1);
}

int thr_manager(void) {
  no_cancel nc;
  std::lock_guard m(g.manager_lock);
  if (g.running) {
    trace_printf("libthr:%s: *** thr_manager: Only one manager possible", "thr_manager");
    return 0;
  }
  libthr_trace_init();
  lasting();

  thr_startup rec{};
  THR_CHECK(sem_init(&rec.sem, 0, 0));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  bool fifo = geteuid() == 0;
  if (fifo) {
    // Real-time policy so that cancellations are served ahead of the workers.
    sched_param prio{};
    prio.sched_priority = sched_get_priority_min(SCHED_FIFO);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    pthread_attr_setschedparam(&attr, &prio);
  }
  pthread_t t;
  int rc = start_manager(&attr, &t, &rec);
  if (rc == EPERM && fifo) {
    // Root without the right to real-time scheduling (a container): ordinary policy.
    if (wanted(2)) trace_printf("libthr:%s: *** thr_manager: SCHED_FIFO refused, using the default policy", "thr_manager");
    pthread_attr_setinheritsched(&attr, PTHREAD_INHERIT_SCHED);
    rc = start_manager(&attr, &t, &rec);
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) thr_panic("THR_PANIC", "thr_manager: Failed to start: %s\n", std::strerror(rc));
  sem_wait_checked(&rec.sem);
  sem_destroy(&rec.sem);
  if (!rec.ok) thr_panic("THR_PANIC", "thr_manager: Failed to start: %s\n", "Thread returned failure");
  std::lock_guard l(g.lock);
  g.manager = t;
  g.running = true;
  return 1;
}

void thr_manager_stop(void) {
  no_cancel nc;
  std::lock_guard m(g.manager_lock);
  if (!g.running) {
    trace_printf("libthr:%s: *** thr_manager_stop: Manager not running", "thr_manager_stop");
    return;
  }
  // Cancel in registry order. The flag is cleared in the same hold of the state lock that
  // finds the registry empty, so no thread can register in between and be left behind.
  for (;;) {
    pthread_t next;
    {
      std::lock_guard l(g.lock);
      if (g.registry.empty()) {
        g.running = false;
        break;
      }
      next = g.registry.front().thread;
    }
    cancel_registered(next);
  }
  if (wanted(2)) trace_printf("libthr:%s: *** thr_manager_stop: Canceled all threads", "thr_manager_stop");
  if (wanted(2)) trace_printf("libthr:%s: *** thr_manager_stop: Canceling manager thread", "thr_manager_stop");
  {
    std::lock_guard l(g.lock);
    g.stopping = true;
  }
  THR_CHECK(sem_post(&g.doit));
  // The manager is detached; wait for its last act so that a new manager never shares the
  // semaphores with one that is still ending.
  sem_wait_checked(&lasting().exited);
}

int thr_create(pthread_t *thread_out, const pthread_attr_t *attributes, void *(*start_routine)(void *),
               void *user_arg) {
  assert(thread_out && start_routine && "thr.cpp:thr_create");
  // The start-up record is on this stack: the wait below must not be cut short by cancellation.
  no_cancel nc;
  thr_startup rec{};
  rec.arg = user_arg;
  THR_CHECK(sem_init(&rec.sem, 0, 0));
  pthread_t t;
  int rc = pthread_create(&t, attributes, start_routine, &rec);
  if (rc != 0) {
    sem_destroy(&rec.sem);
    if (wanted(2)) trace_printf("libthr:%s: *** thr_create: failed: %s", "thr_create", std::strerror(rc));
    return 0;
  }
  *thread_out = t;
  sem_wait_checked(&rec.sem);
  sem_destroy(&rec.sem);
  if (!rec.ok) {
    if (wanted(2)) trace_printf("libthr:%s: *** thr_create: failed: %s", "thr_create", "Thread returned !ok");
    return 0;
  }
  return 1;
}

void *thr_confirm(void *startup_record, int ok) {
  assert(startup_record && "thr.cpp:thr_confirm");
  auto *rec = static_cast<thr_startup *>(startup_record);
  void *arg = rec->arg;  // read before the post: the record goes with the creator's frame
  no_cancel nc;
  std::lock_guard m(g.manager_lock);
  require_running("thr_confirm");
  bool unregistered = false;
  if (ok == 1) {
    std::lock_guard l(g.lock);
    unregistered = !register_locked(pthread_self());
  }
  if (wanted(2))
    trace_printf("libthr:%s: *** _confirm[%d]: %s", "thr_confirm", static_cast<int>(getpid()), ok == 1 ? "OK" : "FAILED");
  if (unregistered && wanted(2))
    trace_printf("libthr:%s: *** thr_confirm: registry full, not registered: %ld", "thr_confirm", id(pthread_self()));
  confirm_record(rec, ok == 1 ? 1 : 0);
  return arg;
}

void thr_add(pthread_t thread) {
  no_cancel nc;
  std::lock_guard m(g.manager_lock);
  require_running("thr_add");
  bool added;
  {
    std::lock_guard l(g.lock);
    added = register_locked(thread);
  }
  if (!added) thr_panic("THR_PANIC", "thr_add: Failed (OOM): %ld\n", id(thread));
  if (wanted(2)) trace_printf("libthr:%s: *** thr_add: Added: %ld", "thr_add", id(thread));
}

void thr_del(pthread_t thread) {
  no_cancel nc;
  std::lock_guard m(g.manager_lock);
  require_running("thr_del");
  bool found = false;
  {
    std::lock_guard l(g.lock);
    auto it = find_locked(thread);
    if (it != g.registry.end()) {
      g.registry.erase(it);
      found = true;
    }
  }
  if (wanted(2)) {
    if (found) trace_printf("libthr:%s: *** thr_del: Deleted %ld", "thr_del", id(thread));
    else trace_printf("libthr:%s: *** thr_del: Not found: %ld", "thr_del", id(thread));
  }
}

void thr_cancel(pthread_t thread) {
  no_cancel nc;
  std::lock_guard m(g.manager_lock);
  require_running("thr_cancel");
  if (sem_trywait(&g.slot) != 0) {
    int pending;
    {
      std::lock_guard l(g.lock);
      pending = g.top;
    }
    trace_printf("libthr:%s: *** _CANCEL_PUSH: Waiting for queue slot (%d)", "thr_cancel", pending);
    sem_wait_checked(&g.slot);
  }
  {
    std::lock_guard l(g.lock);
    g.stack[static_cast<size_t>(g.top++)] = thread;
  }
  THR_CHECK(sem_post(&g.doit));
  sem_wait_checked(&g.done);
  if (wanted(2)) trace_printf("libthr:%s: *** thr_cancel: Canceled %ld", "thr_cancel", id(thread));
}

void thr_cancel_self(void) { thr_cancel(pthread_self()); }

void thr_wait_for_cancel(void) {
  sem_t *s = &lasting().wait;
  for (;;) sem_wait(s);  // a cancellation point; nothing posts it
}

void thr_dump(const char *title) {
  no_cancel nc;
  std::lock_guard m(g.manager_lock);
  if (!g.running) {
    trace_printf("libthr:%s: *** thr_dump: Manager not running", "thr_dump");
    return;
  }
  std::vector<entry> copy;
  {
    std::lock_guard l(g.lock);
    copy = g.registry;
  }
  trace_printf("libthr:%s: %s", "thr_dump", title ? title : " -  thr_dump:\n");
  for (const entry &e : copy) trace_printf("libthr:%s: - %10ld %8d", "thr_dump", id(e.thread), e.pid);
  trace_printf("libthr:%s: ", "thr_dump");
}

}  // extern "C"
