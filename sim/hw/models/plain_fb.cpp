// A plain framebuffer ("/dev/fb0" without the kernel host): screen memory in the state file
// "screen" and the screen-information requests of the Linux framebuffer interface, with the
// geometry of the text settings file "geometry" (width, height, bits per pixel, and optionally a
// virtual screen larger than the visible one with the visible window's offsets in it).
//   FBIOGET_VSCREENINFO  the geometry with the offsets, the channel layout of the depth:
//                        32 A8R8G8B8, 24 R8G8B8, 16 R5G6B5, 8 a palette
//   FBIOPUT_VSCREENINFO  accepted only for the current geometry (a fixed-mode screen); its
//                        offsets pan like FBIOPAN_DISPLAY
//   FBIOGET_FSCREENINFO  "hwsim plain fb", packed pixels, line length (of the virtual screen),
//                        memory size
//   FBIOPAN_DISPLAY      offsets that keep the visible window inside the virtual screen;
//                        FBIOBLANK accepted; any other request: ENOTTY
// mmap maps "screen" itself, shared: every process of the machine draws on one screen, and the
// picture stays in the file between runs. read and write move through the memory from the file
// position, as on a real framebuffer device.
#include <fcntl.h>
#include <linux/fb.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>

#include "hwsim/hwsim.hpp"

namespace hwsim::plain_fb {
namespace {

struct Geometry {
  unsigned width = 0, height = 0, bpp = 0;           // the visible screen
  unsigned vwidth = 0, vheight = 0;                  // the virtual screen: the memory
  unsigned xoffset = 0, yoffset = 0;                 // the visible window in it
  size_t line() const { return size_t(vwidth) * (bpp / 8); }
  size_t size() const { return line() * vheight; }
  bool pans_to(unsigned x, unsigned y) const {
    return x <= vwidth - width && y <= vheight - height;
  }
};

bool valid_depth(long long bpp) { return bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32; }

class PlainFb : public Device {
 public:
  PlainFb(Machine &m, const DeviceConfig &c) : Device(m, c) {}

  // "hwsim add" and "init": the geometry parameters given are applied; missing ones default to
  // the box's 720 x 576 at 32 bits.
  void setup() override { settle(true); }

  int open(Open &o) override {
    settle(false);
    const size_t size = geometry().size();
    if (!size) return -ENODEV;
    // The real descriptor is as long as the screen memory, so that a program checking the
    // length of what it opened sees the memory it may map.
    return ::ftruncate(o.fd, off_t(size)) == 0 ? 0 : -errno;
  }

  ssize_t read(Open &o, void *buf, size_t n) override { return transfer(o, buf, n, false); }
  ssize_t write(Open &o, void *buf, size_t n) override { return transfer(o, buf, n, true); }

  int ioctl(Open &, unsigned long request, IoctlArg arg) override {
    const Geometry g = geometry();
    switch (request) {
      case FBIOGET_VSCREENINFO:
        return arg.put(var(g)) ? 0 : -EFAULT;
      case FBIOPUT_VSCREENINFO: {
        fb_var_screeninfo want{};
        if (!arg.get(want)) return -EFAULT;
        if (want.xres != g.width || want.yres != g.height || want.bits_per_pixel != g.bpp ||
            want.xres_virtual != g.vwidth || want.yres_virtual != g.vheight ||
            !g.pans_to(want.xoffset, want.yoffset))
          return -EINVAL;
        pan(want.xoffset, want.yoffset);
        return arg.put(var(geometry())) ? 0 : -EFAULT;
      }
      case FBIOGET_FSCREENINFO: {
        fb_fix_screeninfo fix{};
        std::strncpy(fix.id, "hwsim plain fb", sizeof fix.id - 1);
        fix.smem_len = uint32_t(g.size());
        fix.type = FB_TYPE_PACKED_PIXELS;
        fix.visual = g.bpp == 8 ? FB_VISUAL_PSEUDOCOLOR : FB_VISUAL_TRUECOLOR;
        fix.line_length = uint32_t(g.line());
        return arg.put(fix) ? 0 : -EFAULT;
      }
      case FBIOPAN_DISPLAY: {
        fb_var_screeninfo want{};
        if (!arg.get(want)) return -EFAULT;
        if (!g.pans_to(want.xoffset, want.yoffset)) return -EINVAL;
        pan(want.xoffset, want.yoffset);
        return 0;
      }
      case FBIOBLANK:
        return 0;
      default:
        return -ENOTTY;
    }
  }

