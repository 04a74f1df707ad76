// Devices and proc entries: miscellaneous devices, physical memory for remap_page_range, and the
// open, ioctl, mmap and close through which the kernel host and tests reach them.
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

// The layer's own sources use the host's errno numbers.
#define KHOST_HOST_ERRNO
#include "layer.hpp"

using namespace khost::layer;

namespace {

// Registered misc devices keyed by the name khost_open expects after "/dev/"; the map holds the
// callers' miscdevice pointers, and registry_mutex guards every access.
std::map<std::string, miscdevice *> misc_devices;
// Unlike misc devices, these entries are allocated by create_proc_read_entry and freed by
// remove_proc_entry.
std::map<std::string, proc_dir_entry *> proc_entries;


// Physical addresses from the map key up to key plus size correspond to the descriptor's bytes
// starting at offset.
struct PhysRange {
  unsigned long size;
  int fd;
  off_t offset;
};
// Keyed by each range's physical base, so adding the same base again replaces the earlier range.
std::map<unsigned long, PhysRange> phys_ranges;

// The mmap in progress on this thread: what remap_page_range found for it.
struct MapRequest {
  // The area the driver's mmap is asked to fill; fd and offset below mean something only once
  // mapped is true.
  vm_area_struct *vma = nullptr;
  int fd = -1;
  off_t offset = 0;
  bool mapped = false;
};
// Per thread so that remap_page_range, called from inside a driver's mmap, finds the request of
// the khost_mmap running on the same thread; it points at a local of khost_mmap and is null at all
// other times.
thread_local MapRequest *map_request = nullptr;

}  // namespace

extern "C" {

// Both a duplicate name and a taken minor give -EBUSY, and a null name is refused the same way.
int misc_register(miscdevice *misc) {
  std::lock_guard lock(registry_mutex);
  if (!misc->name || misc_devices.count(misc->name)) return -EBUSY;
  if (misc->minor == MISC_DYNAMIC_MINOR) {
    // Dynamic minors are handed out from 63 downwards.
    int minor = 63;
    // Each candidate is checked against every registered device and the first free one wins: with
    // 63 and 62 taken, the device gets 61. Minor 0 is never handed out.
    for (; minor > 0; --minor) {
      bool used = false;
      for (auto &[name, m] : misc_devices) used = used || m->minor == minor;
      if (!used) break;
    }
    if (minor == 0) return -EBUSY;
    misc->minor = minor;
  } else {
    // A fixed minor must differ from every registered minor, including ones assigned dynamically.
    for (auto &[name, m] : misc_devices)
      if (m->minor == misc->minor) return -EBUSY;
  }
  misc_devices[misc->name] = misc;
  return 0;
}

int misc_deregister(miscdevice *misc) {
  std::lock_guard lock(registry_mutex);
  auto it = misc->name ? misc_devices.find(misc->name) : misc_devices.end();
  // Only the very object registered under that name is removed; another miscdevice carrying the
  // same name gets -EINVAL.
  if (it == misc_devices.end() || it->second != misc) return -EINVAL;
  misc_devices.erase(it);
  return 0;
}

// The parent argument is ignored, so all entries share one namespace. The name is copied, and a
// duplicate name yields null.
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
  // The name was strdup'd at creation, so it is released with free rather than delete.
  std::free(const_cast<char *>(it->second->name));
  delete it->second;
  proc_entries.erase(it);
}

// Maps nothing itself: it records which descriptor and offset hold `phys` for the khost_mmap on
// this thread, and fails outside one.
int remap_page_range(unsigned long from, unsigned long phys, unsigned long size, pgprot_t) {
  MapRequest *req = map_request;
  if (!req || !req->vma) return -EINVAL;
  // One remap covering the whole area, as the box's drivers do.
  if (from != req->vma->vm_start || size != req->vma->vm_end - req->vma->vm_start)
    return -EINVAL;
  std::lock_guard lock(registry_mutex);
  for (auto &[base, range] : phys_ranges) {
    // Written as subtractions so phys + size cannot overflow. With a range at base 4096 of size
    // 16384, phys 8192 with size 12288 fits (12288 <= 16384 - 4096); size 16384 does not. Ranges
    // are tried in ascending base order.
    if (phys >= base && phys - base <= range.size && size <= range.size - (phys - base)) {
      req->fd = range.fd;
      req->offset = range.offset + off_t(phys - base);
      req->mapped = true;
      return 0;
    }
  }
  return -ENOMEM;
}

