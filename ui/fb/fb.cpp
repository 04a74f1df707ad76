// libfb: drawing into the memory-mapped framebuffer. One process-wide state: the tools that use
// it draw from a single thread.
#include "fb.h"

#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <string_view>

#include "vela/owner.hpp"
#include "velapath.h"

static_assert(sizeof(unsigned int) == 4, "pixels are 32-bit values");
static_assert(sizeof(wchar_t) == 4, "pixels are filled as wide characters");

namespace {

constexpr int kOriginX = 55;
constexpr int kOriginY = 50;
constexpr int kCellW = 10;  // font pixels of a character cell
constexpr int kCellH = 12;
constexpr int kDefaultWidth = 720;
constexpr int kDefaultHeight = 576;
constexpr int kDefaultBytes = 4;
constexpr size_t kTitleLimit = 30;

struct State {
  vela::unique_fd fd;
  uint32_t *pixels = nullptr;  // the mapping
  size_t map_len = 0;
  int width = kDefaultWidth;  // the visible screen
  int height = kDefaultHeight;
  int bytes = kDefaultBytes;
  // The framebuffer's memory may hold a virtual screen larger than the visible one: pixels of a
  // line are `stride` apart, and the visible screen starts at (xoffset, yoffset) of it.
  size_t stride = kDefaultWidth;
  size_t xoffset = 0, yoffset = 0;
  uint32_t fg = 0xFFFFFFFF;
  uint32_t bg = 0xFF3311EE;
  int hscale = 2;
  int vscale = 2;
  uint32_t box = 0xFF3311EE;
  uint32_t text = 0xFFFFFFFF;
  uint32_t title_bar = 0xFFFFFFFF;
  uint32_t title_text = 0xFFAA1111;
};

State g;

// Pixels that can be written: the screen, and never more than the mapping holds (the mapping is
// checked to hold the whole screen at init, so this is the screen).
bool on_screen(int64_t sx, int64_t sy) {
  return g.pixels && sx >= 0 && sy >= 0 && sx < g.width && sy < g.height;
}

uint32_t &at(int64_t sx, int64_t sy) {
  return g.pixels[(g.yoffset + size_t(sy)) * g.stride + g.xoffset + size_t(sx)];
}

// A run of pixels of one colour. The C library's wide-character fill stores 32-bit values as
// fast as memset stores bytes.
void fill_run(uint32_t *p, size_t n, uint32_t colour) {
  wmemset(reinterpret_cast<wchar_t *>(p), static_cast<wchar_t>(colour), n);
}

// Fills screen rectangle [x0, x1) x [y0, y1), already clipped; whole rows as one run.
void fill(int64_t x0, int64_t y0, int64_t x1, int64_t y1, uint32_t colour) {
  if (x0 == 0 && x1 == g.width && g.stride == size_t(g.width)) {
    fill_run(&at(0, y0), size_t(y1 - y0) * size_t(g.width), colour);
    return;
  }
  for (int64_t y = y0; y < y1; ++y) fill_run(&at(x0, y), size_t(x1 - x0), colour);
}

// Maps the framebuffer after its descriptor is open and its geometry known: the memory from its
// start to the end of the visible screen's last line.
int map_screen(const char *device) {
  const uint64_t len = (uint64_t(g.yoffset) + uint64_t(g.height)) * uint64_t(g.stride) * 4;
  if (g.width <= 0 || g.height <= 0 || len == 0 || len > SIZE_MAX) {
    fprintf(stderr, "libfb: %s: unusable geometry %dx%d\n", device, g.width, g.height);
    errno = EINVAL;
    return -1;
  }
  struct stat st {};
  if (fstat(g.fd.get(), &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) < len) {
    fprintf(stderr, "libfb: %s holds %lld bytes, a %dx%d screen needs %llu\n", device,
            static_cast<long long>(st.st_size), g.width, g.height,
            static_cast<unsigned long long>(len));
    errno = EINVAL;
    return -1;
  }
  void *p = mmap(nullptr, size_t(len), PROT_READ | PROT_WRITE, MAP_SHARED, g.fd.get(), 0);
  if (p == MAP_FAILED) return -1;
  g.pixels = static_cast<uint32_t *>(p);
  g.map_len = size_t(len);
  return 0;
}

// Where the visible screen lies in the memory: the line length the device reports (failing
// that, the virtual width) and the visible window's offsets. False, after saying why, when the
// window does not lie inside the lines (or the lines cannot hold 32-bit pixels in step).
bool visible_window(const char *device, const fb_var_screeninfo &var) {
  fb_fix_screeninfo fix{};
  uint64_t line = 0;
  if (ioctl(g.fd.get(), FBIOGET_FSCREENINFO, &fix) == 0 && fix.line_length != 0)
    line = fix.line_length;
  else
    line = uint64_t(std::max(var.xres_virtual, var.xres)) * 4;
  const uint64_t end_x = uint64_t(var.xoffset) + var.xres;
  const uint64_t end_y = uint64_t(var.yoffset) + var.yres;
  const uint64_t rows = std::max<uint64_t>(var.yres_virtual, var.yres);
  if (line % 4 != 0 || end_x * 4 > line || end_y > rows ||
      (fix.smem_len != 0 && end_y * line > fix.smem_len)) {
    fprintf(stderr,
            "libfb: %s: visible %ux%u at %u,%u does not lie in %llu lines of %llu bytes\n", device,
            var.xres, var.yres, var.xoffset, var.yoffset, static_cast<unsigned long long>(rows),
            static_cast<unsigned long long>(line));
    return false;
  }
  g.stride = size_t(line / 4);
  g.xoffset = var.xoffset;
  g.yoffset = var.yoffset;
  return true;
}

}  // namespace

