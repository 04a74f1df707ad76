// oxirdump DEVICE COUNT: sets the receiver's rate, then waits in select for the receiver and
// prints each batch of sample bytes that ir_read hands out, until COUNT bytes came or nothing
// came for 5 seconds. For the demo and by hand against the simulated receiver.
#include <sys/select.h>

#include <cstdio>
#include <cstdlib>

#include "oxir.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DEVICE COUNT\n", argv[0]);
    return 2;
  }
  int fd = ir_open(argv[1]);
  if (fd < 0) return 1;
  int rate = ir_setbaudrate(fd, 0);
  std::printf("rate %d Hz\n", rate);
  std::fflush(stdout);
  if (rate == 0) return 1;
  long want = std::atol(argv[2]), got = 0;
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
