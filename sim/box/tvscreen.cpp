// tvscreen: what the simulated box's TV shows, as PNG pictures, for the whole-box console and
// `box.sh screen`. It reads the DSP's two graphics planes through the box's own framebuffer
// devices (run it under hwsim, whose kernelhost model serves them from the DSP's memory):
//   tvscreen OUT.png                      one picture
//   tvscreen --stream [--interval MS]     a picture on standard output each time the screen
//                                         changes, as "FRAME <bytes>\n" followed by the PNG
// How the planes are composed, as the DSP shows them: the video layer (black here, no video is
// decoded) at the bottom, plane 0 (fb0, 0xAARRGGBB words) over it, plane 1 (fb1, 8-bit indexes
// into its palette, whose entries carry red, green, blue and a transparency byte) on top. In both
// planes the alpha or transparency byte is the opacity: 0 lets what lies below show through, 255
// covers it. Each plane shows its visible window (its pan offsets) at the screen's top left; a
// plane missing from the machine is left out.
#include <fcntl.h>
#include <linux/fb.h>
#include <png.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vela/cli.hpp"
#include "vela/io.hpp"
#include "vela/owner.hpp"
#include "velapath.h"

namespace {

// A read-only mapping of a plane's memory, unmapped with its owner.
struct Mapping {
  unsigned char *mem = nullptr;
  size_t size = 0;
  Mapping() = default;
  Mapping(const Mapping &) = delete;
  Mapping &operator=(const Mapping &) = delete;
  ~Mapping() {
    if (mem) munmap(mem, size);
  }
};

struct Plane {
  vela::unique_fd fd;
  fb_var_screeninfo var{};
  fb_fix_screeninfo fix{};
  Mapping map;
  std::array<uint32_t, 256> palette{};  // 0xTTRRGGBB, T the opacity

