// liboxir against the simulated AVR receiver: the rate exchange and each of its failing steps,
// frames as the AVR sends them (split, after junk, with bad checksums, in bursts), the LEDs.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <sstream>

#include "hwsim/hwsim.hpp"
#include "manual_clock.hpp"
#include "oxir.h"
#include "vela_test.hpp"

namespace {

std::vector<uint8_t> frame(const std::vector<uint8_t> &samples) {
  std::vector<uint8_t> f{0x86, static_cast<uint8_t>(samples.size())};
  f.insert(f.end(), samples.begin(), samples.end());
  uint8_t sum = 0;
  for (uint8_t b : f) sum = static_cast<uint8_t>(sum + b);
  f.push_back(sum);
  return f;
}

std::string hex(const std::vector<uint8_t> &b) {
  return hwsim::to_hex(b);
}

class Oxir : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv(hwsim::kStateEnv, (box / "hw").c_str(), 1);
    ASSERT_TRUE(machine.init(true));
    fd = ir_open((box.root() + "/dev/i2c-1").c_str());
    ASSERT_GE(fd, 0);
  }
  void TearDown() override {
    if (fd >= 0) {
      EXPECT_EQ(ir_close(fd), 0);
    }
    ::unsetenv(hwsim::kStateEnv);
  }
  void feed(std::vector<std::string> items) {
    hwsim::Lock lock(machine);
    items.insert(items.begin(), "feed");
    std::ostringstream out, err;
    ASSERT_EQ(machine.device("ir")->control(items, out, err), 0) << err.str();
  }
  std::string setting(const std::string &key) {
    return hwsim::Settings(box / "hw/ir/settings").get(key);
  }
  std::vector<uint8_t> read_all(int size = 512) {
    std::vector<uint8_t> out(static_cast<size_t>(size));
    int n = ir_read(fd, out.data(), size);
    out.resize(static_cast<size_t>(std::max(n, 0)));
    return out;
  }

  vela::test::BoxEnv box;
  hwsim::Machine machine{box / "hw"};
  int fd = -1;
};

TEST_F(Oxir, RatesAtAndBeyondTheLimits) {
  struct {
    int rate, result;
    const char *period;
  } cases[] = {{0, 19230, "52"},      {3921, 3921, "255"}, {33333, 33333, "30"},
               {19230, 19230, "52"},  {33334, 0, "52"},    {-5, 0, "52"},
               // The period is truncated: down to 3907 Hz it is still 255 µs.
               {3907, 3907, "255"},   {3906, 0, "255"}};
  for (auto &c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(ir_setbaudrate(fd, c.rate), c.result) << c.rate;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(setting("period"), c.period) << c.rate;
    std::string want;
    if (c.result == 0)
      want = "ir_setbaudrate(): requested speed (" + std::to_string(c.rate) +
             ") not possible\nir_setbaudrate(): valid range is 3921-33333\n";
    EXPECT_EQ(err, want);
  }
  EXPECT_EQ(setting("mode"), "slave");
  EXPECT_EQ(setting("own"), "102");
}

