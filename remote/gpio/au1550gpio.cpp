// libau1550gpio: one mapped register access per call.
#include "au1550gpio.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cassert>
#include <cstdint>

#include "vela/owner.hpp"
#include "velapath.h"

namespace {

// Physical offsets handed to mmap on /dev/mem; every call maps kBlock bytes from one of these two
// bases.
constexpr off_t kBank1 = 0x11900000;
constexpr off_t kBank2 = 0x11700000;
constexpr size_t kBlock = 2048;

constexpr uint32_t kConfig1 = 0x100;
constexpr uint32_t kSet1 = 0x108;
constexpr uint32_t kClear1 = 0x10c;
constexpr uint32_t kPins1 = 0x110;
constexpr uint32_t kOutput2 = 0x08;
constexpr uint32_t kPins2 = 0x0c;

// Unmaps in its destructor, so each return from access after a successful mmap releases the
// mapping; MAP_FAILED means nothing to undo.
struct Mapping {
  void *p = MAP_FAILED;
  ~Mapping() {
    if (p != MAP_FAILED) ::munmap(p, kBlock);
  }
  volatile uint32_t *reg(uint32_t off) const {
    return reinterpret_cast<volatile uint32_t *>(static_cast<char *>(p) + off);
  }
};

// Maps the block at `base`, then writes `value` at `off` (write) or reads it into *out.
int access(off_t base, uint32_t off, bool write, uint32_t value, unsigned int *out) {
  // Returns 0 on success and 1 when the path, open or mmap fails; nothing is kept between calls,
  // each access maps and unmaps afresh.
  char path[1024];
  if (!vela_path("/dev/mem", path, sizeof path)) return 1;
  vela::unique_fd fd(::open(path, O_RDWR | O_SYNC));
  if (!fd) return 1;
  Mapping m;
  m.p = ::mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), base);
  if (m.p == MAP_FAILED) return 1;
  if (write) {
    *m.reg(off) = value;
  } else {
    uint32_t v = *m.reg(off);
    // A null out still reads the register and discards the value.
    if (out) *out = v;
  }
  return 0;
}

}  // namespace

extern "C" int au1550gpio_set(unsigned int mask) { return access(kBank1, kSet1, true, mask, nullptr); }

extern "C" int au1550gpio_clr(unsigned int mask) {
  return access(kBank1, kClear1, true, mask, nullptr);
}

extern "C" int au1550gpio_rd(unsigned int *out) {
  assert(out && "au1550gpio:au1550gpio_rd: null out");
  return access(kBank1, kPins1, false, 0, out);
}

extern "C" int au1550gpio_getconfig(unsigned int *out) {
  return access(kBank1, kConfig1, false, 0, out);
}

// Masks above 16 bits are refused, so the shift by 16 cannot overflow; set writes the mask into
// both halves (0x0001 gives 0x00010001), clear only into the upper half (0x00010000).
extern "C" int au1550gpio2_set(unsigned int mask) {
  if (mask > 0xffff) return 1;
  return access(kBank2, kOutput2, true, mask | mask << 16, nullptr);
}

extern "C" int au1550gpio2_clr(unsigned int mask) {
  if (mask > 0xffff) return 1;
  return access(kBank2, kOutput2, true, mask << 16, nullptr);
}

extern "C" int au1550gpio2_rd(unsigned int *out) {
  assert(out && "au1550gpio:au1550gpio2_rd: null out");
  return access(kBank2, kPins2, false, 0, out);
}
