// The AVR's serial programming model, driven byte by byte as a programmer would: the places
// where a programmer can go wrong (reset, enable, SPI set-up, page address split, page write,
// erase, busy time) must show.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "hwsim/hwsim.hpp"
#include "vela_test.hpp"

namespace {

class AvrIsp : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv(hwsim::kStateEnv, (box / "hw").c_str(), 1);
    ASSERT_TRUE(machine.init(true));
    fd = ::open((box.root() + "/devices/misc/au1550_spi").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    uint32_t mode = 4, hz = 125000;
    ASSERT_EQ(::ioctl(fd, 0x80045302, &mode), 0);
    ASSERT_EQ(::ioctl(fd, 0x80045300, &hz), 0);
  }
  void TearDown() override {
    ::close(fd);
    ::unsetenv(hwsim::kStateEnv);
  }
  void reset(bool held) {
    ASSERT_EQ(machine.device("gpio")->control(
                  std::vector<std::string>{held ? "clear" : "set", "1", "0x8000"}, std::cout,
                  std::cerr),
              0);
  }
  // One instruction; returns the four bytes clocked in.
  std::array<uint8_t, 4> instr(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    std::array<uint8_t, 4> io{a, b, c, d};
    for (auto &x : io) EXPECT_EQ(::write(fd, &x, 1), 1);
    return io;
  }
  bool enable() { return instr(0xAC, 0x53, 0, 0)[2] == 0x53; }
  void wait_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  // Loads a page's worth of bytes at byte address `at` and writes the page at `page_at`.
  void program_page(unsigned at, uint8_t value, unsigned page_at) {
    for (unsigned a = at; a < at + 64; ++a)
      instr(a & 1 ? 0x48 : 0x40, (a >> 9) & 0x0f, (a >> 1) & 0xff, value);
    instr(0x4C, (page_at >> 9) & 0x0f, (page_at >> 1) & 0xe0, 0);
    wait_ms(6);
  }
  uint8_t flash(unsigned a) { return instr(a & 1 ? 0x28 : 0x20, (a >> 9) & 0x0f, (a >> 1) & 0xff, 0)[3]; }
  std::string flash_file() { return vela::test::read_file(box / "hw/avr/flash.bin"); }

  vela::test::BoxEnv box;
  hwsim::Machine machine{box / "hw"};
  int fd = -1;
};

TEST_F(AvrIsp, AnswersOnlyInResetAfterAnEnableOfThisResetPeriod) {
  EXPECT_FALSE(enable());  // running: no programming interface
  EXPECT_EQ(instr(0x30, 0, 0, 0)[3], 0xff);
  reset(true);
  EXPECT_EQ(instr(0x30, 0, 0, 0)[3], 0x00);  // not enabled yet: no answers
  ASSERT_TRUE(enable());
  auto sig = instr(0x30, 0, 1, 0);
  EXPECT_EQ(sig[1], 0x30);  // echo of the previous byte
  EXPECT_EQ(sig[2], 0x00);
  EXPECT_EQ(sig[3], 0x93);
  EXPECT_EQ(instr(0x30, 0, 0, 0)[3], 0x1E);
  EXPECT_EQ(instr(0x30, 0, 2, 0)[3], 0x07);
  // A reset pulse ends programming mode until the next enable.
  reset(false);
  reset(true);
  EXPECT_EQ(instr(0x30, 0, 0, 0)[3], 0x00);
  ASSERT_TRUE(enable());
  EXPECT_EQ(instr(0x30, 0, 0, 0)[3], 0x1E);
  // Out of step by one byte: the enable is not echoed.
  uint8_t stray = 0;
  ASSERT_EQ(::write(fd, &stray, 1), 1);
  EXPECT_FALSE(enable());
}

TEST_F(AvrIsp, WrongSpiSetUpIsNotUnderstood) {
  uint32_t fast = 1000000;
  ASSERT_EQ(::ioctl(fd, 0x80045300, &fast), 0);
  reset(true);
  EXPECT_FALSE(enable());
  uint32_t mode = 0, hz = 125000;
  ASSERT_EQ(::ioctl(fd, 0x80045300, &hz), 0);
  ASSERT_EQ(::ioctl(fd, 0x80045302, &mode), 0);
  EXPECT_FALSE(enable());
  EXPECT_EQ(::ioctl(fd, 0x80045302, nullptr), -1);
  EXPECT_EQ(errno, EFAULT);
}

