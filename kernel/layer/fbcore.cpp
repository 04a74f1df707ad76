// The framebuffer core: registration, colour maps and the ioctls every framebuffer shares.
#include <cerrno>
#include <cstdlib>
#include <cstring>

// The layer's own sources use the host's errno numbers.
#define KHOST_HOST_ERRNO
#include "layer.hpp"

using namespace khost::layer;

namespace {

// The console a framebuffer ioctl acts for: none here, there is no framebuffer console (as on
// a kernel without one, the operations get -1).
int proc_console(fb_info *) { return -1; }

}  // namespace

// The console passed to every operation is -1. The documented commands treat arg as a user address
// and give -EFAULT when copying fails.
int khost::layer::fb_core_ioctl(khost_file *kf, unsigned int cmd, unsigned long arg) {
  fb_info *info = kf->fb;
  fb_ops *ops = info->fbops;
  int con = proc_console(info);
  switch (cmd) {
  case FBIOGET_VSCREENINFO: {
    fb_var_screeninfo var;
    // A driver error is returned as is, and nothing is copied out.
    if (int r = ops->fb_get_var(&var, con, info)) return r;
    return copy_to_user(reinterpret_cast<void *>(arg), &var, sizeof var) ? -EFAULT : 0;
  }
  case FBIOPUT_VSCREENINFO: {
    fb_var_screeninfo var;
    if (copy_from_user(&var, reinterpret_cast<void *>(arg), sizeof var)) return -EFAULT;
    if (int r = ops->fb_set_var(&var, con, info)) return r;
    // Copied back so the caller sees any values fb_set_var adjusted.
    return copy_to_user(reinterpret_cast<void *>(arg), &var, sizeof var) ? -EFAULT : 0;
  }
  case FBIOGET_FSCREENINFO: {
    fb_fix_screeninfo fix;
    if (int r = ops->fb_get_fix(&fix, con, info)) return r;
    return copy_to_user(reinterpret_cast<void *>(arg), &fix, sizeof fix) ? -EFAULT : 0;
  }
  case FBIOPUTCMAP: {
    fb_cmap cmap;
    // Only the fb_cmap header is copied; its channel pointers still refer to user memory, which is
    // why kspc is 0.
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
    // Unknown commands without a driver fb_ioctl give -EINVAL, where a misc device without ioctl
    // gives -ENOTTY.
    if (!ops->fb_ioctl) return -EINVAL;
    return ops->fb_ioctl(&kf->node, &kf->f, cmd, arg, con, info);
  }
}

extern "C" {

// Takes the first free slot and gives it minor slot times 32: slot 2 gets minor 64 under FB_MAJOR.
// With all FB_MAX slots used it fails with -ENXIO.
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
  // The slot is recovered from the node that register_framebuffer assigned; an info not found in
  // that slot gets -EINVAL.
  int i = int(GET_FB_IDX(info->node));
  if (i >= FB_MAX || registered_fb[i] != info) return -EINVAL;
  // Refused while any open file still uses the framebuffer.
  if (info->open) return -EBUSY;
  registered_fb[i] = nullptr;
  return 0;
}

// Buffers are rebuilt only when the length changes, at len times two bytes each (16 entries, 32
// bytes); otherwise the existing arrays, transp included, are kept. Length 0 just frees
// everything.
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
  // The default map has at most 256 entries, so entries beyond 256 are not written here.
  fb_copy_cmap(fb_default_cmap(len), cmap, 0);
  return 0;
}

// fsfromto: 0 kernel to kernel, 1 kernel to user, 2 user to kernel.
void fb_copy_cmap(fb_cmap *from, fb_cmap *to, int fsfromto) {
  // The offsets line the maps up by start index: from at 0 with 256 entries and to at 16 with 16
  // entries give fromoff 16, tooff 0, and entries 16 to 31 are copied.
  int fromoff = 0, tooff = 0;
  if (to->start > from->start)
    fromoff = int(to->start - from->start);
  else
    tooff = int(from->start - to->start);
  int size = int(to->len) - tooff;
  if (size > int(from->len) - fromoff) size = int(from->len) - fromoff;
  // No overlap between the two maps means nothing to copy.
  if (size <= 0) return;
  size_t bytes = size_t(size) * sizeof(u16);
  auto copy = [&](u16 *dst, u16 *src) {
    // A channel missing on either side, typically transp, is skipped.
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
  // Built once and shared: every call returns the same object, with len set by the latest call.
  static u16 red[256], green[256], blue[256];
  static fb_cmap cmap{0, 256, red, green, blue, nullptr};
  static std::once_flag once;
  std::call_once(once, [] {
    static const u8 ega[16][3] = {{0, 0, 0},     {0, 0, 170},    {0, 170, 0},    {0, 170, 170},
                                  {170, 0, 0},   {170, 0, 170},  {170, 85, 0},   {170, 170, 170},
                                  {85, 85, 85},  {85, 85, 255},  {85, 255, 85},  {85, 255, 255},
                                  {255, 85, 85}, {255, 85, 255}, {255, 255, 85}, {255, 255, 255}};
    for (int i = 0; i < 256; ++i) {
      // The first 16 entries come from the table, the rest are grey level i.
      int r = i < 16 ? ega[i][0] : i, g = i < 16 ? ega[i][1] : i, b = i < 16 ? ega[i][2] : i;
      // Multiplying by 0x101 spreads 8 bits over 16: 170 becomes 43690 and 255 becomes 65535.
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
    // Stops with success at the first register getcolreg refuses, leaving later entries unwritten;
    // t starts at 0 in case the driver leaves it unset.
    if (getcolreg(cmap->start + i, &r, &g, &b, &t, info)) break;
    u16 v[4] = {u16(r), u16(g), u16(b), u16(t)};
    u16 *dst[4] = {cmap->red, cmap->green, cmap->blue, cmap->transp};
    for (int c = 0; c < 4; ++c) {
      if (!dst[c]) continue;
      // kspc nonzero means the arrays are kernel memory; otherwise each value goes through
      // copy_to_user.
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
    // Channels the map lacks are passed to setcolreg as 0.
    u16 v[4] = {0, 0, 0, 0};
    u16 *src[4] = {cmap->red, cmap->green, cmap->blue, cmap->transp};
    for (int c = 0; c < 4; ++c) {
      if (!src[c]) continue;
      if (kspc)
        v[c] = src[c][i];
      else if (copy_from_user(&v[c], src[c] + i, sizeof v[c]))
        return -EFAULT;
    }
    // A refused register stops the loop with -EINVAL; registers set before it keep their new
    // values.
    if (setcolreg(cmap->start + i, v[0], v[1], v[2], v[3], info)) return -EINVAL;
  }
  return 0;
}
}  // extern "C"
