// The encoder library: without a chip (what it refuses before touching the bus, how it reports a
// bus it cannot use), then against the simulated chip, transfer by transfer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "hwsim/hwsim.hpp"
#include "pnx8510.h"
#include "transfer_log.hpp"
#include "vela_test.hpp"

namespace {

using vela::test::BoxEnv;

// Each lambda calls one public function with arguments that would be accepted once initialised, so
// a -2 can only come from the initialisation check. This relies on no earlier test in the process
// leaving the library initialised.
TEST(Pnx8510NoChip, EveryFunctionRefusesUntilInitialised) {
  const std::function<int()> calls[] = {
      [] { return pnx8510_setup_video_path(0, PNX8510_OUTPUT_COMPOSITE, 0, PNX8510_TV_PAL, 0, 0); },
      [] { return pnx8510_set_wss_mode(0, 1); },
      [] { return pnx8510_enable_cc(0, 1); },
      [] { return pnx8510_vbi_cc_data(0, 0x94, 0x25, 0, 0); },
      [] { return pnx8510_disable_video_channel(0, 1); },
      [] { return pnx8510_blank_video_channel(0, 1); },
      [] { return pnx8510_gpio_outp(1, 1); },
      [] { return pnx8510_write_raw(0, 0x10, 1); },
      [] { return pnx8510_read_raw(3, 0x10); },
  };
  for (size_t i = 0; i < std::size(calls); ++i) EXPECT_EQ(calls[i](), -2) << "call " << i;
  EXPECT_EQ(pnx8510_deinit(), 0);  // never below 0
  // The extra deinit left the count at 0, so the library is still uninitialised.
  EXPECT_EQ(pnx8510_gpio_outp(1, 1), -2);
}

TEST(Pnx8510NoChip, InitReportsPathDeviceAndProbeFailures) {
  // Device paths resolve under the box root, and the box has no dev/i2c-0 yet, so the default
  // device cannot be opened below.
  BoxEnv box;
  std::filesystem::create_directories(box / "dev");
  vela::test::write_file(box / "dev/notabus", "");  // opens, but answers no I2C request

  testing::internal::CaptureStderr();
  // The length check comes before any open: 24 characters exceed the limit of 20, so the result is
  // -1 with nothing touched.
  EXPECT_EQ(pnx8510_init("/dev/i2c-with-a-long-name"), -1);  // 24 characters
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("longer than 20 characters"), std::string::npos) << err;

  testing::internal::CaptureStderr();
  // A null device means "/dev/i2c-0"; the expected message names it with the box root in front,
  // showing where the path was resolved.
  EXPECT_EQ(pnx8510_init(nullptr), -2);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("error opening " + box.root() + "/dev/i2c-0: No such file"), std::string::npos) << err;

  ::chmod((box / "dev/notabus").c_str(), 0400);
  if (::geteuid() != 0) {  // root opens it anyway
    testing::internal::CaptureStderr();
    EXPECT_EQ(pnx8510_init("/dev/notabus"), -2);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Permission denied"), std::string::npos) << err;
  }
  ::chmod((box / "dev/notabus").c_str(), 0600);

  // Writable again, the plain file opens, but every I2C request on it fails, so both address rows
  // go unanswered and init gives -3.
  testing::internal::CaptureStderr();
  EXPECT_EQ(pnx8510_init("/dev/notabus"), -3);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("pnx8510:"), std::string::npos) << err;
  EXPECT_NE(err.find(": Probe error: Could not find PNX8510 on i2c bus.\n"), std::string::npos) << err;

  // None of the failed inits counted, so every function still refuses.
  EXPECT_EQ(pnx8510_read_raw(0, 0), -2);  // still not initialised
}

