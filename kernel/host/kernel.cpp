// The user-space kernel layer: the Linux 2.4 interfaces the box's modules use (printk, user
// memory, wait queues, miscellaneous devices, proc entries, remap_page_range, the framebuffer
// core), a module loader that works as insmod does, and the calls through which the kernel host
// and tests reach the modules' devices.
//
// Process-context module code runs under one big lock, released when it sleeps or yields, as on
// the box's uniprocessor kernel; interrupt handlers (called by the simulated hardware's threads)
// run without it.
#include "khost.h"
#include "usercopy.hpp"

#include <dlfcn.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The kernel interfaces, under the names the modules know (C linkage). Error numbers below 35,
// the only ones used here, are the same on the box and the host.
#define KHOST_HOST_ERRNO
#include <khost/kernel.h>
#include "include/linux/fb.h"

namespace {

// ---- the big kernel lock

std::mutex bkl;
thread_local int bkl_depth = 0;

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

// ---- kernel log

std::mutex log_mutex;
std::string log_text;
int log_fd = -1;
bool log_line_open = false;

void log_append(const char *text) {
  std::lock_guard lock(log_mutex);
  std::string added;
  for (const char *p = text; *p; ++p) {
    if (!log_line_open) {
      if (!(p[0] == '<' && p[1] >= '0' && p[1] <= '7' && p[2] == '>')) added += "<4>";
      log_line_open = true;
    }
    added += *p;
    if (*p == '\n') log_line_open = false;
  }
  log_text += added;
  if (log_fd >= 0) {
    const char *p = added.data();
    size_t left = added.size();
    while (left > 0) {
      ssize_t n = ::write(log_fd, p, left);
      if (n <= 0) break;
      p += n;
      left -= size_t(n);
    }
  }
}

// ---- tasks

struct Task {
  task_struct task{};
  int hangup_fd = -1;
  khost_user_copy_fn copy = nullptr;  // the caller's copier, where the kernel cannot reach it
  void *copy_ctx = nullptr;
};
thread_local Task this_task;

Task &task() {
  if (this_task.task.pid == 0) this_task.task.pid = getpid();
  return this_task;
}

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

// ---- devices

std::mutex registry_mutex;  // guards the tables below (the interrupt side never touches them)
std::map<std::string, miscdevice *> misc_devices;
fb_info *registered_fb[FB_MAX];
std::map<std::string, proc_dir_entry *> proc_entries;

struct PhysRange {
  unsigned long size;
  int fd;
  off_t offset;
};
std::map<unsigned long, PhysRange> phys_ranges;

// The mmap in progress on this thread: what remap_page_range found for it.
struct MapRequest {
  vm_area_struct *vma = nullptr;
  int fd = -1;
  off_t offset = 0;
  bool mapped = false;
};
thread_local MapRequest *map_request = nullptr;

// ---- modules

struct Module {
  std::string name;
  void *handle = nullptr;
  module *record = nullptr;
  std::vector<char *> strings;  // string parameters the loader allocated
};
std::vector<std::unique_ptr<Module>> modules;

std::string module_name(const char *path) {
  std::string name = path;
  if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  if (auto dot = name.find('.'); dot != std::string::npos) name.erase(dot);
  return name;
}

void module_get(module *m) {
  if (m) m->uc++;
}
void module_put(module *m) {
  if (m) m->uc--;
}

// Sets one insmod parameter; false on a bad name or value.
bool set_param(Module &mod, const std::string &name, const std::string &value) {
  auto *parm = static_cast<const khost_modparm *>(
      dlsym(mod.handle, ("__module_parm_" + name).c_str()));
  if (!parm) return false;
  std::string type = parm->type;
  if (type == "s") {
    if (parm->size != sizeof(char *)) return false;
    char *copy = strdup(value.c_str());
    mod.strings.push_back(copy);
    *static_cast<char **>(parm->var) = copy;
    return true;
  }
  if (type.empty() || type.back() != 'i') return false;
  // "i", "N" + "i" or "N-M" + "i": up to the variable's size in ints, at least N.
  size_t min = 1, max = parm->size / sizeof(int);
  if (type.size() > 1) {
    std::string range = type.substr(0, type.size() - 1);
    auto dash = range.find('-');
    min = std::strtoul(range.c_str(), nullptr, 10);
    if (dash != std::string::npos) {
      size_t upper = std::strtoul(range.c_str() + dash + 1, nullptr, 10);
      if (upper < max) max = upper;
    } else if (min < max) {
      max = min;
    }
  }
  std::vector<int> values;
  size_t start = 0;
  while (true) {
    size_t comma = value.find(',', start);
    std::string item = value.substr(start, comma == std::string::npos ? comma : comma - start);
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(item.c_str(), &end, 0);
    if (item.empty() || *end || errno || v < INT_MIN || v > INT_MAX) return false;
    values.push_back(int(v));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (values.size() < min || values.size() > max) return false;
  std::memcpy(parm->var, values.data(), values.size() * sizeof(int));
  return true;
}

void unload(Module &mod) {
  for (char *s : mod.strings) std::free(s);
  dlclose(mod.handle);
}

// ---- files

enum class Kind { misc, fb };

}  // namespace

struct khost_file {
  Kind kind;
  inode node{};
  file f{};
  miscdevice *misc = nullptr;
  fb_info *fb = nullptr;
  module *owner = nullptr;
};

namespace {

// The console a framebuffer ioctl acts for: none here, there is no framebuffer console (as on
// a kernel without one, the operations get -1).
int proc_console(fb_info *) { return -1; }

int fb_core_ioctl(khost_file *kf, unsigned int cmd, unsigned long arg) {
  fb_info *info = kf->fb;
  fb_ops *ops = info->fbops;
  int con = proc_console(info);
  switch (cmd) {
  case FBIOGET_VSCREENINFO: {
    fb_var_screeninfo var;
    if (int r = ops->fb_get_var(&var, con, info)) return r;
    return copy_to_user(reinterpret_cast<void *>(arg), &var, sizeof var) ? -EFAULT : 0;
  }
  case FBIOPUT_VSCREENINFO: {
    fb_var_screeninfo var;
    if (copy_from_user(&var, reinterpret_cast<void *>(arg), sizeof var)) return -EFAULT;
    if (int r = ops->fb_set_var(&var, con, info)) return r;
    return copy_to_user(reinterpret_cast<void *>(arg), &var, sizeof var) ? -EFAULT : 0;
  }
  case FBIOGET_FSCREENINFO: {
    fb_fix_screeninfo fix;
    if (int r = ops->fb_get_fix(&fix, con, info)) return r;
    return copy_to_user(reinterpret_cast<void *>(arg), &fix, sizeof fix) ? -EFAULT : 0;
  }
  case FBIOPUTCMAP: {
    fb_cmap cmap;
    if (copy_from_user(&cmap, reinterpret_cast<void *>(arg), sizeof cmap)) return -EFAULT;
    return ops->fb_set_cmap(&cmap, 0, con, info);
  }
  case FBIOGETCMAP: {
    fb_cmap cmap;
    if (copy_from_user(&cmap, reinterpret_cast<void *>(arg), sizeof cmap)) return -EFAULT;
    return ops->fb_get_cmap(&cmap, 0, con, info);
  }
  case FBIOPAN_DISPLAY: {
    fb_var_screeninfo var;
    if (copy_from_user(&var, reinterpret_cast<void *>(arg), sizeof var)) return -EFAULT;
    if (int r = ops->fb_pan_display(&var, con, info)) return r;
    return copy_to_user(reinterpret_cast<void *>(arg), &var, sizeof var) ? -EFAULT : 0;
  }
  default:
    if (!ops->fb_ioctl) return -EINVAL;
    return ops->fb_ioctl(&kf->node, &kf->f, cmd, arg, con, info);
  }
}

}  // namespace

// ======================================================================================
// The kernel interfaces (C linkage, declared in <khost/kernel.h> and <linux/fb.h>).

extern "C" {

int printk(const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  log_append(buf);
  return n;
}

void *kmalloc(size_t size, int) { return std::malloc(size); }
void kfree(const void *p) { std::free(const_cast<void *>(p)); }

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

unsigned long copy_from_user(void *to, const void *from, unsigned long n) {
  if (n == 0) return 0;
  return user_copy(false, const_cast<void *>(from), to, n);
}

unsigned long copy_to_user(void *to, const void *from, unsigned long n) {
  if (n == 0) return 0;
  return user_copy(true, to, const_cast<void *>(from), n);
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

int misc_register(miscdevice *misc) {
  std::lock_guard lock(registry_mutex);
  if (!misc->name || misc_devices.count(misc->name)) return -EBUSY;
  if (misc->minor == MISC_DYNAMIC_MINOR) {
    // Dynamic minors are handed out from 63 downwards.
    int minor = 63;
    for (; minor > 0; --minor) {
      bool used = false;
      for (auto &[name, m] : misc_devices) used = used || m->minor == minor;
      if (!used) break;
    }
    if (minor == 0) return -EBUSY;
    misc->minor = minor;
  } else {
    for (auto &[name, m] : misc_devices)
      if (m->minor == misc->minor) return -EBUSY;
  }
  misc_devices[misc->name] = misc;
  return 0;
}

int misc_deregister(miscdevice *misc) {
  std::lock_guard lock(registry_mutex);
  auto it = misc->name ? misc_devices.find(misc->name) : misc_devices.end();
  if (it == misc_devices.end() || it->second != misc) return -EINVAL;
  misc_devices.erase(it);
  return 0;
}

proc_dir_entry *create_proc_read_entry(const char *name, unsigned short mode, proc_dir_entry *,
                                       read_proc_t *read_proc, void *data) {
  std::lock_guard lock(registry_mutex);
  if (proc_entries.count(name)) return nullptr;
  auto *entry = new proc_dir_entry{strdup(name), mode, read_proc, data};
  proc_entries[name] = entry;
  return entry;
}

void remove_proc_entry(const char *name, proc_dir_entry *) {
  std::lock_guard lock(registry_mutex);
  auto it = proc_entries.find(name);
  if (it == proc_entries.end()) return;
  std::free(const_cast<char *>(it->second->name));
  delete it->second;
  proc_entries.erase(it);
}

int remap_page_range(unsigned long from, unsigned long phys, unsigned long size, pgprot_t) {
  MapRequest *req = map_request;
  if (!req || !req->vma) return -EINVAL;
  // One remap covering the whole area, as the box's drivers do.
  if (from != req->vma->vm_start || size != req->vma->vm_end - req->vma->vm_start)
    return -EINVAL;
  std::lock_guard lock(registry_mutex);
  for (auto &[base, range] : phys_ranges) {
    if (phys >= base && phys - base <= range.size && size <= range.size - (phys - base)) {
      req->fd = range.fd;
      req->offset = range.offset + off_t(phys - base);
      req->mapped = true;
      return 0;
    }
  }
  return -ENOMEM;
}

// ---- framebuffer core

int register_framebuffer(fb_info *info) {
  std::lock_guard lock(registry_mutex);
  for (int i = 0; i < FB_MAX; ++i) {
    if (!registered_fb[i]) {
      registered_fb[i] = info;
      info->node = kdev_t((FB_MAJOR << MINORBITS) | (i << 5));
      return 0;
    }
  }
  return -ENXIO;
}

int unregister_framebuffer(fb_info *info) {
  std::lock_guard lock(registry_mutex);
  int i = int(GET_FB_IDX(info->node));
  if (i >= FB_MAX || registered_fb[i] != info) return -EINVAL;
  if (info->open) return -EBUSY;
  registered_fb[i] = nullptr;
  return 0;
}

int fb_alloc_cmap(fb_cmap *cmap, int len, int transp) {
  int size = len * int(sizeof(u16));
  if (cmap->len != u32(len)) {
    std::free(cmap->red);
    std::free(cmap->green);
    std::free(cmap->blue);
    std::free(cmap->transp);
    cmap->red = cmap->green = cmap->blue = cmap->transp = nullptr;
    cmap->len = 0;
    if (!len) return 0;
    cmap->red = static_cast<u16 *>(std::calloc(1, size));
    cmap->green = static_cast<u16 *>(std::calloc(1, size));
    cmap->blue = static_cast<u16 *>(std::calloc(1, size));
    if (transp) cmap->transp = static_cast<u16 *>(std::calloc(1, size));
    if (!cmap->red || !cmap->green || !cmap->blue || (transp && !cmap->transp)) return -ENOMEM;
  }
  cmap->start = 0;
  cmap->len = u32(len);
  fb_copy_cmap(fb_default_cmap(len), cmap, 0);
  return 0;
}

// fsfromto: 0 kernel to kernel, 1 kernel to user, 2 user to kernel.
void fb_copy_cmap(fb_cmap *from, fb_cmap *to, int fsfromto) {
  int fromoff = 0, tooff = 0;
  if (to->start > from->start)
    fromoff = int(to->start - from->start);
  else
    tooff = int(from->start - to->start);
  int size = int(to->len) - tooff;
  if (size > int(from->len) - fromoff) size = int(from->len) - fromoff;
  if (size <= 0) return;
  size_t bytes = size_t(size) * sizeof(u16);
  auto copy = [&](u16 *dst, u16 *src) {
    if (!dst || !src) return;
    switch (fsfromto) {
    case 0: std::memcpy(dst + tooff, src + fromoff, bytes); break;
    case 1: copy_to_user(dst + tooff, src + fromoff, bytes); break;
    default: copy_from_user(dst + tooff, src + fromoff, bytes); break;
    }
  };
  copy(to->red, from->red);
  copy(to->green, from->green);
  copy(to->blue, from->blue);
  copy(to->transp, from->transp);
}

// The console's 16 colours, then grey.
fb_cmap *fb_default_cmap(int len) {
  static u16 red[256], green[256], blue[256];
  static fb_cmap cmap{0, 256, red, green, blue, nullptr};
  static std::once_flag once;
  std::call_once(once, [] {
    static const u8 ega[16][3] = {{0, 0, 0},     {0, 0, 170},    {0, 170, 0},    {0, 170, 170},
                                  {170, 0, 0},   {170, 0, 170},  {170, 85, 0},   {170, 170, 170},
                                  {85, 85, 85},  {85, 85, 255},  {85, 255, 85},  {85, 255, 255},
                                  {255, 85, 85}, {255, 85, 255}, {255, 255, 85}, {255, 255, 255}};
    for (int i = 0; i < 256; ++i) {
      int r = i < 16 ? ega[i][0] : i, g = i < 16 ? ega[i][1] : i, b = i < 16 ? ega[i][2] : i;
      red[i] = u16(r * 0x101);
      green[i] = u16(g * 0x101);
      blue[i] = u16(b * 0x101);
    }
  });
  cmap.len = u32(len < 256 ? len : 256);
  return &cmap;
}

int fb_get_cmap(fb_cmap *cmap, int kspc,
                int (*getcolreg)(u_int, u_int *, u_int *, u_int *, u_int *, fb_info *),
                fb_info *info) {
  for (u32 i = 0; i < cmap->len; ++i) {
    u_int r, g, b, t = 0;
    if (getcolreg(cmap->start + i, &r, &g, &b, &t, info)) break;
    u16 v[4] = {u16(r), u16(g), u16(b), u16(t)};
    u16 *dst[4] = {cmap->red, cmap->green, cmap->blue, cmap->transp};
    for (int c = 0; c < 4; ++c) {
      if (!dst[c]) continue;
      if (kspc)
        dst[c][i] = v[c];
      else if (copy_to_user(dst[c] + i, &v[c], sizeof v[c]))
        return -EFAULT;
    }
  }
  return 0;
}

int fb_set_cmap(fb_cmap *cmap, int kspc,
                int (*setcolreg)(u_int, u_int, u_int, u_int, u_int, fb_info *), fb_info *info) {
  for (u32 i = 0; i < cmap->len; ++i) {
    u16 v[4] = {0, 0, 0, 0};
    u16 *src[4] = {cmap->red, cmap->green, cmap->blue, cmap->transp};
    for (int c = 0; c < 4; ++c) {
      if (!src[c]) continue;
      if (kspc)
        v[c] = src[c][i];
      else if (copy_from_user(&v[c], src[c] + i, sizeof v[c]))
        return -EFAULT;
    }
    if (setcolreg(cmap->start + i, v[0], v[1], v[2], v[3], info)) return -EINVAL;
  }
  return 0;
}

// ======================================================================================
// The layer's own interface (khost.h).

size_t khost_log_read(char *buf, size_t size) {
  std::lock_guard lock(log_mutex);
  if (!buf || size == 0) return log_text.size();
  size_t n = log_text.size() < size - 1 ? log_text.size() : size - 1;
  std::memcpy(buf, log_text.data(), n);
  buf[n] = 0;
  return log_text.size();
}

void khost_log_clear(void) {
  std::lock_guard lock(log_mutex);
  log_text.clear();
}

void khost_log_echo(int fd) {
  std::lock_guard lock(log_mutex);
  log_fd = fd;
}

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

void khost_phys_add(unsigned long phys, unsigned long size, int fd, off_t offset) {
  std::lock_guard lock(registry_mutex);
  phys_ranges[phys] = PhysRange{size, fd, offset};
}

void khost_phys_remove(unsigned long phys) {
  std::lock_guard lock(registry_mutex);
  phys_ranges.erase(phys);
}

int khost_insmod(const char *path, const char *params) {
  BklGuard big;
  std::string name = module_name(path);
  for (auto &m : modules)
    if (m->name == name) {
      printk("<3>insmod: a module named %s already exists\n", name.c_str());
      return -EEXIST;
    }
  auto mod = std::make_unique<Module>();
  mod->name = name;
  mod->handle = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
  if (!mod->handle) {
    printk("<3>insmod: %s: %s\n", path, dlerror());
    return -ENOENT;
  }
  mod->record = static_cast<module *>(dlsym(mod->handle, "__this_module"));
  auto init = reinterpret_cast<int (*)(void)>(dlsym(mod->handle, "init_module"));
  if (!mod->record || !init) {
    printk("<3>insmod: %s is not a module\n", path);
    dlclose(mod->handle);
    return -ENOEXEC;
  }
  mod->record->name = nullptr;  // set below, once the module is kept
  mod->record->uc = 0;
  // Parameters: "name=value" words.
  std::string line = params ? params : "";
  size_t pos = 0;
  while (pos < line.size()) {
    size_t end = line.find(' ', pos);
    std::string word = line.substr(pos, end == std::string::npos ? end : end - pos);
    pos = end == std::string::npos ? line.size() : end + 1;
    if (word.empty()) continue;
    auto eq = word.find('=');
    std::string key = word.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
    if (eq == std::string::npos || !set_param(*mod, key, value)) {
      printk("<3>insmod: %s: invalid parameter %s\n", name.c_str(), word.c_str());
      unload(*mod);
      return -EINVAL;
    }
  }
  int r = init();
  if (r != 0) {
    printk("<3>insmod: init_module: %s failed (%d)\n", name.c_str(), r);
    unload(*mod);
    return r;
  }
  modules.push_back(std::move(mod));
  modules.back()->record->name = modules.back()->name.c_str();
  return 0;
}

int khost_rmmod(const char *name) {
  BklGuard big;
  for (auto it = modules.begin(); it != modules.end(); ++it) {
    Module &mod = **it;
    if (mod.name != name) continue;
    if (mod.record->uc > 0) return -EBUSY;
    if (auto cleanup = reinterpret_cast<void (*)(void)>(dlsym(mod.handle, "cleanup_module")))
      cleanup();
    unload(mod);
    modules.erase(it);
    return 0;
  }
  return -ENOENT;
}

size_t khost_lsmod(char *buf, size_t size) {
  BklGuard big;
  std::string text;
  for (auto &m : modules) text += m->name + " " + std::to_string(m->record->uc) + "\n";
  if (buf && size) {
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buf, text.data(), n);
    buf[n] = 0;
  }
  return text.size();
}

khost_file *khost_open(const char *path, int *error) {
  BklGuard big;
  int dummy;
  if (!error) error = &dummy;
  std::string p = path ? path : "";
  if (p.rfind("/dev/", 0) != 0) {
    *error = -ENOENT;
    return nullptr;
  }
  std::string name = p.substr(5);
  auto kf = std::make_unique<khost_file>();
  {
    std::lock_guard lock(registry_mutex);
    unsigned idx = 0;
    if (name.size() > 2 && name.rfind("fb", 0) == 0 &&
        std::sscanf(name.c_str() + 2, "%u", &idx) == 1 && std::to_string(idx) == name.substr(2) &&
        idx < FB_MAX && registered_fb[idx]) {
      kf->kind = Kind::fb;
      kf->fb = registered_fb[idx];
      kf->node.i_rdev = kf->fb->node;
      kf->owner = kf->fb->fbops->owner;
    } else if (auto it = misc_devices.find(name); it != misc_devices.end()) {
      kf->kind = Kind::misc;
      kf->misc = it->second;
      kf->node.i_rdev = kdev_t((MISC_MAJOR << MINORBITS) | it->second->minor);
      kf->f.f_op = it->second->fops;
      kf->owner = it->second->fops->owner;
    } else {
      *error = -ENODEV;
      return nullptr;
    }
  }
  module_get(kf->owner);
  int r = 0;
  if (kf->kind == Kind::fb) {
    if (kf->fb->fbops->fb_open) r = kf->fb->fbops->fb_open(kf->fb, 1);
    if (r == 0) kf->fb->open++;
  } else if (kf->f.f_op->open) {
    r = kf->f.f_op->open(&kf->node, &kf->f);
  }
  if (r != 0) {
    module_put(kf->owner);
    *error = r;
    return nullptr;
  }
  *error = 0;
  return kf.release();
}

int khost_ioctl(khost_file *kf, unsigned int cmd, unsigned long arg) {
  BklGuard big;
  if (kf->kind == Kind::fb) return fb_core_ioctl(kf, cmd, arg);
  if (!kf->f.f_op->ioctl) return -ENOTTY;
  return kf->f.f_op->ioctl(&kf->node, &kf->f, cmd, arg);
}

int khost_mmap(khost_file *kf, size_t len, unsigned long pgoff, int *fd, off_t *offset) {
  BklGuard big;
  if (len == 0) return -EINVAL;
  vm_area_struct vma{};
  // The caller's address is not known here; the area is laid at a page-aligned stand-in.
  vma.vm_start = 0x10000000ul;
  vma.vm_end = vma.vm_start + ((len + PAGE_SIZE - 1) & PAGE_MASK);
  vma.vm_pgoff = pgoff;
  vma.vm_file = &kf->f;
  MapRequest req;
  req.vma = &vma;
  map_request = &req;
  int r;
  if (kf->kind == Kind::fb)
    r = kf->fb->fbops->fb_mmap ? kf->fb->fbops->fb_mmap(kf->fb, &kf->f, &vma) : -ENODEV;
  else
    r = kf->f.f_op->mmap ? kf->f.f_op->mmap(&kf->f, &vma) : -ENODEV;
  map_request = nullptr;
  if (r == 0 && !req.mapped) r = -ENXIO;
  if (r == 0) {
    *fd = req.fd;
    *offset = req.offset;
  }
  return r;
}

void *khost_mmap_local(khost_file *kf, size_t len, int prot, unsigned long pgoff, int *error) {
  int fd = -1;
  off_t offset = 0;
  int r = khost_mmap(kf, len, pgoff, &fd, &offset);
  if (r == 0) {
    void *p = mmap(nullptr, len, prot, MAP_SHARED, fd, offset);
    if (p != MAP_FAILED) {
      if (error) *error = 0;
      return p;
    }
    r = -errno;
  }
  if (error) *error = r;
  return nullptr;
}

int khost_close(khost_file *kf) {
  int r = 0;
  {
    BklGuard big;
    if (kf->kind == Kind::fb) {
      if (kf->fb->fbops->fb_release) r = kf->fb->fbops->fb_release(kf->fb, 1);
      kf->fb->open--;
    } else if (kf->f.f_op->release) {
      r = kf->f.f_op->release(&kf->node, &kf->f);
    }
    module_put(kf->owner);
  }
  delete kf;
  return r;
}

long khost_proc_read(const char *name, char *buf, size_t count, long offset) {
  BklGuard big;
  proc_dir_entry *entry;
  {
    std::lock_guard lock(registry_mutex);
    auto it = proc_entries.find(name ? name : "");
    if (it == proc_entries.end()) return -ENOENT;
    entry = it->second;
  }
  if (!entry->read_proc) return -EIO;
  // A file position is never negative; one a module's offset type cannot hold lies past every
  // entry's text (the entries are a page long at most).
  if (offset < 0) return -EINVAL;
  if (offset > long(INT_MAX)) return 0;
  std::vector<char> page(PAGE_SIZE + 1, 0);
  char *start = nullptr;
  int eof = 0;
  int want = count < PAGE_SIZE ? int(count) : int(PAGE_SIZE);
  int n = entry->read_proc(page.data(), &start, kernel_off_t(offset), want, &eof, entry->data);
  if (n <= 0) return n;
  size_t len = size_t(n) < PAGE_SIZE ? size_t(n) : PAGE_SIZE;
  const char *data;
  if (!start) {
    // The whole text from the page's start: the read takes what lies at `offset`.
    if (size_t(offset) >= len) return 0;
    data = page.data() + offset;
    len -= size_t(offset);
  } else {
    // The module's text starts at `start`, which must lie in the page it was given.
    if (start < page.data() || start >= page.data() + PAGE_SIZE) return -EIO;
    data = start;
    len = std::min(len, size_t(page.data() + PAGE_SIZE - start));
  }
  len = std::min(len, count);
  std::memcpy(buf, data, len);
  return long(len);
}

}  // extern "C"