  bool open_device(const char *box_path) {
    std::string path = vela::path(box_path);
    fd.reset(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) return false;
    if (ioctl(fd.get(), FBIOGET_VSCREENINFO, &var) != 0 || ioctl(fd.get(), FBIOGET_FSCREENINFO, &fix) != 0) {
      fprintf(stderr, "tvscreen: %s: no screen information: %s\n", path.c_str(), strerror(errno));
      return false;
    }
    void *m = mmap(nullptr, fix.smem_len, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (m == MAP_FAILED) {
      fprintf(stderr, "tvscreen: %s: mmap: %s\n", path.c_str(), strerror(errno));
      return false;
    }
    map.mem = static_cast<unsigned char *>(m);
    map.size = fix.smem_len;
    return true;
  }
  // The geometry and palette may change while the box runs: read them again for each picture.
  void refresh() {
    ioctl(fd.get(), FBIOGET_VSCREENINFO, &var);
    ioctl(fd.get(), FBIOGET_FSCREENINFO, &fix);
    if (var.bits_per_pixel != 8) return;
    std::array<uint16_t, 256> r{}, g{}, b{}, t{};
    fb_cmap cmap{0, 256, r.data(), g.data(), b.data(), t.data()};
    if (ioctl(fd.get(), FBIOGETCMAP, &cmap) != 0) return;
    for (size_t i = 0; i < 256; ++i)
      palette[i] = uint32_t(t[i] >> 8) << 24 | uint32_t(r[i] >> 8) << 16 | uint32_t(g[i] >> 8) << 8 |
                   uint32_t(b[i] >> 8);
  }
  // The pixel at visible position (x, y) as 0xAARRGGBB, or 0 (transparent) outside the plane.
  uint32_t pixel(unsigned x, unsigned y) const {
    const unsigned char *mem = map.mem;
    const size_t size = map.size;
    if (!mem || x >= var.xres || y >= var.yres) return 0;
    const size_t line = fix.line_length ? fix.line_length : size_t(var.xres_virtual) * var.bits_per_pixel / 8;
    const size_t row = size_t(var.yoffset) + y, col = size_t(var.xoffset) + x;
    if (var.bits_per_pixel == 32) {
      const size_t at = row * line + col * 4;
      if (at + 4 > size) return 0;
      uint32_t p;
      std::memcpy(&p, mem + at, 4);
      return p;
    }
    if (var.bits_per_pixel == 8) {
      const size_t at = row * line + col;
      if (at >= size) return 0;
      return palette[mem[at]];
    }
    return 0;
  }
};

// Whether the reader of the stream went away (the console ended): a still screen writes nothing,
// so a failed write would never tell.
bool reader_gone() {
  pollfd p{1, 0, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLNVAL));
}

// Whether the plane's memory still equals `seen`; `seen` takes the memory when it does not.
bool same(const Plane &p, std::vector<uint8_t> &seen) {
  const Mapping &m = p.map;
  if (!m.mem) return true;
  if (seen.size() == m.size && std::memcmp(seen.data(), m.mem, m.size) == 0) return true;
  seen.assign(m.mem, m.mem + m.size);
  return false;
}

// The planes' geometry and palettes, to notice a pan, a mode or a palette change.
std::string shape_of(const Plane &p0, const Plane &p1) {
  std::string s;
  for (const Plane *p : {&p0, &p1}) {
    s.append(reinterpret_cast<const char *>(&p->var), sizeof p->var);
    s.append(reinterpret_cast<const char *>(p->palette.data()), sizeof p->palette);
  }
  return s;
}

uint8_t blend(uint32_t over, uint32_t under, unsigned shift) {
  const unsigned a = over >> 24, o = (over >> shift) & 0xff, u = (under >> shift) & 0xff;
  return static_cast<uint8_t>((o * a + u * (255 - a) + 127) / 255);
}

// The composed screen as RGB rows.
std::vector<uint8_t> compose(const Plane &p0, const Plane &p1, unsigned w, unsigned h) {
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) {
      uint32_t c = 0xff000000;  // the video layer
      for (const Plane *p : {&p0, &p1}) {
        uint32_t over = p->pixel(x, y);
        c = 0xff000000u | uint32_t(blend(over, c, 16)) << 16 | uint32_t(blend(over, c, 8)) << 8 |
            blend(over, c, 0);
      }
      uint8_t *o = &rgb[(size_t(y) * w + x) * 3];
      o[0] = uint8_t(c >> 16), o[1] = uint8_t(c >> 8), o[2] = uint8_t(c);
    }
  return rgb;
}

void append(png_structp png, png_bytep data, png_size_t n) {
  auto *out = static_cast<std::vector<uint8_t> *>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

// Encodes the picture; libpng's errors come back by longjmp, so this frame holds nothing that
// needs its destructor beyond what the caller owns.
bool encode(const std::vector<uint8_t> &rgb, unsigned w, unsigned h, std::vector<uint8_t> &out,
            int level) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &out, append, nullptr);
  png_set_compression_level(png, level);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (unsigned y = 0; y < h; ++y)
    png_write_row(png, const_cast<png_bytep>(&rgb[size_t(y) * w * 3]));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

const char kUsage[] =
    "usage: tvscreen OUT.png\n"
    "       tvscreen --stream [--interval MS]   (MS from 1 to 10000, default 40)\n"
    "       tvscreen --help\n";

int misuse(const std::string &why) { return vela::cli::misuse("tvscreen", why, kUsage); }