TEST(Pnx8510NoChipDeathTest, UnknownRawBankEndsTheProcess) {
  // The threadsafe style runs each death check in a freshly started process, so the exit cannot
  // disturb the rest of the test binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int bank : {-1, 4}) {
    // The anchored pattern requires the whole of standard error to be this one line; -1 and 4 are
    // the nearest values on either side of 0 to 3.
    const std::string message = "^pnx8510:[0-9]+: Internal error, unknown value of 'bank' \\(" + std::to_string(bank) + "\\)\n$";
    EXPECT_EXIT(pnx8510_write_raw(bank, 0, 0), testing::ExitedWithCode(1), message);
    EXPECT_EXIT(pnx8510_read_raw(bank, 0), testing::ExitedWithCode(1), message);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Against the simulated chip: this process's device calls reach the models of libhwsim.

namespace {

using pnxtest::read_transfers;
using pnxtest::texts;
using pnxtest::transfer;
using strings = std::vector<std::string>;

// Each test gets a new box and a simulated machine with the chip on "/dev/i2c-0" at address row 0;
// the environment variable points this process's device calls at the box's state directory.
class Pnx8510Sim : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv(hwsim::kStateEnv, state().c_str(), 1);
    std::string err;
    ASSERT_TRUE(machine.init(false, &err)) << err;
    ASSERT_TRUE(add("/dev/i2c-0", "pnx8510", "0"));
  }
  void TearDown() override {
    // Undoes up to 16 inits, whatever a test left behind; spare calls do nothing, since the count
    // never goes below 0.
    for (int i = 0; i < 16; ++i) pnx8510_deinit();
    ::unsetenv(hwsim::kStateEnv);
  }
  std::string state() const { return box / "state"; }
  bool add(const std::string &box_path, const std::string &name, const std::string &row) {
    std::string err;
    bool ok = machine.add(hwsim::DeviceConfig{box_path, "pnx8510", name, {{"row", row}}}, &err);
    EXPECT_TRUE(ok) << err;
    return ok;
  }
  // Rewrites the model's settings, moving the chip to another address row or, with "absent", off
  // the bus.
  void row(const std::string &r) { vela::test::write_file(state() + "/pnx8510/settings", "row " + r + "\n"); }
  std::vector<transfer> log(const std::string &name = "pnx8510") {
    return read_transfers(state() + "/" + name + "/transfers.log");
  }
  void clear_log() { vela::test::write_file(state() + "/pnx8510/transfers.log", ""); }
  // The bank's 256 registers as stored by the model; writing an entry presets what the library
  // will read.
  hwsim::Image bank(const std::string &name) { return hwsim::Image(state() + "/pnx8510/" + name, 256, 0); }
  void fault(const std::string &line) { ASSERT_TRUE(machine.faults("pnx8510").add(line)); }
  // Initialised on the simulated chip, with an empty log.
  void init() {
    ASSERT_EQ(pnx8510_init(nullptr), 0);
    clear_log();
  }

  BoxEnv box;
  hwsim::Machine machine{box / "state"};
};

