// libau1550gpio against the simulated Au1550: register semantics and failures.
#include <gtest/gtest.h>

#include <cstdlib>

#include "au1550gpio.h"
#include "hwsim/hwsim.hpp"
#include "vela_test.hpp"

namespace {

class Gpio : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv(hwsim::kStateEnv, (box / "hw").c_str(), 1);
    ASSERT_TRUE(machine.init(true));
  }
  void TearDown() override { ::unsetenv(hwsim::kStateEnv); }
  long long maps() {
    hwsim::Settings regs(box / "hw/gpio/registers");
    return regs.get_number("maps");
  }
  vela::test::BoxEnv box;
  hwsim::Machine machine{box / "hw"};
};

TEST_F(Gpio, EachCallActsOnlyOnItsLines) {
  unsigned v = 0;
  ASSERT_EQ(au1550gpio_rd(&v), 0);
  EXPECT_EQ(v, 0x8000u);
  EXPECT_EQ(au1550gpio_set(0x11), 0);
  EXPECT_EQ(au1550gpio_clr(0x8001), 0);
  ASSERT_EQ(au1550gpio_rd(&v), 0);
  EXPECT_EQ(v, 0x10u);
  EXPECT_EQ(au1550gpio_getconfig(nullptr), 0);
  v = 1;
  EXPECT_EQ(au1550gpio_getconfig(&v), 0);
  EXPECT_EQ(v, 0u);

  // Bank 2: only the named lines change, whatever the others are.
  EXPECT_EQ(au1550gpio2_set(0x1000), 0);
  EXPECT_EQ(au1550gpio2_set(0x18), 0);
  EXPECT_EQ(au1550gpio2_clr(0x10), 0);
  ASSERT_EQ(au1550gpio2_rd(&v), 0);
  EXPECT_EQ(v, 0x1008u);
  EXPECT_EQ(au1550gpio2_set(0xffff), 0);
  EXPECT_EQ(au1550gpio2_clr(0xfff7), 0);
  ASSERT_EQ(au1550gpio2_rd(&v), 0);
  EXPECT_EQ(v, 0x8u);

  // Out of range: refused before the hardware is touched.
  long long before = maps();
  EXPECT_EQ(au1550gpio2_set(0x10000), 1);
  EXPECT_EQ(au1550gpio2_clr(0x10000), 1);
  EXPECT_EQ(maps(), before);
  ASSERT_EQ(au1550gpio2_rd(&v), 0);
  EXPECT_EQ(v, 0x8u);
}

TEST_F(Gpio, FailedOpenOrMapReturnsOne) {
  unsigned v = 7;
  machine.faults("gpio").add("open-fails EACCES times=1");
  EXPECT_EQ(au1550gpio_set(1), 1);
  machine.faults("gpio").add("mmap-fails times=2");
  EXPECT_EQ(au1550gpio_rd(&v), 1);
  EXPECT_EQ(au1550gpio2_set(1), 1);
  EXPECT_EQ(v, 7u);
  ASSERT_EQ(au1550gpio_rd(&v), 0);
  EXPECT_EQ(v, 0x8000u);  // the failed set changed nothing
  ::unsetenv(hwsim::kStateEnv);  // no hardware at all: /dev/mem is missing under the root
  EXPECT_EQ(au1550gpio_clr(1), 1);
}

}  // namespace