void khost_phys_add(unsigned long phys, unsigned long size, int fd, off_t offset) {
  std::lock_guard lock(registry_mutex);
  // Only the descriptor number is stored; closing it is left to the caller.
  phys_ranges[phys] = PhysRange{size, fd, offset};
}

void khost_phys_remove(unsigned long phys) {
  std::lock_guard lock(registry_mutex);
  phys_ranges.erase(phys);
}

// The big kernel lock is held across the whole open, the driver's open callback included. `error`
// may be null; a null path counts as empty and gives -ENOENT.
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
    // The number after "fb" must read back identically, so "fb0" opens slot 0 while "fb00" or
    // "fb1x" fall through to the misc lookup.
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
      // A misc device's number joins the misc major with its minor, e.g. minor 63 gives
      // (MISC_MAJOR << MINORBITS) | 63.
      kf->node.i_rdev = kdev_t((MISC_MAJOR << MINORBITS) | it->second->minor);
      kf->f.f_op = it->second->fops;
      kf->owner = it->second->fops->owner;
    } else {
      *error = -ENODEV;
      return nullptr;
    }
  }
  // The module reference is taken before the driver's open runs and dropped again if that open
  // fails.
  module_get(kf->owner);
  int r = 0;
  if (kf->kind == Kind::fb) {
    if (kf->fb->fbops->fb_open) r = kf->fb->fbops->fb_open(kf->fb, 1);
    // Counts successful opens; unregister_framebuffer refuses while it is nonzero.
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
  // The caller now owns the file and must hand it to khost_close, which deletes it.
  return kf.release();
}

int khost_ioctl(khost_file *kf, unsigned int cmd, unsigned long arg) {
  BklGuard big;
  if (kf->kind == Kind::fb) return fb_core_ioctl(kf, cmd, arg);
  if (!kf->f.f_op->ioctl) return -ENOTTY;
  return kf->f.f_op->ioctl(&kf->node, &kf->f, cmd, arg);
}

// The driver's mmap is expected to call remap_page_range; its result comes back as a descriptor
// and offset for the caller to map.
int khost_mmap(khost_file *kf, size_t len, unsigned long pgoff, int *fd, off_t *offset) {
  BklGuard big;
  if (len == 0) return -EINVAL;
  vm_area_struct vma{};
  // The caller's address is not known here; the area is laid at a page-aligned stand-in.
  vma.vm_start = 0x10000000ul;
  // Rounded up to whole pages: with 4096-byte pages, len 5000 gives an area of 8192 bytes, which
  // remap_page_range must cover exactly.
  vma.vm_end = vma.vm_start + ((len + PAGE_SIZE - 1) & PAGE_MASK);
  vma.vm_pgoff = pgoff;
  vma.vm_file = &kf->f;
  MapRequest req;
  req.vma = &vma;
  // Published before the driver runs and cleared right after, since both req and vma live on this
  // stack frame.
  map_request = &req;
  int r;
  if (kf->kind == Kind::fb)
    r = kf->fb->fbops->fb_mmap ? kf->fb->fbops->fb_mmap(kf->fb, &kf->f, &vma) : -ENODEV;
  else
    r = kf->f.f_op->mmap ? kf->f.f_op->mmap(&kf->f, &vma) : -ENODEV;
  map_request = nullptr;
  // A driver that reports success without remapping leaves no descriptor to return, so this
  // becomes -ENXIO.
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
    // Maps the unrounded length; on failure `error` gets the negated errno from mmap.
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

// The module reference is dropped and kf deleted even when release fails; release's result is
// returned. A framebuffer's open count drops regardless of fb_release's result.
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

// Returns the bytes copied, 0 past the end of the text, or a negative error. The entry is used
// after registry_mutex is released; only the big lock is held then.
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
  // A module is never asked for more than one page.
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
    // Limited to the bytes between `start` and the page's end, whatever count the module returned.
    len = std::min(len, size_t(page.data() + PAGE_SIZE - start));
  }
  // The caller's count caps the copy last.
  len = std::min(len, count);
  std::memcpy(buf, data, len);
  return long(len);
}


}  // extern "C"
