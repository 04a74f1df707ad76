// PNX8510 video encoder: probe, register access over SMBus and the register sequences of the
// box's video paths.
#include "pnx8510.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "vela/io.hpp"
#include "vela/owner.hpp"
#include "velapath.h"

namespace {

constexpr const char *kUnit = "pnx8510";
constexpr const char *kDefaultDevice = "/dev/i2c-0";
constexpr int kAttempts = 50;

struct channel_record {
  int output = 0;
  int hd = 0;
  int tvsystem = 0;
  int x = 0;
  int y = 0;
};

// Process-wide state. The open count is read without the mutex by every function, so it is
// atomic; the device path and bank addresses are written only while it is 0, before it becomes
// 1 under the mutex.
std::mutex g_mutex;
std::atomic<int> g_open{0};
std::array<char, PNX8510_MAX_DEVICE + 1> g_device{};
std::array<uint8_t, 4> g_bank{};  // 8-bit addresses: V1, V2, A1, A2
std::array<channel_record, 2> g_channel{};

// The address rows are restated on purpose in sim/hw/models/pnx8510.cpp, an independent check of this code.
constexpr std::array<std::array<uint8_t, 4>, 2> kProbeRows{{
    {0xCE, 0xDE, 0xEE, 0xFE},
    {0xC2, 0xD2, 0xE2, 0xF2},
}};

constexpr std::array<const char *, 4> kBankAssert{
    "PNX8510_I2C_VBANK1 != 0", "PNX8510_I2C_VBANK2 != 0", "PNX8510_I2C_ABANK1 != 0",
    "PNX8510_I2C_ABANK2 != 0"};

bool initialised() { return g_open.load(std::memory_order_acquire) > 0; }

// The device path as opened: box paths resolved under VELA_ROOT, relative ones as given.
bool resolve(const char *device, std::array<char, PATH_MAX> &out) {
  if (device[0] != '/') {
    std::snprintf(out.data(), out.size(), "%s", device);
    return true;
  }
  return vela_path(device, out.data(), out.size()) != nullptr;
}

// Whether the box is an "RX52" board: the first 4 bytes of /etc/serialno, read once.
bool rx52_board() {
  static const bool rx52 = [] {
    std::array<char, PATH_MAX> path{};
    if (!vela_path("/etc/serialno", path.data(), path.size())) return false;
    vela::unique_fd fd(::open(path.data(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    char head[4];
    return vela::io::read_full(fd.get(), head, sizeof head) && std::memcmp(head, "RX52", 4) == 0;
  }();
  return rx52;
}

enum class dir { read, write };

// One SMBus byte-data transfer at the 8-bit address `addr` through a freshly opened device.
// -1: the device does not open or every attempt failed; -2: the slave cannot be selected.
// `quiet` leaves out the report of failed transfers (the probe expects them).
int transfer(uint8_t addr, dir d, uint8_t reg, uint8_t &value, bool quiet) {
  std::array<char, PATH_MAX> path{};
  if (!resolve(g_device.data(), path)) {
    std::fprintf(stderr, d == dir::read ? "%s_%d: error opening %s: %s\n" : "%s:%d: error opening %s: %s\n",
                 kUnit, __LINE__, g_device.data(), std::strerror(ENAMETOOLONG));
    return -1;
  }
  vela::unique_fd fd(::open(path.data(), O_RDWR | O_CLOEXEC));
  if (!fd) {
    std::fprintf(stderr, d == dir::read ? "%s_%d: error opening %s: %s\n" : "%s:%d: error opening %s: %s\n",
                 kUnit, __LINE__, path.data(), std::strerror(errno));
    return -1;
  }
  if (::ioctl(fd.get(), I2C_SLAVE, static_cast<unsigned long>(addr >> 1)) < 0) {
    std::fprintf(stderr, "%s:%d: I2C_SLAVE addr=0x%02X failed\n", kUnit, __LINE__, addr >> 1);
    return -2;
  }
  i2c_smbus_data data{};
  data.byte = value;
  i2c_smbus_ioctl_data request{};
  request.read_write = d == dir::read ? I2C_SMBUS_READ : I2C_SMBUS_WRITE;
  request.command = reg;
  request.size = I2C_SMBUS_BYTE_DATA;
  request.data = &data;
  int err = 0;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (::ioctl(fd.get(), I2C_SMBUS, &request) == 0) {
      if (d == dir::read) value = data.byte;
      return 0;
    }
    err = errno;
    if (d == dir::write) data.byte = value;  // the kernel may have touched it
  }
  if (!quiet)
    std::fprintf(stderr, "%s:%d: SMBus %s of register 0x%02x at address 0x%02X failed %d times: %s\n",
                 kUnit, __LINE__, d == dir::read ? "read" : "write", reg, addr >> 1, kAttempts,
                 std::strerror(err));
  return -1;
}

int write_byte(int bank, uint8_t reg, uint8_t value) {
  return transfer(g_bank[static_cast<size_t>(bank)], dir::write, reg, value, false);
}

// The register's value, or a negative code.
int read_byte(int bank, uint8_t reg) {
  uint8_t value = 0;
  int r = transfer(g_bank[static_cast<size_t>(bank)], dir::read, reg, value, false);
  return r < 0 ? r : value;
}

// Read-modify-write: (old & keep) | set; the register is read only when keep is not 0.
int modify(int bank, uint8_t reg, uint8_t keep, uint8_t set) {
  uint8_t old = 0;
  if (keep != 0) {
    int r = read_byte(bank, reg);
    if (r < 0) {
      std::fprintf(stderr, "%s:%d: i2c_read_byte(%d, 0x%x) failed\n", kUnit, __LINE__, bank, reg);
      return -3;
    }
    old = static_cast<uint8_t>(r);
  }
  const uint8_t value = static_cast<uint8_t>((old & keep) | set);
  if (write_byte(bank, reg, value) < 0) {
    std::fprintf(stderr, "%s:%d: i2c_write_byte(%d, 0x%x, 0x%x) failed\n", kUnit, __LINE__, bank, reg, value);
    return -4;
  }
  return 0;
}

bool valid_channel(int channel) { return channel == 0 || channel == 1; }
int video_bank(int channel) { return channel; }
int audio_bank(int channel) { return channel + 2; }

// A bank number given to the raw functions: anything else ends the process, as a programming
// error of the caller.
void check_bank(int bank) {
  if (bank < 0 || bank > 3) {
    std::fprintf(stderr, "%s:%d: Internal error, unknown value of 'bank' (%d)\n", kUnit, __LINE__, bank);
    std::fflush(stderr);
    std::exit(1);
  }
}

void check_bank_address(int bank) {
  if (g_bank[static_cast<size_t>(bank)] == 0) {
    std::fprintf(stderr, "%s:%d: Assertion failed '%s'\n", kUnit, __LINE__, kBankAssert[static_cast<size_t>(bank)]);
    std::fflush(stderr);
    std::exit(1);
  }
}

// Writes 0 to register 0 of each bank of a probe row; true when all four answer.
bool probe_row(const std::array<uint8_t, 4> &row) {
  for (uint8_t addr : row) {
    uint8_t zero = 0;
    if (transfer(addr, dir::write, 0x00, zero, true) != 0) return false;
  }
  return true;
}

// One step of the TV-system registers: a write of the PAL or NTSC value, or a read-modify-write
// keeping `keep` and setting the PAL or NTSC value.
struct tv_step {
  bool modify;
  uint8_t reg;
  uint8_t keep;
  uint8_t pal;
  uint8_t ntsc;
};

constexpr tv_step kTvSteps[] = {
    {false, 0x38, 0, 0x1A, 0x1A}, {false, 0x39, 0, 0x1A, 0x1A}, {false, 0x28, 0, 0x21, 0x19},
    {false, 0x29, 0, 0x1D, 0x1D}, {false, 0x5A, 0, 0x00, 0x88}, {true, 0x5D, 0x7F, 0, 0},
    {false, 0x5B, 0, 0x7E, 0x75}, {true, 0x5E, 0x7F, 0, 0},     {false, 0x5C, 0, 0xB2, 0xA7},
    {false, 0x61, 0, 0x02, 0x11}, {false, 0x62, 0, 0x2D, 0x45}, {false, 0x66, 0, 0x2A, 0x21},
    {false, 0x65, 0, 0x09, 0xF0}, {false, 0x64, 0, 0x8A, 0x7C}, {false, 0x63, 0, 0xCB, 0x1F},
    {false, 0x6E, 0, 0x20, 0x10}, {true, 0x7C, 0xEF, 0, 0},     {false, 0x7A, 0, 0x00, 0x00},
    {true, 0x7C, 0xBF, 0x40, 0x40}, {false, 0x7B, 0, 0x39, 0x01}, {true, 0x72, 0xF8, 0, 0},
    {false, 0x70, 0, 0x00, 0xFA}, {true, 0x72, 0x8F, 0x60, 0x60}, {false, 0x71, 0, 0xA5, 0x85},
    {true, 0x6D, 0x1F, 0x20, 0x00}, {false, 0x6C, 0, 0x07, 0xFA},
};

// PAL values that depend on the output (levels for RGB) or on an "RX52" board.
uint8_t pal_value(const tv_step &s, bool rgb, bool rx52) {
  if (s.modify) return s.pal;
  switch (s.reg) {
    case 0x38:
    case 0x39:
      return rgb ? 0x16 : s.pal;
    case 0x5B:
      return rx52 ? 0x71 : s.pal;
    case 0x5C:
      return rx52 ? 0xA0 : s.pal;
    case 0x62:
      return rx52 ? 0x28 : s.pal;
    default:
      return s.pal;
  }
}

}  // namespace

extern "C" int pnx8510_init(const char *device) {
  std::lock_guard lock(g_mutex);
  if (g_open.load() > 0) {
    if (device) {
      std::fprintf(stderr, "%s:%d: i2c device already set by earlier call to pnx8510_init()\n", kUnit, __LINE__);
      return -4;
    }
    g_open.fetch_add(1);
    return 0;
  }
  g_channel = {};
  if (!device) device = kDefaultDevice;
  if (std::strlen(device) > PNX8510_MAX_DEVICE) {
    std::fprintf(stderr, "%s:%d: i2c device name longer than %d characters: %s\n", kUnit, __LINE__,
                 PNX8510_MAX_DEVICE, device);
    return -1;
  }
  g_device.fill('\0');
  std::memcpy(g_device.data(), device, std::strlen(device));

  std::array<char, PATH_MAX> path{};
  if (!resolve(g_device.data(), path)) {
    std::fprintf(stderr, "%s:%d: error opening %s: %s\n", kUnit, __LINE__, g_device.data(), std::strerror(ENAMETOOLONG));
    return -2;
  }
  {
    vela::unique_fd fd(::open(path.data(), O_RDWR | O_CLOEXEC));
    if (!fd) {
      std::fprintf(stderr, "%s:%d: error opening %s: %s\n", kUnit, __LINE__, path.data(), std::strerror(errno));
      return -2;
    }
  }
  const std::array<uint8_t, 4> *found = nullptr;
  for (const auto &row : kProbeRows) {
    if (probe_row(row)) {
      found = &row;
      break;
    }
  }
  if (!found) {
    std::fprintf(stderr, "%s:%d: Probe error: Could not find PNX8510 on i2c bus.\n", kUnit, __LINE__);
    return -3;
  }
  g_bank = *found;
  g_open.store(1, std::memory_order_release);
  return 0;
}

extern "C" int pnx8510_deinit(void) {
  std::lock_guard lock(g_mutex);
  if (g_open.load() > 0) g_open.fetch_sub(1);
  return 0;
}

extern "C" int pnx8510_setup_video_path(int channel, int output, int hd, int tvsystem, int x, int y) {
  if (!initialised()) return -2;
  // Impossible requests are refused before the chip is touched; RGB on the secondary path is
  // found out only at the output selection, after the TV-system registers.
  if (!valid_channel(channel) || hd != 0 || (tvsystem != PNX8510_TV_PAL && tvsystem != PNX8510_TV_NTSC) ||
      (output != PNX8510_OUTPUT_SVIDEO && output != PNX8510_OUTPUT_RGB && output != PNX8510_OUTPUT_COMPOSITE))
    return -1;
  channel_record &rec = g_channel[static_cast<size_t>(channel)];
  rec.output = output;
  const int v = video_bank(channel);
  const int a = audio_bank(channel);
  const bool rgb = output == PNX8510_OUTPUT_RGB;
  const bool pal = tvsystem == PNX8510_TV_PAL;

  // Common start.
  if (write_byte(v, 0xA5, 0x00) || write_byte(v, 0x27, 0x00) || modify(v, 0x54, 0x7F, 0) ||
      write_byte(v, 0x3A, 0x49) || modify(v, 0x5F, 0x3F, 0) || modify(v, 0x62, 0x7F, 0) ||
      modify(v, 0x2C, 0x7F, 0) || modify(v, 0x6F, 0x1F, 0))
    return -1;
  if (write_byte(v, 0x95, 0x80) || modify(v, 0x6D, 0xE0, 0) || modify(v, 0xA0, 0xFD, 0)) return -1;
  // Output levels: all three are written, then a failure of any counts.
  {
    const uint8_t l2 = rgb ? 0x0F : 0x80, l3 = rgb ? 0x7F : 0x80, l4 = rgb ? 0x7F : 0x80;
    int r = write_byte(v, 0xA2, l2);
    r |= write_byte(v, 0xA3, l3);
    r |= write_byte(v, 0xA4, l4);
    if (r) return -1;
  }
  {
    int r = write_byte(a, 0xF8, 0x00);
    r |= write_byte(a, 0xF6, 0x00);
    if (r || write_byte(a, 0x01, 0x00) || write_byte(a, 0x02, 0x00)) return -1;
  }

  // TV-system registers.
  const bool rx52 = pal && rx52_board();
  for (const tv_step &s : kTvSteps) {
    const uint8_t value = pal ? pal_value(s, rgb, rx52) : s.ntsc;
    const int r = s.modify ? modify(v, s.reg, s.keep, value) : write_byte(v, s.reg, value);
    if (r) return -1;
  }
  rec.hd = hd;
  rec.tvsystem = tvsystem;
  rec.x = x;
  rec.y = y;

  // Output selection.
  switch (output) {
    case PNX8510_OUTPUT_RGB:
      if (channel != 0) return -1;
      if (modify(v, 0x2D, 0x5F, 0) || modify(v, 0x2D, 0xFF, 0x40)) return -1;
      break;
    case PNX8510_OUTPUT_COMPOSITE:
      if (channel == 0 && modify(v, 0x2D, 0x5F, 0)) return -1;
      if (modify(v, 0x2D, 0xFF, 0x40)) return -1;
      break;
    default:  // S-video
      if (modify(v, 0x2D, 0xBF, 0x20)) return -1;
      break;
  }
  if (modify(v, 0x3A, 0xFE, 0)) return -1;
  return 0;
}

extern "C" int pnx8510_set_wss_mode(int channel, int mode) {
  if (!initialised()) return -2;
  if (!valid_channel(channel) || g_channel[static_cast<size_t>(channel)].hd != 0) return -1;
  const int v = video_bank(channel);
  if (mode == 0) return modify(v, 0x27, 0x7F, 0) ? -1 : 0;
  if (write_byte(v, 0x26, mode == 1 ? 0x07 : 0x08) || write_byte(v, 0x27, 0x82)) return -1;
  return 0;
}

extern "C" int pnx8510_enable_cc(int channel, int on) {
  if (!initialised()) return -2;
  if (!valid_channel(channel)) return -1;
  const int v = video_bank(channel);
  int r = 0;
  for (uint8_t reg : {0x67, 0x68, 0x69, 0x6A}) r |= write_byte(v, reg, 0x80);
  r |= write_byte(v, 0x6F, on ? 0xD1 : 0x11);
  return r;
}

extern "C" int pnx8510_vbi_cc_data(int channel, unsigned char field1_byte1, unsigned char field1_byte2,
                                   unsigned char field2_byte1, unsigned char field2_byte2) {
  if (!initialised()) return -2;
  if (!valid_channel(channel)) return -1;
  const int v = video_bank(channel);
  auto filler = [](unsigned char b) { return static_cast<uint8_t>(b ? b : 0x80); };
  int r = 0;
  if (field1_byte1 || field1_byte2) {
    r |= write_byte(v, 0x67, filler(field1_byte1));
    r |= write_byte(v, 0x68, filler(field1_byte2));
  }
  if (field2_byte1 || field2_byte2) {
    r |= write_byte(v, 0x69, filler(field2_byte1));
    r |= write_byte(v, 0x6A, filler(field2_byte2));
  }
  return r;
}

extern "C" int pnx8510_disable_video_channel(int channel, int disable) {
  if (!initialised()) return -2;
  if (!valid_channel(channel)) return -1;
  return modify(video_bank(channel), 0xA5, 0xFE, disable ? 0x01 : 0x00) ? -1 : 0;
}

extern "C" int pnx8510_blank_video_channel(int channel, int blank) {
  if (!initialised()) return -2;
  if (!valid_channel(channel)) return -1;
  return modify(video_bank(channel), 0x6E, 0x9F, blank ? 0x40 : 0x00) ? -1 : 0;
}

extern "C" int pnx8510_gpio_outp(int gpio, int active) {
  if (!initialised()) return -2;
  if (gpio < 1 || gpio > 5) return -1;
  return write_byte(PNX8510_BANK_V1, static_cast<uint8_t>(0x8F + gpio), active ? 0x07 : 0x03) ? -1 : 0;
}

extern "C" int pnx8510_write_raw(int bank, unsigned char reg, unsigned char value) {
  check_bank(bank);
  if (!initialised()) return -2;
  check_bank_address(bank);
  return write_byte(bank, reg, value);
}

extern "C" int pnx8510_read_raw(int bank, unsigned char reg) {
  check_bank(bank);
  if (!initialised()) return -2;
  check_bank_address(bank);
  return read_byte(bank, reg);
}
