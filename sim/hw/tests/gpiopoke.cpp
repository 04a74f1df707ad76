// hwsim_gpiopoke BANK OFFSET VALUE [REPEAT]: maps a GPIO register block through /dev/mem as the
// box's GPIO code does and writes VALUE at OFFSET, REPEAT times (one mapping each).
// hwsim_gpiopoke read BANK OFFSET: prints the register.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "velapath.h"

static int access_reg(int bank, unsigned off, uint32_t *value, bool write) {
  char path[4096];
  if (!vela_path("/dev/mem", path, sizeof path)) return 1;
  int fd = open(path, O_RDWR | O_SYNC);
  if (fd < 0) {
    perror("open");
    return 1;
  }
  off_t base = bank == 1 ? 0x11900000 : 0x11700000;
  void *p = mmap(nullptr, 2048, PROT_READ | PROT_WRITE, MAP_SHARED, fd, base);
  if (p == MAP_FAILED) {
    perror("mmap");
    close(fd);
    return 1;
  }
  volatile uint32_t *reg = reinterpret_cast<volatile uint32_t *>(static_cast<char *>(p) + off);
  if (write) *reg = *value;
  else *value = *reg;
  munmap(p, 2048);
  close(fd);
  return 0;
}

int main(int argc, char **argv) {
  if (argc == 4 && std::strcmp(argv[1], "read") == 0) {
    uint32_t v = 0;
    if (access_reg(std::atoi(argv[2]), std::strtoul(argv[3], nullptr, 0), &v, false)) return 1;
    std::printf("0x%08x\n", v);
    return 0;
  }
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s BANK OFFSET VALUE [REPEAT] | read BANK OFFSET\n", argv[0]);
    return 2;
  }
  int repeat = argc == 5 ? std::atoi(argv[4]) : 1;
  for (int i = 0; i < repeat; ++i) {
    uint32_t v = std::strtoul(argv[3], nullptr, 0);
    if (access_reg(std::atoi(argv[1]), std::strtoul(argv[2], nullptr, 0), &v, true)) return 1;
  }
  return 0;
}
