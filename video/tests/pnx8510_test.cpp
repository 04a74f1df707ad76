// The encoder library without a chip: what it refuses before touching the bus, and how it
// reports a bus it cannot use.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "pnx8510.h"
#include "vela_test.hpp"

namespace {

using vela::test::BoxEnv;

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
  EXPECT_EQ(pnx8510_gpio_outp(1, 1), -2);
}

TEST(Pnx8510NoChip, InitReportsPathDeviceAndProbeFailures) {
  BoxEnv box;
  std::filesystem::create_directories(box / "dev");
  vela::test::write_file(box / "dev/notabus", "");  // opens, but answers no I2C request

  testing::internal::CaptureStderr();
  EXPECT_EQ(pnx8510_init("/dev/i2c-with-a-long-name"), -1);  // 24 characters
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("longer than 20 characters"), std::string::npos) << err;

  testing::internal::CaptureStderr();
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

  testing::internal::CaptureStderr();
  EXPECT_EQ(pnx8510_init("/dev/notabus"), -3);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("pnx8510:"), std::string::npos) << err;
  EXPECT_NE(err.find(": Probe error: Could not find PNX8510 on i2c bus.\n"), std::string::npos) << err;

  EXPECT_EQ(pnx8510_read_raw(0, 0), -2);  // still not initialised
}

TEST(Pnx8510NoChipDeathTest, UnknownRawBankEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int bank : {-1, 4}) {
    const std::string message = "^pnx8510:[0-9]+: Internal error, unknown value of 'bank' \\(" + std::to_string(bank) + "\\)\n$";
    EXPECT_EXIT(pnx8510_write_raw(bank, 0, 0), testing::ExitedWithCode(1), message);
    EXPECT_EXIT(pnx8510_read_raw(bank, 0), testing::ExitedWithCode(1), message);
  }
}

}  // namespace
