// liboxir: the AVR receiver's rate command, its data frames through two byte rings, the LEDs.
#include "oxir.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "au1550gpio.h"
#include "vela/clock.hpp"

namespace {

// The AVR's frame protocol is restated on purpose in sim/hw/models/avr_ir.cpp, an independent check of this code.
constexpr int kDefaultRate = 19230;
constexpr int kMinPeriod = 30, kMaxPeriod = 255;
constexpr int kMinRate = 3921, kMaxRate = 33333;
constexpr unsigned long kMasterMode = 0x0731;
constexpr unsigned long kSlaveMode = 0x0730;
constexpr unsigned long kI2cSlave = 0x0703;
constexpr long kAvrAddress = 100;
constexpr long kHostAddress = 102;
constexpr uint8_t kRateCommand = 0x03;
constexpr uint8_t kRateAnswer = 0x83;
constexpr uint8_t kFrameStart = 0x86;
constexpr size_t kMaxSamples = 125;
constexpr size_t kDeviceRead = 256;

// A byte ring of 1024 bytes (1023 usable): empty when the indexes are equal.
struct Ring {
  static constexpr size_t kSize = 1024;
  std::array<uint8_t, kSize> buf{};
  size_t rd = 0, wr = 0;
  bool empty() const { return rd == wr; }
  bool full() const { return (wr + 1) % kSize == rd; }
  bool push(uint8_t b) {
    if (full()) return false;
    buf[wr] = b;
    wr = (wr + 1) % kSize;
    return true;
  }
  uint8_t pop() {
    uint8_t b = buf[rd];
    rd = (rd + 1) % kSize;
    return b;
  }
  uint8_t peek() const { return buf[rd]; }
  size_t count() const { return (wr + kSize - rd) % kSize; }
  uint8_t at(size_t off) const { return buf[(rd + off) % kSize]; }
  void drop(size_t n) { rd = (rd + n) % kSize; }
};

Ring g_raw;      // bytes as read from the device
Ring g_samples;  // sample bytes of frames whose checksum matched
std::array<uint8_t, 128> g_frame;  // the frame under test

// Prints `message` with the system error as perror does, and leaves errno as the failed call
// set it: printing may change it, and the caller reports the call's error too.
void report_errno(const char *message) {
  int e = errno;
  std::perror(message);
  errno = e;
}

// Reports a failed step: with the system's reason when the call itself failed.
int fail(const char *message, bool system_error) {
  if (system_error) report_errno(message);
  else std::fprintf(stderr, "%s\n", message);
  return 0;
}

// Length of a whole frame with a matching checksum that starts `off` bytes into the raw ring,
// or 0 when none starts there (yet).
size_t good_frame_at(size_t off) {
  size_t have = g_raw.count();
  if (off + 2 > have || g_raw.at(off) != kFrameStart) return 0;
  size_t n = g_raw.at(off + 1);
  if (n > kMaxSamples || off + n + 3 > have) return 0;
  uint8_t sum = 0;
  for (size_t i = 0; i < n + 2; ++i) sum = static_cast<uint8_t>(sum + g_raw.at(off + i));
  return sum == g_raw.at(off + n + 2) ? n + 3 : 0;
}

// Offset of the first whole, checked frame that starts in [from, to) of the raw ring, or 0.
size_t next_good_frame(size_t from, size_t to) {
  for (size_t off = from; off < to; ++off)
    if (good_frame_at(off)) return off;
  return 0;
}

// Moves the frames of the raw ring into the sample ring. Stops at a frame that has not fully
// arrived: it stays in the raw ring, from its start byte, for the next call.
//
// A frame cut short (the AVR reset while sending, a lost byte) announces more bytes than it has:
// it would take the bytes of the frames after it as its own and lose them with its checksum.
// So when a whole frame with a matching checksum starts inside a frame that is still waiting,
// or inside one whose checksum failed, the broken one is dropped and parsing resumes there.
void parse_frames() {
  while (!g_raw.empty()) {
    while (!g_raw.empty() && g_raw.peek() != kFrameStart) g_raw.pop();
    if (g_raw.count() < 2) return;
    size_t n = g_raw.at(1);
    if (n > kMaxSamples) {
      // No frame is that long: a corrupted start. Resynchronise just after its start byte, so
      // that no byte beyond the frame buffer is taken and no following frame is lost.
      std::printf("crc error!\n");
      g_raw.drop(1);
      continue;
    }
    size_t length = n + 3;
    if (g_raw.count() < length) {
      size_t next = next_good_frame(1, g_raw.count());
      if (!next) return;
      std::printf("crc error!\n");
      g_raw.drop(next);
      continue;
    }
    for (size_t i = 0; i < length; ++i) g_frame[i] = g_raw.at(i);
    uint8_t sum = 0;
    for (size_t i = 0; i < length - 1; ++i) sum = static_cast<uint8_t>(sum + g_frame[i]);
    if (sum != g_frame[length - 1]) {
      std::printf("crc error!\n");
      size_t next = next_good_frame(1, length);
      g_raw.drop(next ? next : length);
      continue;
    }
    for (size_t i = 2; i < length - 1; ++i) g_samples.push(g_frame[i]);
    g_raw.drop(length);
  }
}

int take_samples(unsigned char *buffer, int size) {
  int n = 0;
  while (n < size && !g_samples.empty()) buffer[n++] = g_samples.pop();
  return n;
}

}  // namespace

