// libfb's fills against memset of the same mapping, measured in turns in the same run: fb_clear
// and a full-screen fb_drawbox, as the median of paired ratios with their spread (target <= 1.5);
// and characters drawn per second at the tools' scales.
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

namespace {

constexpr int kW = 720, kH = 576;
constexpr size_t kBytes = size_t(kW) * kH * 4;

double seconds(const std::function<void()> &f, int reps) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Subject and reference in turns (the order alternating); the median of the per-round ratios and
// the spread between their 10th and 90th percentiles. Each turn repeats its call for about 20 ms
// of the reference, so that a ratio is not one scheduler tick.
void paired(const char *what, const std::function<void()> &subject, const std::function<void()> &ref,
            int rounds) {
  const double once = seconds(ref, 10) / 10;
  const int reps = std::max(1, int(0.02 / std::max(once, 1e-7)));
  std::vector<double> ratios;
  double sub_total = 0;
  for (int r = 0; r < rounds; ++r) {
    double s, f;
    if (r % 2) {
      f = seconds(ref, reps);
      s = seconds(subject, reps);
    } else {
      s = seconds(subject, reps);
      f = seconds(ref, reps);
    }
    ratios.push_back(s / f);
    sub_total += s;
  }
  std::sort(ratios.begin(), ratios.end());
  auto q = [&](double p) { return ratios[size_t(p * double(ratios.size() - 1) + 0.5)]; };
  printf("%-34s ratio %.2f (p10 %.2f, p90 %.2f; %d rounds; %.0f us a call) target <= 1.5\n", what,
         q(0.5), q(0.1), q(0.9), rounds, sub_total / rounds / reps * 1e6);
}

}  // namespace

int main(int argc, char **argv) {
  const int rounds = argc > 1 ? atoi(argv[1]) : 41;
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
           for (int y = 10; y < 510; ++y) memset(static_cast<unsigned char *>(map) + (size_t(y) * kW + 10) * 4, 0x55, 700 * 4);
         },
         rounds);

  const std::string line = "Downloading software, please wait";
  for (int scale : {1, 2, 3}) {
    fb_charsize(scale, scale);
    const int per_line = std::min<int>(int(line.size()), (kW - 55) / (10 * scale));
    const std::string text = line.substr(0, size_t(per_line));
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