TEST_F(AvrIsp, PagesNeedTheRightAddressAWriteAndAnErase) {
  reset(true);
  ASSERT_TRUE(enable());
  // Loaded but never written: nothing in the flash.
  for (unsigned a = 0; a < 64; ++a) instr(a & 1 ? 0x48 : 0x40, 0, a >> 1, 0x11);
  EXPECT_EQ(flash(0), 0xff);
  // Written to page 3 (byte 192): the page buffer is indexed by the word within the page only.
  program_page(0, 0x5A, 192);
  EXPECT_EQ(flash(0), 0xff);
  EXPECT_EQ(flash(192), 0x5A);
  EXPECT_EQ(flash(255), 0x5A);
  EXPECT_EQ(flash(256), 0xff);
  // A high page: the word address's upper bits travel in the second byte.
  program_page(0x1FC0, 0x3C, 0x1FC0);
  EXPECT_EQ(flash(0x1FFF), 0x3C);
  // Without an erase a page write only clears bits.
  program_page(192, 0xA5, 192);
  EXPECT_EQ(flash(192), 0x5A & 0xA5);
  // Chip erase: all 0xff.
  instr(0xAC, 0x80, 0, 0);
  wait_ms(10);
  EXPECT_EQ(flash(0x1FFF), 0xff);
  EXPECT_EQ(flash(192), 0xff);
  program_page(192, 0xA5, 192);
  EXPECT_EQ(flash(192), 0xA5);
  std::string f = flash_file();
  EXPECT_EQ(f.size(), 8192u);
  EXPECT_EQ(static_cast<uint8_t>(f[192]), 0xA5);
  // The AVR is busy while it writes: an erase sent at once is lost (checked when the host was
  // quick enough to send it within the write's 4.5 ms).
  for (unsigned a = 0; a < 64; ++a) instr(a & 1 ? 0x48 : 0x40, 0, a >> 1, 0x00);
  auto t0 = std::chrono::steady_clock::now();
  instr(0x4C, 0, 0x40, 0);
  instr(0xAC, 0x80, 0, 0);
  auto took = std::chrono::steady_clock::now() - t0;
  wait_ms(10);
  if (took < std::chrono::microseconds(4000)) {
    EXPECT_EQ(flash(128), 0x00);
    EXPECT_EQ(flash(192), 0xA5);
  }  // else the erase may or may not have come within the write's time: either is right
}

TEST_F(AvrIsp, EepromFusesLockAndCalibration) {
  reset(true);
  ASSERT_TRUE(enable());
  instr(0xC0, 0x01, 0x02, 0x77);
  wait_ms(10);
  EXPECT_EQ(instr(0xA0, 0x01, 0x02, 0)[3], 0x77);
  instr(0xAC, 0xA0, 0, 0xE0);
  wait_ms(5);
  instr(0xAC, 0xA8, 0, 0xD5);  // EESAVE programmed: an erase keeps the EEPROM
  wait_ms(5);
  EXPECT_EQ(instr(0x50, 0, 0, 0)[3], 0xE0);
  EXPECT_EQ(instr(0x58, 0x08, 0, 0)[3], 0xD5);
  EXPECT_EQ(instr(0x38, 0, 0, 0)[3], 0xa5);
  instr(0xAC, 0xE0, 0, 0xFC);  // lock mode 3: no programming, no verification
  wait_ms(5);
  EXPECT_EQ(instr(0x58, 0, 0, 0)[3], 0xFC);
  EXPECT_EQ(instr(0xA0, 0x01, 0x02, 0)[3], 0xff);
  instr(0xAC, 0x80, 0, 0);
  wait_ms(10);
  EXPECT_EQ(instr(0x58, 0, 0, 0)[3], 0xFF);
  EXPECT_EQ(instr(0xA0, 0x01, 0x02, 0)[3], 0x77);
  EXPECT_EQ(instr(0x50, 0, 0, 0)[3], 0xE0);  // fuses survive an erase
}

TEST_F(AvrIsp, NoPermitAndStuckFlashFaults) {
  reset(true);
  ASSERT_TRUE(machine.faults("avr").add("no-permit times=2"));
  EXPECT_FALSE(enable());
  EXPECT_FALSE(enable());
  EXPECT_TRUE(enable());
  ASSERT_TRUE(machine.faults("avr").add("flash-stuck 5 0x42"));
  EXPECT_EQ(flash(5), 0x42);
  EXPECT_EQ(flash(4), 0xff);
}

}  // namespace
