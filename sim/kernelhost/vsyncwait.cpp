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

#include "vela/cli.hpp"
#include "velapath.h"
#include "vsync.h"

namespace {

const char kUsage[] = "usage: vsyncwait [COUNT]   (1 to 100000, default 10)\n       vsyncwait --help\n";

}  // namespace

int main(int argc, char **argv) {
  long count = 10;
  if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")))
    return vela::cli::help(kUsage);
  if (argc > 2) return vela::cli::misuse("vsyncwait", "one COUNT at most", kUsage);
  if (argc == 2) {
    char *end = nullptr;
    errno = 0;
    count = std::strtol(argv[1], &end, 10);
    if (end == argv[1] || *end || errno || count <= 0 || count > 100000)
      return vela::cli::misuse("vsyncwait", std::string("bad COUNT ") + argv[1], kUsage);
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