  void *mmap(Open &o, void *addr, size_t len, int prot, int flags, int64_t off, int &err) override {
    const size_t size = geometry().size();
    if (off < 0 || len == 0 || size_t(off) > size || len > size - size_t(off)) {
      err = EINVAL;  // beyond the screen memory, as the kernel's framebuffer mmap answers
      return MAP_FAILED;
    }
    if ((flags & MAP_SHARED) && (prot & PROT_WRITE) && (o.flags & O_ACCMODE) == O_RDONLY) {
      err = EACCES;
      return MAP_FAILED;
    }
    screen();  // sized for the current geometry
    int fd = ::open(file("screen").c_str(), (prot & PROT_WRITE) ? O_RDWR | O_CLOEXEC : O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      err = errno;
      return MAP_FAILED;
    }
    void *p = ::mmap(addr, len, prot, flags, fd, off);
    if (p == MAP_FAILED) err = errno;
    ::close(fd);
    return p;
  }

  int control(std::span<const std::string> args, std::ostream &out, std::ostream &err) override {
    if (args.size() >= 3 && args.size() <= 4 && args[0] == "geometry") {
      auto w = parse_number(args[1]), h = parse_number(args[2]);
      auto bpp = args.size() == 4 ? parse_number(args[3]) : std::optional<long long>(32);
      if (!w || !h || !bpp || *w < 1 || *h < 1 || *w > 8192 || *h > 8192 || !valid_depth(*bpp)) {
        err << "hwsim: " << name() << ": geometry WIDTH HEIGHT [8|16|24|32], 1 to 8192 pixels\n";
        return 1;
      }
      Settings s(file("geometry"));
      s.set_number("width", *w);
      s.set_number("height", *h);
      s.set_number("bpp", *bpp);
      s.set_number("virtual_width", *w);
      s.set_number("virtual_height", *h);
      s.set_number("xoffset", 0);
      s.set_number("yoffset", 0);
      s.save();
      screen(Image::kRenew);
      describe(out);
      return 0;
    }
    if (args.size() == 1 && args[0] == "clear") {
      Image img = screen();
      std::fill(img.bytes().begin(), img.bytes().end(), 0);
      return 0;
    }
    err << "hwsim: " << name() << ": commands: geometry WIDTH HEIGHT [BPP], clear\n";
    return 1;
  }

  void describe(std::ostream &out) override {
    const Geometry g = geometry();
    out << "  screen " << g.width << "x" << g.height << " at " << g.bpp << " bits per pixel, ";
    if (g.vwidth != g.width || g.vheight != g.height)
      out << "virtual " << g.vwidth << "x" << g.vheight << " shown from " << g.xoffset << ","
          << g.yoffset << ", ";
    out << g.size() << " bytes in " << file("screen") << "\n";
  }

 private:
  Geometry geometry() {
    Settings s(file("geometry"));
    Geometry g;
    long long w = s.get_number("width", 0), h = s.get_number("height", 0), bpp = s.get_number("bpp", 0);
    if (w < 1 || h < 1 || w > 8192 || h > 8192 || !valid_depth(bpp)) return g;
    g.width = unsigned(w), g.height = unsigned(h), g.bpp = unsigned(bpp);
    // A state folder without a virtual screen (or with one that cannot hold the visible screen)
    // shows the memory as it is.
    long long vw = s.get_number("virtual_width", w), vh = s.get_number("virtual_height", h);
    if (vw < w || vh < h || vw > 8192 || vh > 8192) vw = w, vh = h;
    g.vwidth = unsigned(vw), g.vheight = unsigned(vh);
    long long x = s.get_number("xoffset", 0), y = s.get_number("yoffset", 0);
    if (x >= 0 && y >= 0 && g.pans_to(unsigned(x), unsigned(y)))
      g.xoffset = unsigned(x), g.yoffset = unsigned(y);
    return g;
  }

