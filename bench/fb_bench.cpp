// libfb's fills against memset of the same mapping, in paired rounds (bench/paired.hpp): fb_clear
// and a full-screen fb_drawbox (target <= 1.5); and characters drawn per second at the tools'
// scales.
//   fb_bench [--rounds N]
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fb.h"
#include "paired.hpp"

namespace {

constexpr int kW = 720, kH = 576;
constexpr size_t kBytes = size_t(kW) * kH * 4;

}  // namespace

// No overview here, since the file's first line of code is unnumbered; the screen is a 720x576
// file of four bytes a pixel, 1,658,880 bytes, which sizes both the file and the mapping.
int main(int argc, char **argv) {
  const int rounds = vela::bench::rounds_arg(argc, argv, 41);
  using vela::bench::seconds;
  auto paired = [&](const char *what, const std::function<void()> &subject, const std::function<void()> &ref,
                    int n) { vela::bench::report(what, vela::bench::paired(subject, ref, n), "<= 1.5"); };
  // The screen is a file in /dev/shm, sized and named in FRAMEBUFFER before fb_init runs, so the
  // library and this process's own mapping share the same pages.
  char path[] = "/dev/shm/fb_bench.XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0 || ftruncate(fd, off_t(kBytes)) != 0) {
    perror("fb_bench: screen file");
    return 1;
  }
  setenv("FRAMEBUFFER", path, 1);
  if (fb_init() != 0) {
    perror("fb_init");
    unlink(path);
    return 1;
  }
  // MAP_SHARED makes the memset reference write the same file pages that the library draws into.
  void *map = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    perror("fb_bench: mmap");
    unlink(path);
    return 1;
  }
  volatile unsigned char sink = 0;
  auto reference = [&] {
    memset(map, 0x55, kBytes);
    sink = sink + static_cast<unsigned char *>(map)[kBytes - 1];
  };
  reference();  // the pages of the file exist before any turn is timed
  fb_color(0xFFFFFFFF, 0xFF3311EE);
  paired("fb_clear / memset", [] { fb_clear(); }, reference, rounds);
  paired("fb_drawbox full screen / memset", [] { fb_drawbox(-55, -50, kW, kH); }, reference, rounds);
  paired("fb_drawbox 700x500 / memset of it", [] { fb_drawbox(-45, -40, 700, 500); },
         [&] {
           // The reference fills the 700x500 box row by row, starting at pixel 10 of rows 10 to
           // 509; for row 10 the offset is (10*720+10)*4 = 28,840 bytes, and each row writes 2,800
           // bytes.
           for (int y = 10; y < 510; ++y) memset(static_cast<unsigned char *>(map) + (size_t(y) * kW + 10) * 4, 0x55, 700 * 4);
         },
         rounds);

  const std::string line = "Downloading software, please wait";
  for (int scale : {1, 2, 3}) {
    fb_charsize(scale, scale);
    // The text is cut to fit the line: the 33-character string fits whole at scales 1 and 2
    // (665/10 = 66, 665/20 = 33), but at scale 3 only 665/30 = 22 characters fit.
    const int per_line = std::min<int>(int(line.size()), (kW - 55) / (10 * scale));
    const std::string text = line.substr(0, size_t(per_line));
    // Fewer repetitions at larger scales (2000, 1000 and 666) keep the turns of similar length.
    const int reps = 2000 / scale;
    double s = seconds([&] { fb_drawstring(text.c_str(), 0, 0); }, reps);
    printf("characters drawn per second at %dx%d: %.0f\n", scale, scale, double(per_line) * reps / s);
  }
  munmap(map, kBytes);
  fb_close();
  close(fd);
  unlink(path);
  return 0;
}