TEST_F(Oxir, EachFailingStepOfTheRateExchange) {
  struct {
    const char *fault;
    const char *message;
  } cases[] = {
      {"ioctl-fails 0x731 EIO", "ir_setbaudrate(): error setting master mode: Input/output error\n"},
      {"ioctl-fails 0x703 EBUSY", "ir_setbaudrate(): error setting device address: Device or resource busy\n"},
      {"write-fails EREMOTEIO", "ir_setbaudrate(): error writing data: Remote I/O error\n"},
      {"short-write 2", "ir_setbaudrate(): error writing data\n"},
      {"short-read 1", "ir_setbaudrate(): error reading data\n"},
      {"rate-no-answer", "ir_setbaudrate(): error reading data: No such device or address\n"},
      {"rate-bad-checksum", "ir_setbaudrate(): checksum failed for command\n"},
      {"rate-response 0x84", "ir_setbaudrate(): invalid response (0x84) from AVR\n"},
      {"rate-status 1", "ir_setbaudrate(): error response from AVR\n"},
      {"ioctl-fails 0x730 EINVAL", "ir_setbaudrate(): error setting slave mode: Invalid argument\n"},
  };
  for (auto &c : cases) {
    ASSERT_TRUE(machine.faults("ir").add(std::string(c.fault) + " times=1"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(ir_setbaudrate(fd, 0), 0) << c.fault;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.fault;
    EXPECT_EQ(ir_setbaudrate(fd, 0), 19230) << c.fault;  // the daemon's retry succeeds
  }
  // An AVR held in reset does not acknowledge its address.
  hwsim::Lock lock(machine);
  std::ostringstream out;
  ASSERT_EQ(machine.device("gpio")->control(std::vector<std::string>{"clear", "1", "0x8000"}, out, out), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(ir_setbaudrate(fd, 0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ir_setbaudrate(): error writing data: No such device or address\n");
  ASSERT_EQ(machine.device("gpio")->control(std::vector<std::string>{"set", "1", "0x8000"}, out, out), 0);
}

TEST_F(Oxir, FramesSplitAfterJunkAndAfterBadChecksums) {
  ASSERT_EQ(ir_setbaudrate(fd, 0), 19230);
  EXPECT_TRUE(read_all().empty());  // nothing fed yet
  auto f1 = frame({0x10, 0x91, 0x22});
  // A frame split across two device reads is delivered whole after the second.
  feed({"raw:" + hex({f1.begin(), f1.begin() + 3}), "cut", "raw:" + hex({f1.begin() + 3, f1.end()})});
  EXPECT_TRUE(read_all().empty());
  EXPECT_EQ(read_all(), (std::vector<uint8_t>{0x10, 0x91, 0x22}));
  // Junk before the start byte; a bad checksum, then a good frame; a length no frame can have.
  testing::internal::CaptureStdout();
  feed({"raw:00 13 ff", "badframe:01 02", "frame:03 04", "raw:86 c8", "frame:05"});
  EXPECT_EQ(read_all(), (std::vector<uint8_t>{0x03, 0x04, 0x05}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "crc error!\ncrc error!\n");
  // Complete frames before a partial one are handed out at once; the rest follows.
  auto f2 = frame({0x44, 0x45});
  feed({"frame:40 41", "raw:" + hex({f2.begin(), f2.begin() + 2}), "cut",
        "raw:" + hex({f2.begin() + 2, f2.end()})});
  EXPECT_EQ(read_all(), (std::vector<uint8_t>{0x40, 0x41}));
  EXPECT_EQ(read_all(), (std::vector<uint8_t>{0x44, 0x45}));
  EXPECT_TRUE(read_all().empty());
}

TEST_F(Oxir, ACutFrameDoesNotSwallowTheFramesAfterIt) {
  ASSERT_EQ(ir_setbaudrate(fd, 0), 19230);
  // A frame that announces 25 samples and breaks off after two, then a good frame: shorter than
  // what the cut one still waits for, or long enough to complete it with a wrong checksum.
  std::vector<uint8_t> longer;
  for (int i = 0; i < 40; ++i) longer.push_back(static_cast<uint8_t>(i % 2 ? 0x90 + i : 0x10 + i));
  for (const auto &good : {std::vector<uint8_t>{0x10, 0x91, 0x22}, longer}) {
    SCOPED_TRACE(good.size());
    testing::internal::CaptureStdout();
    feed({"raw:86 19 10 90", "cut", "frame:" + hex(good)});
    std::vector<uint8_t> got;
    for (int i = 0; i < 3; ++i) {
      auto part = read_all();
      got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, good);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "crc error!\n");
    // Nothing of the cut frame stays behind: the next frame comes alone.
    feed({"frame:05"});
    EXPECT_EQ(read_all(), (std::vector<uint8_t>{0x05}));
  }
}

TEST_F(Oxir, BurstsComeFromTheRingWithoutDeviceReads) {
  ASSERT_EQ(ir_setbaudrate(fd, 0), 19230);
  std::vector<uint8_t> samples;
  for (int i = 0; i < 240; ++i) samples.push_back(static_cast<uint8_t>(i & 0x7f) | (i & 1 ? 0x80 : 0));
  feed({"samples:" + hex(samples)});  // two frames, 250 bytes: one device read
  std::vector<uint8_t> got;
  unsigned char b[7];
  int calls = 0;
  for (int n; (n = ir_read(fd, b, sizeof b)) > 0; ++calls) got.insert(got.end(), b, b + n);
  EXPECT_EQ(got, samples);
  EXPECT_EQ(calls, 35);
  // The device was read once for the burst, and once by the last call that found nothing.
  EXPECT_EQ(setting("reads"), "2");
}

TEST_F(Oxir, ALongStreamLosesNothing) {
  ASSERT_EQ(ir_setbaudrate(fd, 0), 19230);
  std::string samples;
  for (int i = 0; i < 5000; ++i) samples += static_cast<char>((i * 13) & 0xff);
  vela::test::write_file(box / "samples.bin", samples);
  testing::internal::CaptureStdout();
  feed({"samplefile:" + box / "samples.bin"});
  std::string got;
  unsigned char b[64];
  for (int i = 0; i < 10000 && got.size() < samples.size(); ++i) {
    int n = ir_read(fd, b, sizeof b);
    if (n > 0) got.append(reinterpret_cast<char *>(b), static_cast<size_t>(n));
  }
  EXPECT_EQ(got, samples);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // no overflow
}

TEST_F(Oxir, LedsOnTheGpioTimeline) {
  // The flash's wait, on the manual clock: how long, and how many line changes came before it.
  vela::test::ManualClock clock;
  const std::string log_path = box / "hw/gpio/lines.log";
  auto changes = [&] {
    std::string text = vela::test::read_file(log_path);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  size_t changes_before_wait = 0;
  clock.on_advance = [&](int64_t) { changes_before_wait = changes(); };
  ir_leds_on();
  ir_leds_flash();
  ir_leds_off();
  std::istringstream log(vela::test::read_file(log_path));
  std::string t, bank, line, level, who;
  std::vector<std::string> seen;
  while (log >> t >> bank >> line >> level >> who) seen.push_back(bank + ":" + line + "=" + level);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "bank2:3=1", "bank2:4=1",                // on
                      "bank2:12=1", "bank2:3=0", "bank2:4=0",  // flash: inverse...
                      "bank2:3=1", "bank2:4=1", "bank2:12=0",  // ...for 25 ms, then on
                      "bank2:3=0", "bank2:4=0"}));             // off
  EXPECT_EQ(clock.monotonic_ms(), 25);
  EXPECT_EQ(changes_before_wait, 5u);  // the inverse is shown for the whole wait
}

TEST(OxirPlain, OpenFailureAndUnsupportedCalls) {
  vela::test::BoxEnv box;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ir_open((box.root() + "/dev/i2c-9").c_str()), -1);
  EXPECT_EQ(ir_getbaudrate(), 0);
  EXPECT_EQ(ir_setmodfreq(), 0);
  EXPECT_EQ(ir_getmodfreq(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "oxir: Error opening IR device: No such file or directory\n"
            "ir_getbaudrate(): not implemented for this hardware\n"
            "ir_setmodfreq(): not implemented for this hardware\n"
            "ir_getmodfreq(): not implemented for this hardware\n");
  EXPECT_EQ(ir_source_set("anything"), 0);
}

}  // namespace

namespace {

// oxirdump, the developer's view of liboxir: --help on standard output with status 0; a command
// line it cannot read gives the reason and the usage on standard error with status 2; one that
// reads well but whose receiver cannot be opened fails with status 1.
TEST(Oxirdump, CommandLines) {
  vela::test::TempDir dir;
  struct {
    std::vector<std::string> args;
    int status;
    const char *err;  // found in standard error
  } const cases[] = {
      {{"--help"}, 0, ""},
      {{}, 2, "oxirdump: needs DEVICE and COUNT"},
      {{"dev"}, 2, "oxirdump: needs DEVICE and COUNT"},
      {{"dev", "10", "more"}, 2, "oxirdump: needs DEVICE and COUNT"},
      {{"dev", "ten"}, 2, "COUNT: not a positive number: ten"},
      {{"dev", "0"}, 2, "COUNT: not a positive number: 0"},
      {{"--count=10", "dev"}, 2, "oxirdump: unknown option --count"},
      {{"--help=yes"}, 2, "oxirdump: option --help takes no value"},
      {{dir / "no-such-device", "10"}, 1, ""},
  };
  for (const auto &c : cases) {
    std::vector<std::string> argv{vela::test::bin("oxirdump")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = vela::test::run(argv);
    std::string line = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, c.status) << line << ": " << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << line << ": " << r.err;
    EXPECT_EQ(r.err.find("usage: oxirdump DEVICE COUNT") != std::string::npos, c.status == 2) << line;
    if (c.status == 0) EXPECT_EQ(r.out.rfind("usage: oxirdump DEVICE COUNT\n", 0), 0u) << r.out;
    else EXPECT_EQ(r.out, "") << line;
  }
}

}  // namespace
