// The AVR's serial programming instructions over the SPI device.
// The SPI requests and the chip table are restated on purpose in sim/hw/models/avr_isp.cpp, an independent check of this code.
#include "avrprog.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cassert>
#include <csignal>
#include <cstdint>

#include "au1550gpio.h"
#include "vela/clock.hpp"
#include "velapath.h"

namespace {

constexpr unsigned long kSpiSetMode = 0x80045302;
constexpr unsigned long kSpiSetClock = 0x80045300;
constexpr uint32_t kSpiMode = 4;
constexpr uint32_t kSpiHz = 125000;
// The AVR's reset line: avr_reset_on clears this bit to hold the AVR in reset, and avr_reset_off
// sets it to let the AVR run.
constexpr unsigned kResetMask = 0x8000;
constexpr int kPermitTries = 10;

// Sizes are in bytes. avr_flash_prg writes a page after every flash_page loaded bytes.
struct Chip {
  unsigned long signature;
  int flash, eeprom, flash_page, eeprom_page;
};
constexpr Chip kChips[] = {
    {0x1E9205, 4096, 256, 64, 4},
    {0x1E9307, 8192, 512, 64, 4},
    {0x1E930A, 8192, 512, 64, 4},
};

int g_spi = -1;
bool g_spi_failed = false;  // a byte exchange failed since the last check
// The sizes stay zero until avr_signature finds a listed chip, so every range check refuses a
// nonzero count before then.
Chip g_chip{0, 0, 0, 0, 0};

// From avr_init to avr_exit the AVR is held in reset, where the receiver delivers nothing. A
// signal that would end the program then is taken at the next byte exchange or sleep (both
// come every few milliseconds): the AVR is let run, then the signal takes its default course.
volatile sig_atomic_t g_session = 0;
volatile sig_atomic_t g_signal = 0;
constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// Outside a session the signal gets its default action back and is raised again at once. Inside a
// session it is only recorded for take_signal.
void on_ending_signal(int sig) {
  if (g_session) {
    g_signal = sig;
    return;
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void end_session_on_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_ending_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : kEndingSignals) ::sigaction(sig, &sa, nullptr);
}

// Releases the AVR and closes the device before the recorded signal takes its default course, so
// an ending signal does not leave the AVR held in reset.
void take_signal() {
  int sig = g_signal;
  if (!sig) return;
  avr_exit();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Converts milliseconds to sys_sleep's 10-microsecond unit: ms(20) becomes sys_sleep(2000), which
// sleeps 20000 microseconds.
void ms(unsigned n) { sys_sleep(n * 100UL); }

// One instruction: four exchanges, the answer is the byte clocked in with the fourth.
unsigned char instruction(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  spi_write_data(a);
  spi_write_data(b);
  spi_write_data(c);
  return spi_write_data(d);
}

// Reads and clears the flag. A caller clears it before a run of exchanges and reads it after, to
// learn whether any of them failed.
bool take_spi_failure() {
  bool f = g_spi_failed;
  g_spi_failed = false;
  return f;
}

}  // namespace

extern "C" {

// Every byte exchange is a point where a pending signal is taken. A failed write sets the flag
// that take_spi_failure reads.
unsigned char spi_write_data(unsigned char byte) {
  take_signal();
  unsigned char buf = byte;
  if (::write(g_spi, &buf, 1) != 1) {
    g_spi_failed = true;
    return 0;
  }
  return buf;
}

void sys_sleep(unsigned long n) {
  take_signal();
  vela::clock().sleep_us(static_cast<int64_t>(n) * 10);  // a signal is taken right after
  take_signal();
}

void avr_reset_on(void) { au1550gpio_clr(kResetMask); }
void avr_reset_off(void) { au1550gpio_set(kResetMask); }

// The AVR runs for 20 microseconds (sys_sleep(2)) and is then held in reset again. The callers
// wait 20 ms before sending the enable.
void reset_pulse(void) {
  avr_reset_off();
  sys_sleep(2);
  avr_reset_on();
}

// Each try checks the third byte exchanged, unlike instruction(), which answers with the fourth.
// Only tries after the first pulse the reset line.
int program_permit(void) {
  for (int i = 0; i < kPermitTries; ++i) {
    if (i > 0) {
      reset_pulse();
      ms(20);
    }
    spi_write_data(0xAC);
    spi_write_data(0x53);
    unsigned char echo = spi_write_data(0x00);
    spi_write_data(0x00);
    if (echo == 0x53) return 0;
  }
  return -1;
}

unsigned long read_signature(void) {
  unsigned long sig = 0;
  // Bytes 0x1E, 0x93 and 0x07 give 0x1E9307.
  for (unsigned char i = 0; i < 3; ++i) sig = sig << 8 | instruction(0x30, 0x00, i, 0x00);
  return sig;
}

void chip_erase(void) { instruction(0xAC, 0x80, 0x00, 0x00); }

unsigned char flash_read(unsigned long a) {
  // Addresses count bytes. Bit 0 picks the odd or even byte of a word, and the word address a >> 1
  // is split over two bytes. For example, a = 0x123 reads the odd byte of word 0x91.
  return instruction((a & 1) ? 0x28 : 0x20, (a >> 9) & 0x0f, (a >> 1) & 0xff, 0x00);
}

void flash_load(unsigned long a, unsigned char byte) {
  instruction((a & 1) ? 0x48 : 0x40, (a >> 9) & 0x0f, (a >> 1) & 0xff, byte);
}

void flash_write(unsigned long a) {
  // Masking off the low five word bits makes any byte of a 64-byte page name that page: a = 0 and
  // a = 63 both give 0, and a = 127 gives 0x20.
  instruction(0x4C, (a >> 9) & 0x0f, (a >> 1) & 0xe0, 0x00);
  ms(5);
}

unsigned char eeprom_read(unsigned long a) {
  return instruction(0xA0, (a >> 8) & 0x3f, a & 0xff, 0x00);
}

void eeprom_write(unsigned long a, unsigned char byte) {
  instruction(0xC0, (a >> 8) & 0x3f, a & 0xff, byte);
  ms(12);
}

void write_lock_bit(unsigned char bits) {
  instruction(0xAC, 0xE0, 0x00, bits | 0xC0);
  ms(5);
}

unsigned char read_lock_bit(void) { return instruction(0x58, 0x00, 0x00, 0x00); }

void write_fuse_bit(unsigned int value) {
  instruction(0xAC, 0xA0, 0x00, value & 0xff);
  ms(5);
  instruction(0xAC, 0xA8, 0x00, (value >> 8) & 0xff);
  ms(5);
}

unsigned int read_fuse_bit(void) {
  unsigned int low = instruction(0x50, 0x00, 0x00, 0x00);
  unsigned int high = instruction(0x58, 0x08, 0x00, 0x00);
  return low | high << 8;
}

unsigned char read_calib_byte(void) { return instruction(0x38, 0x00, 0x00, 0x00); }

int avr_open(void) {
  avr_reset_on();
  ms(20);
  reset_pulse();
  ms(20);
  return program_permit();
}

// The chip found here sets the geometry that every range check uses. Any other signature clears
// the geometry.
unsigned long avr_signature(void) {
  unsigned long sig = read_signature();
  for (const Chip &c : kChips) {
    if (c.signature == sig) {
      g_chip = c;
      return sig;
    }
  }
  g_chip = Chip{0, 0, 0, 0, 0};
  return 0;
}

int avr_flash_size(void) { return g_chip.flash; }

int avr_init(const char *path) {
  assert(path && "avrflash:avr_init: null path");
  char dev[1024];
  if (!vela_path(path, dev, sizeof dev)) return -1;
  end_session_on_signals();
  g_spi = ::open(dev, O_WRONLY);
  if (g_spi < 0) return -1;
  uint32_t mode = kSpiMode, hz = kSpiHz;
  if (::ioctl(g_spi, kSpiSetMode, &mode) != 0 || ::ioctl(g_spi, kSpiSetClock, &hz) != 0) {
    ::close(g_spi);
    g_spi = -1;
    return -1;
  }
  g_spi_failed = false;
  // Set before entering programming mode. From here on, a signal is taken at the next exchange or
  // sleep.
  g_session = 1;
  if (avr_open() != 0) {
    avr_exit();  // never leave the AVR held in reset
    return -2;
  }
  if (avr_signature() == 0) {
    avr_exit();
    return -3;
  }
  return g_spi;
}

// The erase ends programming mode. After 18 ms the reset line is pulsed and programming is enabled
// again, and the enable's result is returned.
int avr_chip_erase(void) {
  chip_erase();
  ms(18);
  reset_pulse();
  ms(20);
  return program_permit();
}

int avr_flash_prg(const unsigned char *data, int words, int verify) {
  if (!data) return -1;
  // An image larger than the chip is refused before any byte is loaded: 5121 words make 10242
  // bytes, more than either chip's flash.
  if (words < 0 || words * 2L > g_chip.flash) return -2;
  long bytes = words * 2L;
  long page = g_chip.flash_page;
  for (long i = 0; i < bytes; ++i) {
    flash_load(static_cast<unsigned long>(i), data[i]);
    if ((i + 1) % page == 0) flash_write(static_cast<unsigned long>(i));
  }
  if (bytes % page != 0) {
    // The last, partial page: the rest of it 0xff, then written.
    long end = (bytes / page + 1) * page;
    for (long i = bytes; i < end; ++i) flash_load(static_cast<unsigned long>(i), 0xff);
    flash_write(static_cast<unsigned long>(end - 1));
  }
  if (verify)
    for (long i = 0; i < bytes; ++i)
      if (flash_read(static_cast<unsigned long>(i)) != data[i]) return -3;
  return 0;
}

int avr_flash_rd(unsigned long address, unsigned char *buffer, int count) {
  assert(buffer && "avrflash:avr_flash_rd: null buffer");
  if (count < 0 || address + static_cast<unsigned long>(count) > static_cast<unsigned long>(g_chip.flash))
    return -1;
  // Drops failures left from earlier calls, so the result covers only this read. A failed exchange
  // leaves 0 in its byte of the buffer.
  take_spi_failure();
  for (int i = 0; i < count; ++i) buffer[i] = flash_read(address + static_cast<unsigned long>(i));
  return take_spi_failure() ? -1 : 0;
}

int avr_fuses_prg(unsigned int value, int verify) {
  write_fuse_bit(value);
  // The fuses are compared as 16 bits, so any higher bits of value are ignored.
  if (verify && read_fuse_bit() != (value & 0xffff)) return -1;
  return 0;
}

int avr_fuses_read(unsigned int *out) {
  assert(out && "avrflash:avr_fuses_read: null out");
  *out = read_fuse_bit();
  return 0;
}

int avr_lock_prg(unsigned char value, int verify) {
  write_lock_bit(value);
  // The two top bits are forced on both sides, as write_lock_bit always sends them set.
  if (verify && (read_lock_bit() | 0xC0) != (value | 0xC0)) return -1;
  return 0;
}

int avr_lock_read(unsigned char *out) {
  assert(out && "avrflash:avr_lock_read: null out");
  *out = read_lock_bit();
  return 0;
}

unsigned char avr_calib_rd(void) { return read_calib_byte(); }

int avr_eeprom_wr(unsigned long address, const unsigned char *data, int count, int verify) {
  assert(data && "avrflash:avr_eeprom_wr: null data");
  // The end of the range is exclusive. On a 512-byte EEPROM, address 500 with count 12 passes and
  // count 13 is refused.
  if (count < 0 || address + static_cast<unsigned long>(count) > static_cast<unsigned long>(g_chip.eeprom))
    return -1;
  for (int i = 0; i < count; ++i) eeprom_write(address + static_cast<unsigned long>(i), data[i]);
  if (verify)
    for (int i = 0; i < count; ++i)
      if (eeprom_read(address + static_cast<unsigned long>(i)) != data[i]) return -2;
  return 0;
}

int avr_eeprom_rd(unsigned long address, unsigned char *buffer, int count) {
  assert(buffer && "avrflash:avr_eeprom_rd: null buffer");
  if (count < 0 || address + static_cast<unsigned long>(count) > static_cast<unsigned long>(g_chip.eeprom))
    return -1;
  for (int i = 0; i < count; ++i) buffer[i] = eeprom_read(address + static_cast<unsigned long>(i));
  return 0;
}

void avr_close(void) { avr_reset_off(); }

void avr_exit(void) {
  // Cleared first, so that a signal arriving during the release takes its default course at once
  // instead of being deferred.
  g_session = 0;
  avr_close();
  if (g_spi >= 0) ::close(g_spi);
  g_spi = -1;
}

}  // extern "C"
