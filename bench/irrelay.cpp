// The reference of remoted's latency benchmark: the least a daemon can do with a frame of the
// simulated receiver. It waits in select on the receiver, reads the samples through liboxir and,
// at the frame's end (two space samples), writes a 4-byte record into a FIFO.
#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include <cstdio>

#include "oxir.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: irrelay DEVICE FIFO\n");
    return 1;
  }
  int fd = ir_open(argv[1]);
  if (fd < 0 || ir_setbaudrate(fd, 0) <= 0) return 1;
  int out = -1;
  int spaces = 0;
  for (;;) {
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fd, &rd);
    if (select(fd + 1, &rd, nullptr, nullptr, nullptr) <= 0) continue;
    unsigned char buf[4072];
    int n;
    while ((n = ir_read(fd, buf, sizeof buf)) > 0) {
      for (int i = 0; i < n; ++i) {
        spaces = (buf[i] & 0x80) ? spaces + 1 : 0;
        if (spaces == 2) {
          if (out < 0) out = ::open(argv[2], O_WRONLY | O_NONBLOCK);
          const unsigned char rec[4] = {0x0c, 0, 0, 0};
          if (out >= 0 && ::write(out, rec, 4) != 4) {
            ::close(out);
            out = -1;
          }
        }
      }
    }
  }
}
