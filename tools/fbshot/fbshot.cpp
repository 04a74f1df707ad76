// fbshot: writes the visible area of a framebuffer as a PNG picture, so that what the box shows
// on the TV can be looked at without one.
//   fbshot [-d device] [-g WIDTHxHEIGHT[xBPP]] [-a] output.png
//   (long forms --device, --geometry, --alpha; --help prints the usage)
// The device is -d, else FRAMEBUFFER, else "/dev/fb0" (under VELA_ROOT). The geometry and pixel
// format come from the device's screen information; -g gives them instead (a plain file, or to
// override), as 0xAARRGGBB words at 32 bits, RGB 5-6-5 at 16 and RGB bytes at 24, little-endian.
// A device that does not answer the screen-information request and no -g: 720x576 at 32 bits.
// The picture is RGB; -a keeps the alpha channel (RGBA).
#include <fcntl.h>
#include <getopt.h>
#include <linux/fb.h>
#include <png.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "vela/cli.hpp"
#include "vela/owner.hpp"
#include "velapath.h"

namespace {

// Defaults are the screen used when the device gives no screen information and no -g is given:
// 720x576 at 32 bits. Each fb_bitfield is {offset, length, msb_right} within the little-endian
// pixel word, so red{16, 8, 0} is bits 16 to 23 of 0xAARRGGBB.
struct Geometry {
  unsigned width = 720, height = 576, bpp = 32;
  unsigned line_length = 0;  // bytes per line; 0: width * bpp / 8
  unsigned xoffset = 0, yoffset = 0;
  fb_bitfield red{16, 8, 0}, green{8, 8, 0}, blue{0, 8, 0}, transp{24, 8, 0};
};

// Printed on standard output by --help, and after the message when the command line cannot be
// read.
constexpr std::string_view kUsage =
    "usage: fbshot [-d DEVICE] [-g WIDTHxHEIGHT[xBPP]] [-a] OUTPUT.png\n"
    "  -d, --device DEVICE       framebuffer (default: $FRAMEBUFFER, else /dev/fb0)\n"
    "  -g, --geometry WxH[xBPP]  screen of a plain file or override (BPP 16, 24 or 32)\n"
    "  -a, --alpha               keep the alpha channel (RGBA)\n";

// The default channel layout of a depth given on the command line.
bool set_format(Geometry &g) {
  // Only 16, 24 and 32 have a layout; any other depth returns false, so parse_geometry refuses
  // "4x2x8".
  switch (g.bpp) {
    case 32:
      g.red = {16, 8, 0}, g.green = {8, 8, 0}, g.blue = {0, 8, 0}, g.transp = {24, 8, 0};
      return true;
    case 24:
      g.red = {16, 8, 0}, g.green = {8, 8, 0}, g.blue = {0, 8, 0}, g.transp = {0, 0, 0};
      return true;
    case 16:
      g.red = {11, 5, 0}, g.green = {5, 6, 0}, g.blue = {0, 5, 0}, g.transp = {0, 0, 0};
      return true;
    default:
      return false;
  }
}

bool parse_geometry(const char *text, Geometry &g) {
  unsigned w = 0, h = 0, bpp = 32;
  char extra = 0;
  // A trailing %c that matches makes n 4, so text after the depth is refused. "4x2" gives n 2 and
  // leaves bpp at 32. "4" or "x2" gives fewer than 2.
  int n = sscanf(text, "%ux%ux%u%c", &w, &h, &bpp, &extra);
  if (n < 2 || n > 3 || w == 0 || h == 0 || w > 16384 || h > 16384) return false;
  g.width = w, g.height = h, g.bpp = bpp;
  // A given geometry describes a packed picture from the first byte. The device's line length and
  // offsets are not read when -g is given, so they must not keep earlier values.
  g.line_length = 0, g.xoffset = 0, g.yoffset = 0;
  return set_format(g);
}

// One 8-bit channel of a pixel value.
png_byte channel(uint32_t pixel, const fb_bitfield &f, png_byte absent) {
  // A missing channel gives `absent`: 0 for a colour and 255 for alpha, so the RGBA picture of a
  // 24-bit frame is opaque.
  if (f.length == 0) return absent;
  // Fields longer than 8 bits or past bit 31 are also treated as absent, which keeps the shift
  // below in range.
  if (f.length > 8 || f.offset + f.length > 32) return absent;
  const uint32_t max = (1u << f.length) - 1;
  const uint32_t v = (pixel >> f.offset) & max;
  // Scales 0..max to 0..255 with rounding. For example, 5-bit red 16 gives (16 * 255 + 15) / 31 =
  // 132 (0x84), and 6-bit green 32 gives (32 * 255 + 31) / 63 = 130 (0x82).
  return static_cast<png_byte>((v * 255 + max / 2) / max);
}

// Encodes the rows; libpng's errors leave by longjmp to write_png, so this frame holds nothing
// that needs its destructor.
void encode(png_structp png, png_infop info, FILE *f, const Geometry &g, const unsigned char *base,
            bool alpha, png_byte *row) {
  const unsigned bytes = g.bpp / 8, channels = alpha ? 4 : 3;
  // Without a line length from the device, lines are taken as packed.
  const size_t line = g.line_length ? g.line_length : size_t(g.width) * bytes;
  png_init_io(png, f);
  png_set_IHDR(png, info, g.width, g.height, 8, alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (unsigned y = 0; y < g.height; ++y) {
    // The visible area starts yoffset lines and xoffset pixels into the mapping; main has checked
    // that these fit the line and the mapping.
    const unsigned char *src = base + (size_t(g.yoffset) + y) * line + size_t(g.xoffset) * bytes;
    for (unsigned x = 0; x < g.width; ++x, src += bytes) {
      uint32_t p = 0;
      // For example, 24-bit bytes 11 22 33 give 0x332211, so red (bits 16 to 23) is 0x33.
      for (unsigned b = 0; b < bytes; ++b) p |= uint32_t(src[b]) << (8 * b);  // little-endian
      png_byte *out = &row[size_t(x) * channels];
      out[0] = channel(p, g.red, 0);
      out[1] = channel(p, g.green, 0);
      out[2] = channel(p, g.blue, 0);
      if (alpha) out[3] = channel(p, g.transp, 255);
    }
    // The same row buffer is refilled for each line, so only one output row is held in memory.
    png_write_row(png, row);
  }
  png_write_end(png, info);
}

bool write_png(const char *path, const Geometry &g, const unsigned char *base, bool alpha) {
  FILE *f = fopen(path, "wb");
  if (!f) {
    fprintf(stderr, "fbshot: %s: %s\n", path, strerror(errno));
    return false;
  }
  vela::unique_file file(f);
  // The row buffer lives in this frame, which setjmp returns to, so a libpng error still destroys
  // it normally.
  std::vector<png_byte> row(size_t(g.width) * (alpha ? 4 : 3));
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, nullptr);
    fprintf(stderr, "fbshot: out of memory\n");
    return false;
  }
  // setjmp returns nonzero when libpng reports an error inside encode. The structs are then freed
  // and false is returned, and main removes the partial file.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    fprintf(stderr, "fbshot: %s: writing the picture failed\n", path);
    return false;
  }
  encode(png, info, f, g, base, alpha, row.data());
  png_destroy_write_struct(&png, &info);
  // Data buffered by stdio reaches the file only at this point. A write that fails late, for
  // example on a full disk, is caught here rather than by libpng.
  if (fflush(f) != 0 || ferror(f)) {
    fprintf(stderr, "fbshot: %s: %s\n", path, strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  std::string device;
  Geometry g;
  // `given` records that -g was seen; in that case the device is not asked for its screen
  // information.
  bool given = false, alpha = false;
  const char *output = nullptr;
  static const option longopts[] = {{"device", required_argument, nullptr, 'd'},
                                    {"geometry", required_argument, nullptr, 'g'},
                                    {"alpha", no_argument, nullptr, 'a'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  // With opterr 0 and a leading ':' in the option string, getopt prints nothing and returns ':'
  // for a missing value and '?' otherwise. option_error turns both into the message shown with the
  // usage.
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, ":d:g:a", longopts, nullptr)) != -1;) {
    switch (c) {
      case 'd':
        device = optarg;
        break;
      case 'g':
        // A geometry that cannot be read exits with 1, without the usage.
        if (!parse_geometry(optarg, g)) {
          fprintf(stderr, "fbshot: bad geometry %s (WIDTHxHEIGHT[xBPP], BPP 16, 24 or 32)\n", optarg);
          return 1;
        }
        given = true;
        break;
      case 'a':
        alpha = true;
        break;
      case 'h':
        return vela::cli::help(kUsage);
      default:
        return vela::cli::misuse("fbshot", vela::cli::option_error(c, argv, longopts), kUsage);
    }
  }
  if (optind == argc) return vela::cli::misuse("fbshot", "no output picture given", kUsage);
  if (argc - optind > 1)
    return vela::cli::misuse("fbshot", std::string("one output picture only: ") + argv[optind + 1], kUsage);
  output = argv[optind];
  if (device.empty()) {
    const char *env = getenv("FRAMEBUFFER");
    // An empty FRAMEBUFFER counts as unset.
    device = env && *env ? env : vela::path("/dev/fb0");
  }
  vela::unique_fd fd(open(device.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    fprintf(stderr, "fbshot: %s: %s\n", device.c_str(), strerror(errno));
    return 1;
  }
  if (!given) {
    fb_var_screeninfo var{};
    // A plain file does not answer this request, so it falls through to the defaults or to -g.
    if (ioctl(fd.get(), FBIOGET_VSCREENINFO, &var) == 0) {
      g.width = var.xres, g.height = var.yres, g.bpp = var.bits_per_pixel;
      g.xoffset = var.xoffset, g.yoffset = var.yoffset;
      g.red = var.red, g.green = var.green, g.blue = var.blue, g.transp = var.transp;
      fb_fix_screeninfo fix{};
      // If the fixed information fails, line_length stays 0 and lines are taken as packed.
      if (ioctl(fd.get(), FBIOGET_FSCREENINFO, &fix) == 0) g.line_length = fix.line_length;
      // The depth is checked only after the fields are copied. The driver's bitfields are then
      // used as they stand.
      if (var.bits_per_pixel != 16 && var.bits_per_pixel != 24 && var.bits_per_pixel != 32) {
        fprintf(stderr, "fbshot: %s: %u bits per pixel cannot be read (16, 24 or 32)\n",
                device.c_str(), var.bits_per_pixel);
        return 1;
      }
      if (g.width == 0 || g.height == 0) {
        fprintf(stderr, "fbshot: %s: empty screen %ux%u\n", device.c_str(), g.width, g.height);
        return 1;
      }
    } else {
      // This is a warning, not an error: the capture goes on with the default screen.
      fprintf(stderr, "fbshot: %s: no screen information (%s); reading %ux%u at %u bits\n",
              device.c_str(), strerror(errno), g.width, g.height, g.bpp);
    }
  }
  const uint64_t bytes = g.bpp / 8;
  const uint64_t line = g.line_length ? g.line_length : uint64_t(g.width) * bytes;
  // A line must hold xoffset + width pixels. For example, 720 pixels at 4 bytes fill a 2880-byte
  // line only when xoffset is 0.
  if (line < (uint64_t(g.xoffset) + g.width) * bytes) {
    fprintf(stderr, "fbshot: %s: lines of %llu bytes cannot hold %u pixels\n", device.c_str(),
            static_cast<unsigned long long>(line), g.width);
    return 1;
  }
  // The bytes up to the end of the last visible line. For example, 4x2 at 32 bits needs 2 * 16 =
  // 32 bytes.
  const uint64_t need = (uint64_t(g.yoffset) + g.height) * line;
  struct stat st {};
  // The size is compared only for regular files. Reading a mapping past the end of a file faults,
  // whereas a device's st_size says nothing about its memory.
  if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) < need) {
    fprintf(stderr, "fbshot: %s holds %lld bytes, a %ux%u screen at %u bits needs %llu\n",
            device.c_str(), static_cast<long long>(st.st_size), g.width, g.height, g.bpp,
            static_cast<unsigned long long>(need));
    return 1;
  }
  void *map = mmap(nullptr, size_t(need), PROT_READ, MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED) {
    fprintf(stderr, "fbshot: %s: mmap: %s\n", device.c_str(), strerror(errno));
    return 1;
  }
  const bool ok = write_png(output, g, static_cast<const unsigned char *>(map), alpha);
  munmap(map, size_t(need));
  if (!ok) {
    // A failed write leaves no partial picture behind.
    unlink(output);
    return 1;
  }
  return 0;
}
