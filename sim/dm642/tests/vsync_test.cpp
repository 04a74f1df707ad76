// vsync loaded over dspbus against the simulated DM642: handler registration by open and close,
// sleepers woken by a sync, the statistics and their proc text.
#include <atomic>
#include <climits>
#include <chrono>
#include <thread>

#include "dspbus.h"
#include "kernel_fixture.hpp"
#include "vsync.h"

namespace {

using vela::test::kernel_log;
using vela::test::kernel_symbol;
using vela::test::log_count;
namespace sim = dm642sim;

class Vsync : public vela::test::KernelTest {
 protected:
  void load(const std::string &params = "") {
    board();
    ASSERT_EQ(insmod("dspbus"), 0) << kernel_log();
    ASSERT_EQ(insmod("vsync", params), 0) << kernel_log();
  }
  std::string proc(long offset = 0) {
    char buf[200];
    long n = khost_proc_read("driver/vsync", buf, sizeof buf, offset);
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
  }
  // Whether channel 0's vsync handler is taken: try to take it.
  bool registered() {
    auto reg = kernel_symbol<int (*)(int, dspbusIsr, void *)>("dspbusRegisterVsyncIsr");
    auto unreg = kernel_symbol<void (*)(int)>("dspbusUnregisterVsyncIsr");
    if (reg(0, [](void *, void *, int) {}, nullptr) != 0) return true;
    unreg(0);
    return false;
  }
  static void wait_sleepers(int n) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (khost_sleepers() < n && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(khost_sleepers(), n);
  }
};

TEST_F(Vsync, TheHandlerIsRegisteredWhileTheDeviceIsOpen) {
  load();
  EXPECT_FALSE(registered());
  khost_file *a = open_dev("/dev/vsync");
  khost_file *b = open_dev("/dev/vsync");
  EXPECT_TRUE(registered());
  khost_close(a);
  EXPECT_TRUE(registered());
  EXPECT_EQ(khost_rmmod("vsync"), -16);
  khost_close(b);
  EXPECT_FALSE(registered());

  // When another holds the handler, open fails and nothing is counted.
  auto reg = kernel_symbol<int (*)(int, dspbusIsr, void *)>("dspbusRegisterVsyncIsr");
  auto unreg = kernel_symbol<void (*)(int)>("dspbusUnregisterVsyncIsr");
  ASSERT_EQ(reg(0, [](void *, void *, int) {}, nullptr), 0);
  int err = 0;
  EXPECT_EQ(khost_open("/dev/vsync", &err), nullptr);
  EXPECT_EQ(err, -16);
  EXPECT_EQ(log_count("<6>vsync: dspbus_register_vsync_isr() failed!\n"), 1) << kernel_log();
  unreg(0);
  EXPECT_EQ(khost_rmmod("vsync"), 0);
  loaded_.pop_back();
}

TEST_F(Vsync, StatisticsAndTheirProcText) {
  load();
  EXPECT_EQ(proc(), "vsync_count:  0\nmax_vsync:    0\nmin_vsync:    -1\n");
  khost_file *f = open_dev("/dev/vsync");
  sim::raise_vsync();
  EXPECT_EQ(proc(), "vsync_count:  1\nmax_vsync:    0\nmin_vsync:    -1\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  sim::raise_vsync();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  sim::raise_vsync();
  khost_close(f);
  // Syncs while nobody has the device open are not seen.
  sim::raise_vsync();
  int count = 0, max = 0, min = 0;
  std::string text = proc();
  ASSERT_EQ(std::sscanf(text.c_str(), "vsync_count:  %d\nmax_vsync:    %d\nmin_vsync:    %d\n", &count,
                        &max, &min), 3) << text;
  EXPECT_EQ(count, 3);
  // Count ticks at 198 MHz: 20 ms is about 4 million ticks, 5 ms about 1 million.
  EXPECT_GE(max, 198000 * 20);
  EXPECT_GE(min, 198000 * 5);
  EXPECT_LT(min, max);
  EXPECT_EQ(proc(5), "");
  char small[10];
  EXPECT_EQ(khost_proc_read("driver/vsync", small, sizeof small, 0), 10);
  // Positions outside the text read nothing (and nothing around the kernel's page). Past INT_MAX
  // where a long is wider than an int (a 64-bit host); LONG_MAX on the 32-bit box.
  constexpr long long kWide = static_cast<long long>(INT_MAX) + 1;
  constexpr long kPastInt = kWide > LONG_MAX ? LONG_MAX : static_cast<long>(kWide);
  struct Case {
    long offset;
    long result;
  } cases[] = {{-1, -22}, {-4096, -22}, {LONG_MIN, -22}, {4096, 0}, {kPastInt, 0}, {LONG_MAX, 0}};
  for (const Case &c : cases) {
    char buf[64];
    EXPECT_EQ(khost_proc_read("driver/vsync", buf, sizeof buf, c.offset), c.result) << c.offset;
  }
}

TEST_F(Vsync, OneSyncWakesEverySleeper) {
  load();
  std::atomic<int> woken{0};
  std::vector<std::thread> sleepers;
  for (int i = 0; i < 3; ++i)
    sleepers.emplace_back([&] {
      int err = 0;
      khost_file *f = khost_open("/dev/vsync", &err);
      if (!f) return;
      if (khost_ioctl(f, VSYNC_IOCWAIT, 0) == 0) woken++;
      khost_close(f);
    });
  wait_sleepers(3);
  EXPECT_EQ(woken.load(), 0);
  sim::raise_vsync();
  for (auto &t : sleepers) t.join();
  EXPECT_EQ(woken.load(), 3);
}

TEST_F(Vsync, AnUnknownIoctlIsRefusedAtOnce) {
  load("vsync_debug=1");
  khost_file *f = open_dev("/dev/vsync");
  EXPECT_EQ(khost_ioctl(f, 0x20005602, 0), -22);
  EXPECT_EQ(khost_sleepers(), 0);
  EXPECT_EQ(log_count("<6>vsync: Unknown ioctl(0x20005602)\n"), 1) << kernel_log();
  khost_close(f);
  EXPECT_EQ(khost_rmmod("vsync"), 0);
  loaded_.pop_back();
  EXPECT_EQ(log_count("<6>vsync: CC driver successfully released\n"), 1);
  EXPECT_EQ(proc(), "error -2");
}

TEST_F(Vsync, ASleeperWakesAtEachPeriodicSync) {
  sim::Settings s;
  s.vsync_hz = 200;
  board(s);
  ASSERT_EQ(insmod("dspbus"), 0);
  ASSERT_EQ(insmod("vsync"), 0);
  khost_file *f = open_dev("/dev/vsync");
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(khost_ioctl(f, VSYNC_IOCWAIT, 0), 0);
  auto took = std::chrono::steady_clock::now() - start;
  khost_close(f);
  EXPECT_GE(took, std::chrono::milliseconds(40));  // ten syncs 5 ms apart
  EXPECT_GE(sim::vsyncs(), 10u);
}

}  // namespace
