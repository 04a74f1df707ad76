// libfb's text drawing (fb_drawstring, fb_textbox: fbmessage's message texts) on arbitrary text,
// scales and positions, on a framebuffer file. The whole screen is compared, pixel for pixel,
// with a picture painted here independently from the drawing rules: character cells that fit
// are drawn whole from the font, cells that do not fit and codes above 127 leave the screen as
// it was, boxes are cut at the screen's edges, and nothing else changes.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "fb.h"
#include "fuzz_check.hpp"
#include "fuzz_quiet.hpp"

namespace {

constexpr int W = 720, H = 576;  // the screen a plain file stands for
constexpr int OX = 55, OY = 50;  // drawing origin
constexpr uint32_t SENTINEL = 0x5e5e5e5e,  // four equal bytes: the picture is cleared with memset
                    FG = 0xff00ff00, BG = 0xff0000ff;
constexpr uint32_t BOX = 0xff111111, TEXT = 0xff222222, BAR = 0xff333333, TITLE = 0xff444444;

// The framebuffer: a memory file that fb_init maps, and a view of it of our own.
struct screen {
  const uint32_t *view = nullptr;
  screen() {
    int fd = ::memfd_create("fb", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0 && ::ftruncate(fd, size_t(W) * H * 4) == 0);
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    ::setenv("FRAMEBUFFER", path.c_str(), 1);
    {
      fuzz_quiet q(1), e(2);  // "using device", no screen information on a file
      FUZZ_CHECK(fb_init() == 0);
    }
    view = static_cast<const uint32_t *>(::mmap(nullptr, size_t(W) * H * 4, PROT_READ, MAP_SHARED, fd, 0));
    FUZZ_CHECK(view != MAP_FAILED);
  }
};

screen &the_screen() {
  static screen s;
  return s;
}

// The expected picture, painted with the drawing rules.
struct picture {
  std::vector<uint32_t> px = std::vector<uint32_t>(size_t(W) * H, SENTINEL);
  // The C library's fills: plain loops here would cost the fuzzer a coverage check per pixel.
  void clear() { std::memset(px.data(), SENTINEL & 0xff, px.size() * 4); }

  void box(int64_t x, int64_t y, int64_t w, int64_t h, uint32_t c) {
    const int64_t sx = x + OX, sy = y + OY;
    if (sx > W || sy > H) return;
    const int64_t x0 = std::max<int64_t>(sx, 0), x1 = std::min<int64_t>(sx + w, W);
    if (x1 <= x0) return;
    for (int64_t yy = std::max<int64_t>(sy, 0); yy < std::min<int64_t>(sy + h, H); ++yy)
      std::wmemset(reinterpret_cast<wchar_t *>(px.data() + yy * W + x0), static_cast<wchar_t>(c), size_t(x1 - x0));
  }
  // fb_drawchar's result: -1 for a cell that does not fit, -2 for a code above 127.
  int cell(int c, int64_t x, int64_t y, int hs, int vs, uint32_t fg, uint32_t bg) {
    const int64_t sx = x + OX, sy = y + OY;
    if (sx < 0 || sy < 0 || sx + 10 * hs > W || sy + 12 * vs > H) return -1;
    if (c < 0 || c > 127) return -2;
    for (int row = 0; row < 12; ++row)
      for (int col = 0; col < 10; ++col) {
        const bool set = row >= 2 && row <= 9 && col >= 1 && col <= 8 && (font8x8[c][row - 2] & (0x80 >> (col - 1)));
        for (int v = 0; v < vs; ++v)
          for (int h = 0; h < hs; ++h) px[size_t((sy + row * vs + v) * W + sx + col * hs + h)] = set ? fg : bg;
      }
    return 0;
  }
  // fb_drawstring's result: 0 when every character was drawn, else the first failure.
  int string(const std::string &s, int64_t x, int64_t y, int hs, int vs, uint32_t fg, uint32_t bg) {
    int result = 0;
    for (size_t k = 0; k < s.size(); ++k) {
      int r = cell(static_cast<unsigned char>(s[k]), x + int64_t(k) * 10 * hs, y, hs, vs, fg, bg);
      if (r != 0 && result == 0) result = r;
    }
    return result;
  }
  // The text box: its width and height in characters from the lengths, centred, a title bar,
  // the title in the middle, the body wrapped at the width and at each newline.
  void textbox(std::string title, const std::string &body) {
    title = title.substr(0, 30);
    const int64_t tl = int64_t(title.size()), bl = int64_t(body.size());
    const int64_t w = tl <= 14 && bl <= 14 ? 15 : (tl > 27 || bl > 123 ? 30 : std::max<int64_t>(20, tl));
    int64_t h = bl / w;
    h = h > 5 ? h + 3 : 8;
    const int64_t x = 20 * ((30 - w) / 2), y = h < 10 ? (10 - h) * 24 : 0;
    box(x, y, w * 20 + 10, std::min<int64_t>(h * 24 + 5, INT32_MAX), BOX);
    box(x + 5, y + 5, w * 20, 24, BAR);
    string(title, tl < w ? x + 20 * ((w - tl) / 2) + 5 : x + 5, y + 5, 2, 2, TITLE, BAR);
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
      cell(static_cast<unsigned char>(c), x + column * 20 + 5, y + line * 24 + 15, 2, 2, TEXT, BOX);
      ++column;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 6 || size > 4096) return 0;
  screen &s = the_screen();
  const int hs = data[0] % 9, vs = data[1] % 9;  // 0 is refused by fb_charsize
  const int x = int16_t(data[2] << 8 | data[3]), y = int16_t(data[4] << 8 | data[5]);
  const bool textbox = hs == 0 && vs == 0;
  std::string text(reinterpret_cast<const char *>(data + 6), size - 6);
  text = text.substr(0, text.find('\0'));

  fb_color(FG, SENTINEL);
  FUZZ_CHECK(fb_clear() == 0);
  fb_color(FG, BG);
  fb_setbox_color(BOX, TEXT, BAR, TITLE);
  FUZZ_CHECK(fb_charsize(3, 3) == 0);
  static picture want;  // a screen's worth of pixels: made once
  want.clear();
  if (textbox) {
    // As fbmessage -t: the text before the first "@" is the title.
    const size_t at = text.find('@');
    const std::string title = at == std::string::npos ? "Message" : text.substr(0, at);
    const std::string body = at == std::string::npos ? text : text.substr(at + 1);
    {
      fuzz_quiet q(2);  // the box's trace line
      FUZZ_CHECK(fb_textbox(title.c_str(), body.c_str()) == 0);
    }
    want.textbox(title, body);
  } else {
    const bool scaled = hs >= 1 && vs >= 1;
    FUZZ_CHECK(fb_charsize(hs, vs) == (scaled ? 0 : -1));
    const int h = scaled ? hs : 3, v = scaled ? vs : 3;
    const int got = fb_drawstring(text.c_str(), x, y);
    FUZZ_CHECK(got == want.string(text, x, y, h, v, FG, BG));
  }
  FUZZ_CHECK(std::memcmp(want.px.data(), s.view, want.px.size() * 4) == 0);
  return 0;
}