extern "C" {

int ir_open(const char *path) {
  assert(path && "oxir:ir_open: null path");
  int fd = ::open(path, O_RDWR | O_NONBLOCK);
  if (fd < 0) report_errno("oxir: Error opening IR device");
  return fd;
}

int ir_close(int fd) {
  int r = ::close(fd);
  if (r != 0) report_errno("oxir: Error opening IR device");
  return r;
}

int ir_setbaudrate(int fd, int rate) {
  if (rate == 0) rate = kDefaultRate;
  // Truncated to whole microseconds (any int rate gives a period that fits an int).
  int period = static_cast<int>(1000000.0 / rate);
  if (period < kMinPeriod || period > kMaxPeriod) {
    std::fprintf(stderr, "ir_setbaudrate(): requested speed (%d) not possible\n", rate);
    std::fprintf(stderr, "ir_setbaudrate(): valid range is %d-%d\n", kMinRate, kMaxRate);
    return 0;
  }
  if (::ioctl(fd, kMasterMode, 0) != 0) return fail("ir_setbaudrate(): error setting master mode", true);
  if (::ioctl(fd, kI2cSlave, kAvrAddress) != 0)
    return fail("ir_setbaudrate(): error setting device address", true);
  uint8_t cmd[3] = {kRateCommand, static_cast<uint8_t>(period),
                    static_cast<uint8_t>(kRateCommand + period)};
  ssize_t w = ::write(fd, cmd, sizeof cmd);
  if (w != static_cast<ssize_t>(sizeof cmd)) return fail("ir_setbaudrate(): error writing data", w < 0);
  uint8_t answer[3] = {};
  ssize_t r = ::read(fd, answer, sizeof answer);
  if (r != static_cast<ssize_t>(sizeof answer)) return fail("ir_setbaudrate(): error reading data", r < 0);
  if (static_cast<uint8_t>(answer[0] + answer[1]) != answer[2])
    return fail("ir_setbaudrate(): checksum failed for command", false);
  if (answer[0] != kRateAnswer) {
    std::fprintf(stderr, "ir_setbaudrate(): invalid response (0x%02x) from AVR\n", answer[0]);
    return 0;
  }
  if (answer[1] != 0) return fail("ir_setbaudrate(): error response from AVR", false);
  if (::ioctl(fd, kSlaveMode, kHostAddress) != 0)
    return fail("ir_setbaudrate(): error setting slave mode", true);
  return rate;
}

int ir_read(int fd, unsigned char *buffer, int size) {
  assert(buffer && "oxir:ir_read: null buffer");
  if (size <= 0) return 0;
  if (!g_samples.empty()) return take_samples(buffer, size);
  uint8_t in[kDeviceRead];
  ssize_t got = ::read(fd, in, sizeof in);
  for (ssize_t i = 0; i < got; ++i)
    if (!g_raw.push(in[i])) std::printf("warning: buffer overflow\n");
  parse_frames();
  return take_samples(buffer, size);
}

int ir_source_set(const char *) { return 0; }

void ir_leds_on(void) {
  au1550gpio2_set(0x18);
  au1550gpio2_clr(0x1000);
}

void ir_leds_off(void) { au1550gpio2_clr(0x1018); }

void ir_leds_flash(void) {
  au1550gpio2_set(0x1000);
  au1550gpio2_clr(0x18);
  vela::clock().sleep_ms(25);
  au1550gpio2_set(0x18);
  au1550gpio2_clr(0x1000);
}

int ir_getbaudrate(void) {
  std::fprintf(stderr, "ir_getbaudrate(): not implemented for this hardware\n");
  return 0;
}

int ir_setmodfreq(void) {
  std::fprintf(stderr, "ir_setmodfreq(): not implemented for this hardware\n");
  return 0;
}

int ir_getmodfreq(void) {
  std::fprintf(stderr, "ir_getmodfreq(): not implemented for this hardware\n");
  return 0;
}

}  // extern "C"
