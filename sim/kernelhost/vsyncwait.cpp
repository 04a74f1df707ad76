// vsyncwait: waits for COUNT vertical syncs on the box's "/dev/vsync" with plain open and
// ioctl calls, printing the time of each (a program for the demo and tests of the simulated
// box, run with hwsim so that the device is the kernel host's).
//
//   vsyncwait [COUNT]      (default 10)
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "velapath.h"
#include "vsync.h"

int main(int argc, char **argv) {
  long count = 10;
  if (argc > 2 || (argc == 2 && ((count = std::strtol(argv[1], nullptr, 10)) <= 0 || count > 100000))) {
    std::fprintf(stderr, "usage: vsyncwait [COUNT]\n");
    return 1;
  }
  std::string dev = vela::path("/dev/vsync");
  int fd = open(dev.c_str(), O_RDWR);
  if (fd < 0) {
    std::fprintf(stderr, "vsyncwait: %s: %s\n", dev.c_str(), std::strerror(errno));
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  for (long i = 1; i <= count; ++i) {
    if (ioctl(fd, VSYNC_IOCWAIT, 0) != 0) {
      std::fprintf(stderr, "vsyncwait: wait: %s\n", std::strerror(errno));
      close(fd);
      return 1;
    }
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("vsync %ld at %.1f ms\n", i, ms);
  }
  close(fd);
  return 0;
}