// Writes the picture whole to `path`; false with the reason on standard error.
bool save(const char *path, const std::vector<uint8_t> &png) {
  vela::unique_fd f(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!f || !vela::io::write_full(f.get(), png.data(), png.size()) || ::close(f.release()) != 0) {
    fprintf(stderr, "tvscreen: %s: %s\n", path, strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  bool stream = false;
  long interval_ms = 40;
  const char *out = nullptr;
  enum { o_stream = 256, o_interval, o_help };
  static const option longopts[] = {{"stream", no_argument, nullptr, o_stream},
                                    {"interval", required_argument, nullptr, o_interval},
                                    {"help", no_argument, nullptr, o_help},
                                    {nullptr, 0, nullptr, 0}};
  opterr = 0;
  for (int c; (c = ::getopt_long(argc, argv, ":", longopts, nullptr)) != -1;) {
    switch (c) {
      case o_stream: stream = true; break;
      case o_interval: {
        char *end = nullptr;
        interval_ms = std::strtol(optarg, &end, 10);
        if (end == optarg || *end || interval_ms < 1 || interval_ms > 10000)
          return misuse(std::string("bad --interval ") + optarg);
        break;
      }
      case o_help: return vela::cli::help(kUsage);
      default: return misuse(vela::cli::option_error(c, argv, longopts));
    }
  }
  if (optind < argc) out = argv[optind++];
  if (optind < argc) return misuse(std::string("unexpected argument ") + argv[optind]);
  if (stream && out) return misuse("--stream writes to standard output: no OUT.png with it");
  if (!stream && !out) return misuse("OUT.png or --stream expected");
  Plane p0, p1;
  bool have0 = p0.open_device("/dev/fb0"), have1 = p1.open_device("/dev/fb1");
  if (!have0 && !have1) {
    fprintf(stderr, "tvscreen: neither /dev/fb0 nor /dev/fb1 can be opened\n");
    return 1;
  }
  std::vector<uint8_t> last;
  // The stream composes only when something shown changed: the planes' memory (compared with a
  // copy each look), and, every tenth look, their geometry and palette (each an ioctl served by
  // the kernel host). A screen still for a while is looked at half as often.
  std::vector<uint8_t> seen0, seen1;
  std::string shape;
  unsigned looks = 0;
  auto still_since = std::chrono::steady_clock::now();
  for (;;) {
    if (stream && looks > 0) {
      const bool moved = (have0 && !same(p0, seen0)) | (have1 && !same(p1, seen1));
      bool reshaped = false;
      if (looks % 10 == 0) {
        if (have0) p0.refresh();
        if (have1) p1.refresh();
        reshaped = shape_of(p0, p1) != shape;
      }
      ++looks;
      if (reader_gone()) return 0;
      const auto now = std::chrono::steady_clock::now();
      if (!moved && !reshaped) {
        const bool idle = now - still_since > std::chrono::seconds(2);
        std::this_thread::sleep_for(std::chrono::milliseconds(idle ? 2 * interval_ms : interval_ms));
        continue;
      }
      still_since = now;
    } else {
      if (have0) p0.refresh();
      if (have1) p1.refresh();
      if (stream) {
        same(p0, seen0), same(p1, seen1);
        ++looks;
      }
    }
    shape = shape_of(p0, p1);
    // The screen is as large as the larger visible plane.
    unsigned w = std::max(have0 ? p0.var.xres : 0, have1 ? p1.var.xres : 0);
    unsigned h = std::max(have0 ? p0.var.yres : 0, have1 ? p1.var.yres : 0);
    if (w == 0 || h == 0 || w > 4096 || h > 4096) {
      fprintf(stderr, "tvscreen: no visible plane (%ux%u)\n", w, h);
      return 1;
    }
    std::vector<uint8_t> rgb = compose(p0, p1, w, h);
    if (!stream) {
      std::vector<uint8_t> png;
      if (!encode(rgb, w, h, png, 6)) return 1;
      return save(out, png) ? 0 : 1;
    }
    if (rgb != last) {
      std::vector<uint8_t> png;
      if (!encode(rgb, w, h, png, 1)) return 1;
      char head[64];
      int n = snprintf(head, sizeof head, "FRAME %zu\n", png.size());
      if (!vela::io::write_full(1, head, size_t(n)) || !vela::io::write_full(1, png.data(), png.size())) return 0;
      last.swap(rgb);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
  }
}
