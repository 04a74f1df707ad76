// oxirdump DEVICE COUNT: sets the receiver's rate, then waits in select for the receiver and
// prints each batch of sample bytes that ir_read hands out, until COUNT bytes came or nothing
// came for 5 seconds. For the demo and by hand against the simulated receiver. Exits 0 when
// COUNT bytes came, 1 when the receiver fails or falls silent first.
#include <getopt.h>
#include <sys/select.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "oxir.h"
#include "vela/cli.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: oxirdump DEVICE COUNT\n"
    "  prints the sample bytes the receiver DEVICE delivers until COUNT came\n";

}  // namespace

int main(int argc, char **argv) {
  static const option longopts[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, ":", longopts, nullptr)) != -1;) {
    if (c == 'h') return vela::cli::help(kUsage);
    return vela::cli::misuse("oxirdump", vela::cli::option_error(c, argv, longopts), kUsage);
  }
  if (argc - optind != 2) return vela::cli::misuse("oxirdump", "needs DEVICE and COUNT", kUsage);
  const char *device = argv[optind], *count = argv[optind + 1];
  char *end = nullptr;
  errno = 0;
  const long want = std::strtol(count, &end, 10);
  if (!*count || *end || errno || want <= 0)
    return vela::cli::misuse("oxirdump", std::string("COUNT: not a positive number: ") + count, kUsage);
  int fd = ir_open(device);
  if (fd < 0) return 1;
  int rate = ir_setbaudrate(fd, 0);
  std::printf("rate %d Hz\n", rate);
  std::fflush(stdout);
  if (rate == 0) return 1;
  long got = 0;
  unsigned char buf[512];
  while (got < want) {
    int n = ir_read(fd, buf, sizeof buf);
    if (n > 0) {
      std::printf("%d samples:", n);
      for (int i = 0; i < n; ++i) std::printf(" %02x", buf[i]);
      std::printf("\n");
      std::fflush(stdout);
      got += n;
      continue;
    }
    fd_set r;
    FD_ZERO(&r);
    FD_SET(fd, &r);
    struct timeval tv {5, 0};
    if (select(fd + 1, &r, nullptr, nullptr, &tv) <= 0) break;
  }
  ir_close(fd);
  return got >= want ? 0 : 1;
}