extern "C" {

int fb_init(void) {
  if (g.pixels) fb_close();
  std::string device;
  if (const char *env = getenv("FRAMEBUFFER")) {
    device = env;
    printf("libfb: using device: %s\n", device.c_str());
  } else {
    device = vela::path("/dev/fb0");
  }
  g.fd.reset(open(device.c_str(), O_RDWR | O_CLOEXEC));
  if (!g.fd) return -1;

  fb_var_screeninfo var{};
  if (ioctl(g.fd.get(), FBIOGET_VSCREENINFO, &var) == 0) {
    // Drawing writes 32-bit pixels; a screen of any other depth would be overrun or garbled.
    if (var.bits_per_pixel != 32 || var.xres > INT32_MAX || var.yres > INT32_MAX) {
      fprintf(stderr, "libfb: %s: %ux%u at %u bits per pixel: only 32 bits per pixel are drawn\n",
              device.c_str(), var.xres, var.yres, var.bits_per_pixel);
      g.fd.reset();
      errno = EINVAL;
      return -1;
    }
    g.width = int(var.xres);
    g.height = int(var.yres);
    g.bytes = int(var.bits_per_pixel / 8);
    if (!visible_window(device.c_str(), var)) {
      g.fd.reset();
      errno = EINVAL;
      return -1;
    }
  } else {
    fprintf(stderr, "libfb: ioctl FBIOGET_VSCREENINFO: %s\n", strerror(errno));
    g.width = kDefaultWidth;
    g.height = kDefaultHeight;
    g.bytes = kDefaultBytes;
    g.stride = size_t(kDefaultWidth);
    g.xoffset = g.yoffset = 0;
  }
  if (map_screen(device.c_str()) != 0) {
    int e = errno;
    g.fd.reset();
    errno = e;
    return -1;
  }
  g.fg = 0xFFFFFFFF;
  g.bg = 0xFF3311EE;
  g.hscale = 2;
  g.vscale = 2;
  return 0;
}

int fb_close(void) {
  if (!g.pixels) {
    g.fd.reset();
    errno = EINVAL;
    return -1;
  }
  int r = munmap(g.pixels, g.map_len);
  g.pixels = nullptr;
  g.map_len = 0;
  g.fd.reset();
  return r == 0 ? 0 : -1;
}

int fb_clear(void) {
  if (!g.pixels) return -1;
  fill(0, 0, g.width, g.height, g.bg);
  return 0;
}

void fb_color(unsigned int foreground, unsigned int background) {
  g.fg = foreground;
  g.bg = background;
}

void fb_setbox_color(unsigned int box, unsigned int text, unsigned int title_bar,
                     unsigned int title_text) {
  g.box = box;
  g.text = text;
  g.title_bar = title_bar;
  g.title_text = title_text;
}

int fb_charsize(int h, int v) {
  if (h < 1 || h > 8 || v < 1 || v > 8) return -1;
  g.hscale = h;
  g.vscale = v;
  return 0;
}

int fb_drawpixel(int x, int y) {
  const int64_t sx = int64_t(x) + kOriginX, sy = int64_t(y) + kOriginY;
  if (!on_screen(sx, sy)) return -1;
  at(sx, sy) = g.fg;
  return 0;
}

unsigned int fb_readpixel(int x, int y) {
  const int64_t sx = int64_t(x) + kOriginX, sy = int64_t(y) + kOriginY;
  return on_screen(sx, sy) ? at(sx, sy) : 0;
}

int fb_drawbox(int x, int y, int w, int h) {
  if (!g.pixels) return -1;
  const int64_t sx = int64_t(x) + kOriginX, sy = int64_t(y) + kOriginY;
  if (sx > g.width || sy > g.height) return -1;
  // A corner left of or above the screen is cut there like the other edges.
  const int64_t x0 = std::max<int64_t>(sx, 0), y0 = std::max<int64_t>(sy, 0);
  const int64_t x1 = std::min<int64_t>(sx + w, g.width), y1 = std::min<int64_t>(sy + h, g.height);
  if (x1 > x0 && y1 > y0) fill(x0, y0, x1, y1, g.fg);
  return 0;
}

int fb_drawline(int x0, int y0, int x1, int y1) {
  const int64_t dx = int64_t(x1) - x0, dy = int64_t(y1) - y0;
  const bool along_y = std::llabs(dx) < std::llabs(dy);
  const int64_t steps = along_y ? dy : dx;  // h runs from 0 towards this, end excluded
  if (steps == 0) return 0;
  const float slope = along_y ? float(dx) / float(dy) : float(dy) / float(dx);
  const int64_t start = along_y ? y0 : x0;        // the stepped coordinate
  const int64_t other = along_y ? x0 : y0;        // the computed one
  const int64_t origin = along_y ? kOriginY : kOriginX;
  const int64_t extent = along_y ? g.height : g.width;
  // Only the steps whose stepped coordinate lies on the screen can draw anything: far end
  // points cost no time.
  const int64_t dir = steps > 0 ? 1 : -1;
  const int64_t h_lo = -origin - start, h_hi = extent - 1 - origin - start;  // h on screen
  const int64_t lo = dir > 0 ? h_lo : -h_hi, hi = dir > 0 ? h_hi : -h_lo;     // k = h * dir
  const int64_t first = std::max<int64_t>(0, lo), last = std::min<int64_t>(std::llabs(steps) - 1, hi);
  for (int64_t k = first; k <= last; ++k) {
    const int64_t h = k * dir;
    const float v = float(other) + slope * float(h);
    if (!(std::fabs(v) < 2147483647.0f)) continue;
    const int64_t c = int64_t(v);  // truncated towards zero
    if (c < INT32_MIN || c > INT32_MAX) continue;
    if (along_y)
      fb_drawpixel(int(c), int(start + h));
    else
      fb_drawpixel(int(start + h), int(c));
  }
  return 0;
}

int fb_drawchar(int c, int cursor, int x, int y) {
  const int64_t cw = int64_t(kCellW) * g.hscale, ch = int64_t(kCellH) * g.vscale;
  const int64_t sx = int64_t(x) + kOriginX, sy = int64_t(y) + kOriginY;
  if (!g.pixels || sx < 0 || sy < 0 || sx + cw > g.width || sy + ch > g.height) return -1;
  if (c < 0 || c > 127) return -2;
  const unsigned char *glyph = font8x8[c];
  std::array<uint32_t, kCellW * 8> line;  // one screen row of the cell, at most scale 8
  for (int row = 0; row < kCellH; ++row) {
    // Font pixels of this cell row: the glyph's 8 columns in columns 1 to 8.
    unsigned bits = 0;
    if (row >= 2 && row <= 9) bits = glyph[row - 2];
    if (cursor && (row == 10 || row == 11)) bits = 0xFF;
    for (int col = 0; col < kCellW; ++col) {
      const bool set = col >= 1 && col <= 8 && (bits & (0x80u >> (col - 1)));
      std::fill_n(line.begin() + col * g.hscale, g.hscale, set ? g.fg : g.bg);
    }
    for (int v = 0; v < g.vscale; ++v)
      std::copy_n(line.begin(), cw, &at(sx, sy + int64_t(row) * g.vscale + v));
  }
  return 0;
}

int fb_putchar(int c, int cursor, int column, int row) {
  const int64_t x = int64_t(column) * kCellW * g.hscale, y = int64_t(row) * kCellH * g.vscale;
  if (x < INT32_MIN || x > INT32_MAX || y < INT32_MIN || y > INT32_MAX) return -1;
  return fb_drawchar(c, cursor, int(x), int(y));
}

int fb_drawstring(const char *text, int x, int y) {
  if (!text) return -1;
  int result = 0;
  int64_t cx = x;
  for (const char *p = text; *p; ++p, cx += int64_t(kCellW) * g.hscale) {
    int r = cx <= INT32_MAX ? fb_drawchar(static_cast<unsigned char>(*p), 0, int(cx), y) : -1;
    if (r != 0 && result == 0) result = r;
  }
  return result;
}

int fb_textbox(const char *title, const char *text) {
  const int saved_h = g.hscale, saved_v = g.vscale;
  const uint32_t saved_fg = g.fg, saved_bg = g.bg;
  g.hscale = g.vscale = 2;
  if (!title || !text) {
    g.hscale = saved_h;
    g.vscale = saved_v;
    return -1;
  }
  const std::string head(std::string_view(title).substr(0, std::min(strlen(title), kTitleLimit)));
  const std::string_view body(text);
  fprintf(stderr, "FB_TEXTBOX -> %s, %s\n", head.c_str(), text);
  const int hs = g.hscale, vs = g.vscale;
  const int64_t tlen = int64_t(head.size()), blen = int64_t(body.size());

  int64_t w;  // width in characters
  if (tlen <= 14 && blen <= 14)
    w = 15;
  else if (tlen > 27 || blen > 123)
    w = 30;
  else
    w = std::max<int64_t>(20, tlen);
  int64_t h = blen / w;  // height in text lines
  h = h > 5 ? h + 3 : 8;
  const int64_t bx = 10 * hs * ((30 - w) / 2);
  const int64_t by = h < 10 ? (10 - h) * 12 * vs : 0;
  const int64_t line_px = 12 * vs, col_px = 10 * hs;

  g.fg = g.box;
  fb_drawbox(int(bx), int(by), int(w * col_px + 10), int(std::min<int64_t>(h * line_px + 5, INT32_MAX)));
  g.fg = g.title_bar;
  fb_drawbox(int(bx + 5), int(by + 5), int(w * col_px), int(line_px));

  g.fg = g.title_text;
  g.bg = g.title_bar;
  const int64_t tx = tlen < w ? bx + col_px * ((w - tlen) / 2) + 5 : bx + 5;
  fb_drawstring(head.c_str(), int(tx), int(by + 5));

  g.fg = g.text;
  g.bg = g.box;
  int64_t line = 1, column = 0;
  for (char c : body) {
    if (c == '\n') {
      ++line;
      column = 0;
      continue;
    }
    if (column == w) {
      ++line;
      column = 0;
    }
    const int64_t y = by + line * line_px + 15;
    if (y > INT32_MAX) break;  // every further line lies further below the screen
    fb_drawchar(static_cast<unsigned char>(c), 0, int(bx + column * col_px + 5), int(y));
    ++column;
  }

  g.fg = saved_fg;
  g.bg = saved_bg;
  g.hscale = saved_h;
  g.vscale = saved_v;
  return 0;
}

}  // extern "C"