  void pan(unsigned x, unsigned y) {
    Settings s(file("geometry"));
    s.set_number("xoffset", x);
    s.set_number("yoffset", y);
    s.save();
  }

  // The pixel memory; `kRenew` where the geometry was just set (a new size starts black).
  Image screen(Image::Resize resize = Image::kKeep) {
    return Image(file("screen"), geometry().size(), 0, resize);
  }

  // Writes the geometry settings from the parameters (all given ones with `apply`, else only
  // where a setting is missing) and sizes the screen memory, black when new.
  void settle(bool apply) {
    Settings s(file("geometry"));
    auto set = [&](const char *key, long long fallback, bool ok(long long)) {
      const bool given = config_.params.count(key) != 0;
      if (s.has(key) && !(apply && given)) return;
      long long v = parse_number(config_.param(key, std::to_string(fallback))).value_or(fallback);
      s.set_number(key, ok(v) ? v : fallback);
    };
    set("width", 720, [](long long v) { return v >= 1 && v <= 8192; });
    set("height", 576, [](long long v) { return v >= 1 && v <= 8192; });
    set("bpp", 32, valid_depth);
    // The virtual screen is the visible one unless given (a new geometry from "hwsim add" drops
    // an old virtual screen); geometry() checks that they fit together.
    auto set_virtual = [&](const char *key, long long fallback) {
      if (s.has(key) && !apply) return;
      long long v = parse_number(config_.param(key, std::to_string(fallback))).value_or(fallback);
      s.set_number(key, v >= 0 && v <= 8192 ? v : fallback);
    };
    set_virtual("virtual_width", s.get_number("width", 720));
    set_virtual("virtual_height", s.get_number("height", 576));
    set_virtual("xoffset", 0);
    set_virtual("yoffset", 0);
    s.save();
    screen(apply ? Image::kRenew : Image::kKeep);
  }

  static fb_var_screeninfo var(const Geometry &g) {
    fb_var_screeninfo v{};
    v.xres = g.width;
    v.yres = g.height;
    v.xres_virtual = g.vwidth;
    v.yres_virtual = g.vheight;
    v.xoffset = g.xoffset;
    v.yoffset = g.yoffset;
    v.bits_per_pixel = g.bpp;
    v.height = v.width = ~0u;  // size in millimetres unknown
    switch (g.bpp) {
      case 32:
        v.transp = {24, 8, 0}, v.red = {16, 8, 0}, v.green = {8, 8, 0}, v.blue = {0, 8, 0};
        break;
      case 24:
        v.red = {16, 8, 0}, v.green = {8, 8, 0}, v.blue = {0, 8, 0};
        break;
      case 16:
        v.red = {11, 5, 0}, v.green = {5, 6, 0}, v.blue = {0, 5, 0};
        break;
      default:
        v.red = v.green = v.blue = {0, 8, 0};
        break;
    }
    return v;
  }

  // Moves through the screen memory from the descriptor's position (kept by the real
  // descriptor), stopping at its end: 0 there for a read, ENOSPC for a write.
  ssize_t transfer(Open &o, void *buf, size_t n, bool to_screen) {
    Image img = screen();
    if (!img.ok()) return -EIO;
    const off_t pos = ::lseek(o.fd, 0, SEEK_CUR);
    if (pos < 0) return -errno;
    if (size_t(pos) >= img.size()) return to_screen && n ? -ENOSPC : 0;
    const size_t k = std::min(n, img.size() - size_t(pos));
    if (to_screen)
      std::memcpy(img.data() + pos, buf, k);
    else
      std::memcpy(buf, img.data() + pos, k);
    ::lseek(o.fd, pos + off_t(k), SEEK_SET);
    return ssize_t(k);
  }
};

}  // namespace

std::unique_ptr<Device> make(Machine &m, const DeviceConfig &c) { return std::make_unique<PlainFb>(m, c); }

}  // namespace hwsim::plain_fb