strings repeat(const std::string &line, int n) { return strings(static_cast<size_t>(n), line); }
strings operator+(strings a, const strings &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Probing writes 0 to register 0 of each bank. Under row 1, v1's probe at 0xce is tried 50 times
// before the row is given up; no other row-0 bank is tried.
TEST_F(Pnx8510Sim, ProbeTakesTheFirstRowWhoseFourBanksAnswer) {
  const strings row0 = {"v1 w 0x00 0x00", "v2 w 0x00 0x00", "a1 w 0x00 0x00", "a2 w 0x00 0x00"};
  struct probe_case {
    std::string row;
    int result;
    strings addresses;  // of every transfer, in order
  } cases[] = {
      {"0", 0, {"0xce", "0xde", "0xee", "0xfe"}},
      {"1", 0, repeat("0xce", 50) + strings{"0xc2", "0xd2", "0xe2", "0xf2"}},
      {"absent", -3, repeat("0xce", 50) + repeat("0xc2", 50)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("row " + c.row);
    row(c.row);
    clear_log();
    testing::internal::CaptureStderr();
    EXPECT_EQ(pnx8510_init(nullptr), c.result);
    std::string err = testing::internal::GetCapturedStderr();
    auto l = log();
    strings addresses;
    for (const auto &t : l) addresses.push_back(t.addr);
    EXPECT_EQ(addresses, c.addresses);
    if (c.result == 0) {
      // The probe's last four transfers are the row's four writes, bank by bank.
      EXPECT_EQ(texts(l, l.size() - 4), row0);
      EXPECT_EQ(err, "");
      // Every bank reaches the row's address.
      for (int b = 0; b < 4; ++b) EXPECT_EQ(pnx8510_write_raw(b, 0x10, static_cast<unsigned char>(0x50 + b)), 0);
      auto l2 = log();
      ASSERT_GE(l2.size(), 4u);
      for (int b = 0; b < 4; ++b) {
        const auto &t = l2[l2.size() - 4 + static_cast<size_t>(b)];
        EXPECT_EQ(t.addr, c.addresses[c.addresses.size() - 4 + static_cast<size_t>(b)]);
        EXPECT_EQ(t.text(), strings({"v1", "v2", "a1", "a2"})[static_cast<size_t>(b)] + " w 0x10 0x5" + std::to_string(b));
      }
      // Drops the count back to 0, so the next case's init probes again instead of only counting.
      EXPECT_EQ(pnx8510_deinit(), 0);
    } else {
      // A missing chip shows as nacks on all 100 attempts, and the failed probe leaves the library
      // uninitialised.
      for (const auto &t : l) EXPECT_EQ(t.result, "nack");
      EXPECT_NE(err.find("Probe error: Could not find PNX8510 on i2c bus.\n"), std::string::npos) << err;
      EXPECT_EQ(pnx8510_read_raw(0, 0), -2);
    }
  }
}

TEST_F(Pnx8510Sim, InitCountsAndKeepsTheFirstDevice) {
  ASSERT_TRUE(add("/dev/i2c-1", "bus1", "1"));
  // A bus that does not exist fails at open, so the next call can still choose a device.
  EXPECT_EQ(pnx8510_init("/dev/i2c-3"), -2);  // no such bus
  EXPECT_EQ(pnx8510_init("/dev/i2c-1"), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(pnx8510_init("/dev/i2c-1"), -4);  // a path while initialised
  EXPECT_NE(testing::internal::GetCapturedStderr().find("i2c device already set by earlier call to pnx8510_init()"),
            std::string::npos);
  EXPECT_EQ(pnx8510_init(nullptr), 0);  // count 2, still on /dev/i2c-1
  EXPECT_EQ(pnx8510_gpio_outp(3, 1), 0);
  // GPIO 3 is register 0x92 of bank v1; the write went to the first device, and the default bus
  // saw nothing.
  EXPECT_EQ(log("bus1").back().text(), "v1 w 0x92 0x07");
  EXPECT_TRUE(log("pnx8510").empty());

  EXPECT_EQ(pnx8510_deinit(), 0);
  EXPECT_EQ(pnx8510_read_raw(0, 0x92), 0x07);  // count 1: still initialised
  EXPECT_EQ(pnx8510_deinit(), 0);
  EXPECT_EQ(pnx8510_read_raw(0, 0x92), -2);
  EXPECT_EQ(pnx8510_deinit(), 0);  // never below 0
  // Once the count has reached 0, a null path starts over on the default bus with a full probe of
  // four transfers.
  EXPECT_EQ(pnx8510_init(nullptr), 0);  // probes again, now on the default bus
  EXPECT_EQ(log("pnx8510").size(), 4u);
  EXPECT_EQ(pnx8510_deinit(), 0);
  EXPECT_EQ(pnx8510_read_raw(0, 0), -2);  // one deinit undid that init
}

TEST_F(Pnx8510Sim, RetriesATransferFiftyTimes) {
  init();
  // Succeeds on the 50th attempt.
  fault("transfer-fails EREMOTEIO times=49");
  // 49 failures then success: one call, 50 transfers, result 0.
  EXPECT_EQ(pnx8510_write_raw(1, 0x20, 0x5a), 0);
  auto l = log();
  ASSERT_EQ(l.size(), 50u);
  for (size_t i = 0; i < 49; ++i) EXPECT_EQ(l[i].result, "fail");
  EXPECT_EQ(l[49].result, "ok");
  EXPECT_EQ(l[49].text(), "v2 w 0x20 0x5a");
  // Fails on the 51st: 50 attempts, then -1; the next access goes through.
  clear_log();
  fault("transfer-fails times=50");
  testing::internal::CaptureStderr();
  // All 50 attempts fail: -1 and a message. The fault is then used up, and the next read finds the
  // 0x5a written above.
  EXPECT_EQ(pnx8510_read_raw(1, 0x20), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("failed 50 times"), std::string::npos) << err;
  l = log();
  ASSERT_EQ(l.size(), 50u);
  for (const auto &t : l) EXPECT_EQ(t.result, "fail");
  EXPECT_EQ(pnx8510_read_raw(1, 0x20), 0x5a);
}

TEST_F(Pnx8510Sim, DeviceAndSlaveSelectionFailures) {
  init();
  // Open failures give -1 and I2C_SLAVE failures (ioctl request 0x703) give -2; both happen before
  // any transfer, so the log stays empty.
  struct failure_case {
    std::string fault;
    int result;
    std::string message;  // a part of standard error
  } cases[] = {
      {"open-fails EACCES times=1", -1, "error opening " + box.root() + "/dev/i2c-0: Permission denied\n"},
      {"ioctl-fails 0x703 times=1", -2, "I2C_SLAVE addr=0x67 failed\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fault);
    for (int read = 0; read < 2; ++read) {
      // times=1 is used up by each call, so it is queued again for the write and then the read.
      fault(c.fault);
      testing::internal::CaptureStderr();
      EXPECT_EQ(read ? pnx8510_read_raw(0, 1) : pnx8510_write_raw(0, 1, 2), c.result);
      std::string err = testing::internal::GetCapturedStderr();
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
      // Reads and writes name their open failures each in their own form.
      if (c.result == -1) {
        // rfind at position 0 tests the prefix: read messages start "pnx8510_", write messages
        // "pnx8510:".
        EXPECT_EQ(err.rfind(read ? "pnx8510_" : "pnx8510:", 0), 0u) << err;
      }
    }
  }
  EXPECT_TRUE(log().empty());
}

TEST_F(Pnx8510Sim, ImpossibleVideoPathsAreRefusedBeforeAnyTransfer) {
  init();
  const int bad[][4] = {
      // channel, output, hd, tv system
      {0, PNX8510_OUTPUT_COMPOSITE, 1, PNX8510_TV_PAL},
      {2, PNX8510_OUTPUT_COMPOSITE, 0, PNX8510_TV_PAL},
      {-1, PNX8510_OUTPUT_COMPOSITE, 0, PNX8510_TV_PAL},
      {0, PNX8510_OUTPUT_COMPOSITE, 0, 2},
      {0, 3, 0, PNX8510_TV_NTSC},
  };
  // Each row breaks one rule (an HD request, channel 2 or -1, TV system 2, output 3); all are
  // refused before anything is written.
  for (const auto &b : bad) EXPECT_EQ(pnx8510_setup_video_path(b[0], b[1], b[2], b[3], 0, 0), -1);
  EXPECT_TRUE(log().empty());
}

// Mode 0 reads 0x27 and clears bit 7 (0xff to 0x7f, 0x82 to 0x02). Mode 1 writes 0x07 and any
// other mode 0x08 to 0x26, then 0x82 to 0x27 without reading it.
TEST_F(Pnx8510Sim, WideScreenSignalling) {
  init();
  bank("v1")[0x27] = 0xff;
  bank("v2")[0x27] = 0xff;
  struct wss_case {
    int channel, mode, result;
    strings transfers;
  } cases[] = {
      {0, 0, 0, {"v1 r 0x27 0xff", "v1 w 0x27 0x7f"}},
      {0, 1, 0, {"v1 w 0x26 0x07", "v1 w 0x27 0x82"}},
      {0, 2, 0, {"v1 w 0x26 0x08", "v1 w 0x27 0x82"}},
      {1, -7, 0, {"v2 w 0x26 0x08", "v2 w 0x27 0x82"}},
      {1, 0, 0, {"v2 r 0x27 0x82", "v2 w 0x27 0x02"}},
      {2, 1, -1, {}},
      {-1, 1, -1, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("channel " + std::to_string(c.channel) + " mode " + std::to_string(c.mode));
    clear_log();
    EXPECT_EQ(pnx8510_set_wss_mode(c.channel, c.mode), c.result);
    EXPECT_EQ(texts(log()), c.transfers);
  }
}

TEST_F(Pnx8510Sim, ClosedCaptions) {
  init();
  // Field 1 uses registers 0x67 and 0x68, field 2 0x69 and 0x6a; enabling or disabling first
  // resets all four to 0x80.
  const strings filler = {"v2 w 0x67 0x80", "v2 w 0x68 0x80", "v2 w 0x69 0x80", "v2 w 0x6a 0x80"};
  EXPECT_EQ(pnx8510_enable_cc(1, 1), 0);
  // Control register 0x6f gets 0xd1 when on and 0x11 when off.
  EXPECT_EQ(texts(log()), filler + strings{"v2 w 0x6f 0xd1"});
  clear_log();
  EXPECT_EQ(pnx8510_enable_cc(1, 0), 0);
  EXPECT_EQ(texts(log()), filler + strings{"v2 w 0x6f 0x11"});
  EXPECT_EQ(pnx8510_enable_cc(2, 1), -1);

  struct data_case {
    unsigned char f1b1, f1b2, f2b1, f2b2;
    strings transfers;
  } cases[] = {
      {0, 0, 0x94, 0, {"v1 w 0x69 0x94", "v1 w 0x6a 0x80"}},
      {0x94, 0x25, 0, 0, {"v1 w 0x67 0x94", "v1 w 0x68 0x25"}},
      {0, 0x20, 0xc1, 0xc2, {"v1 w 0x67 0x80", "v1 w 0x68 0x20", "v1 w 0x69 0xc1", "v1 w 0x6a 0xc2"}},
      {0, 0, 0, 0, {}},
  };
  for (const auto &c : cases) {
    clear_log();
    EXPECT_EQ(pnx8510_vbi_cc_data(0, c.f1b1, c.f1b2, c.f2b1, c.f2b2), 0);
    EXPECT_EQ(texts(log()), c.transfers);
  }
  clear_log();
  EXPECT_EQ(pnx8510_vbi_cc_data(2, 0x94, 0x25, 0x94, 0x25), -1);
  EXPECT_TRUE(log().empty());

  // A failing write does not stop the others; the result shows the failure.
  fault("transfer-fails times=50");
  testing::internal::CaptureStderr();
  EXPECT_LT(pnx8510_enable_cc(0, 1), 0);
  testing::internal::GetCapturedStderr();
  auto l = log();
  // The first write (0x67) fails all 50 attempts; the four later writes still go out, so 54
  // transfers in all.
  ASSERT_EQ(l.size(), 54u);
  EXPECT_EQ(texts(l, 50), (strings{"v1 w 0x68 0x80", "v1 w 0x69 0x80", "v1 w 0x6a 0x80", "v1 w 0x6f 0xd1"}));
}

TEST_F(Pnx8510Sim, DacDisableAndBlankKeepTheOtherBits) {
  init();
  struct dac_case {
    int (*fn)(int, int);
    int channel, flag;
    unsigned char before;
    strings transfers;
  } cases[] = {
      {pnx8510_disable_video_channel, 0, 1, 0xf0, {"v1 r 0xa5 0xf0", "v1 w 0xa5 0xf1"}},
      {pnx8510_disable_video_channel, 1, 0, 0xff, {"v2 r 0xa5 0xff", "v2 w 0xa5 0xfe"}},
      {pnx8510_blank_video_channel, 0, 1, 0xbf, {"v1 r 0x6e 0xbf", "v1 w 0x6e 0xdf"}},
      {pnx8510_blank_video_channel, 1, 0, 0xff, {"v2 r 0x6e 0xff", "v2 w 0x6e 0x9f"}},
      {pnx8510_blank_video_channel, 0, 0, 0x00, {"v1 r 0x6e 0x00", "v1 w 0x6e 0x00"}},
  };
  for (const auto &c : cases) {
    const unsigned char reg = c.fn == pnx8510_disable_video_channel ? 0xa5 : 0x6e;
    bank(c.channel ? "v2" : "v1")[reg] = c.before;
    clear_log();
    EXPECT_EQ(c.fn(c.channel, c.flag), 0);
    EXPECT_EQ(texts(log()), c.transfers);
  }
  EXPECT_EQ(pnx8510_disable_video_channel(2, 1), -1);
  EXPECT_EQ(pnx8510_blank_video_channel(-1, 1), -1);
  // A failed read leaves the register alone.
  clear_log();
  // The read of 0x6e fails 50 times and no write follows: the log holds only those 50 attempts.
  fault("bank-fails v2 times=50");
  testing::internal::CaptureStderr();
  EXPECT_EQ(pnx8510_blank_video_channel(1, 1), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("i2c_read_byte(1, 0x6e) failed"), std::string::npos) << err;
  EXPECT_EQ(log().size(), 50u);
}

TEST_F(Pnx8510Sim, GpioOutputs) {
  init();
  for (int gpio = 1; gpio <= 5; ++gpio) {
    for (int active : {1, 0, 9}) {
      clear_log();
      EXPECT_EQ(pnx8510_gpio_outp(gpio, active), 0);
      char expect[32];
      // GPIO n is v1 register 0x8f plus n (GPIO 1 is 0x90, GPIO 5 is 0x94); any nonzero flag, 9
      // included, writes 0x07, and 0 writes 0x03.
      std::snprintf(expect, sizeof expect, "v1 w 0x%02x 0x%02x", 0x8f + gpio, active ? 0x07 : 0x03);
      EXPECT_EQ(texts(log()), strings{expect});
    }
  }
  clear_log();
  // GPIO numbers outside 1 to 5 are refused before any transfer.
  for (int gpio : {0, 6, -1}) EXPECT_EQ(pnx8510_gpio_outp(gpio, 1), -1);
  EXPECT_TRUE(log().empty());
  // A bank that always fails: every access reports it.
  fault("bank-fails v1");
  testing::internal::CaptureStderr();
  EXPECT_EQ(pnx8510_gpio_outp(1, 1), -1);
  testing::internal::GetCapturedStderr();
  // The never-ending fault on v1 leaves bank 1 (v2) answering.
  EXPECT_EQ(pnx8510_write_raw(1, 0, 0), 0);  // the other banks still answer
}

}  // namespace
