// avrflash as a table of runs against simulated AVRs: what the AVR holds afterwards, what the
// program said, and that the AVR always runs again at the end.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "hwsim/hwsim.hpp"
#include "vela_test.hpp"

namespace {

// A firmware image as the AVR tool chain lays it out: identification text at 87, format at 129,
// version at 130 (minor) and 131 (major); `seed` varies the filler.
std::string firmware(size_t size, int major, int minor, int seed = 1, int format = 2,
                     const char *id = "OX AVR RLE") {
  std::string img(size, '\0');
  for (size_t i = 0; i < size; ++i) img[i] = static_cast<char>((i * 7 + static_cast<size_t>(seed) * 31) & 0xff);
  if (size > 131) {
    std::memcpy(&img[87], id, std::strlen(id) + 1);
    img[129] = static_cast<char>(format);
    img[130] = static_cast<char>(minor);
    img[131] = static_cast<char>(major);
  }
  return img;
}

struct Case {
  const char *name = "";
  uint32_t signature = 0x1E9307;
  std::string flash{};                // the AVR's flash before the run (from byte 0; rest 0xff)
  std::string file{};                 // the image given to avrflash
  std::vector<std::string> faults{};  // faults of the SPI device
  int status = 0;
  std::string expect_out{};   // a text the standard output must hold
  std::string expect_err{};   // a text the standard error must hold
  enum { Untouched, Programmed, Erased } after = Programmed;
  bool fuses = true;  // with Programmed: the fuses were written
  std::vector<std::string> args{};  // instead of the file
  bool fused = false;  // the fuses are programmed before the run (as a finished update leaves them)
};

// A fresh box with an AVR of `signature` whose flash starts with `flash` (rest 0xff).
std::string make_box(const vela::test::BoxEnv &box, uint32_t signature, const std::string &flash, bool fused) {
  std::string state = box / "hw";
  hwsim::Machine m(state);
  EXPECT_TRUE(m.init(true));
  std::ostringstream sig;
  sig << "0x" << std::hex << signature;
  EXPECT_TRUE(m.add(*hwsim::Machine::parse_line("/devices/misc/au1550_spi avr_isp name=avr signature=" + sig.str(), nullptr)));
  std::string before(signature == 0x1E9205 ? 4096 : 8192, '\xff');
  before.replace(0, flash.size(), flash);
  vela::test::write_file(state + "/avr/flash.bin", before);
  if (fused) {
    hwsim::Settings chip(state + "/avr/chip");
    chip.set_number("fuse.low", 0xE0, true);
    chip.set_number("fuse.high", 0xD5, true);
    EXPECT_TRUE(chip.save());
  }
  return state;
}

std::vector<std::string> avrflash(const std::string &state, const std::string &file) {
  return {vela::test::bin("hwsim"), "--state", state, "--", vela::test::bin("avrflash"), file};
}

class Avrflash : public ::testing::TestWithParam<Case> {};

TEST_P(Avrflash, Run) {
  const Case &c = GetParam();
  vela::test::BoxEnv box;
  std::string state = make_box(box, c.signature, c.flash, c.fused);
  hwsim::Machine m(state);
  size_t flash_size = c.signature == 0x1E9205 ? 4096 : 8192;
  std::string before = vela::test::read_file(state + "/avr/flash.bin");
  for (auto &f : c.faults) ASSERT_TRUE(m.faults("avr").add(f));
  std::string file = box / "avr.bin";
  vela::test::write_file(file, c.file);

  std::vector<std::string> argv{vela::test::bin("hwsim"), "--state", state, "--",
                                vela::test::bin("avrflash")};
  if (c.args.empty()) argv.push_back(file);
  for (auto &a : c.args) argv.push_back(a);
  auto r = vela::test::run(argv);
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  EXPECT_NE(r.out.find(c.expect_out), std::string::npos) << r.out;
  EXPECT_NE(r.err.find(c.expect_err), std::string::npos) << r.err;

  std::string after = vela::test::read_file(state + "/avr/flash.bin");
  if (c.after == Case::Untouched) {
    EXPECT_TRUE(after == before) << "flash changed";
  } else if (c.after == Case::Erased) {
    EXPECT_EQ(after, std::string(flash_size, '\xff'));
  } else {
    std::string want(flash_size, '\xff');
    want.replace(0, c.file.size(), c.file);
    if (c.status == 0) {
      EXPECT_TRUE(after == want) << "flash is not the image";
    }
    hwsim::Settings chip(state + "/avr/chip");
    EXPECT_EQ(chip.get_number("fuse.low"), c.fuses ? 0xE0 : 0xE1);
    EXPECT_EQ(chip.get_number("fuse.high"), c.fuses ? 0xD5 : 0xD9);
  }
  // Whatever happened, the AVR runs again: its reset line ends high.
  hwsim::Settings regs(state + "/gpio/registers");
  EXPECT_EQ(regs.get_number("bank1.output") & 0x8000, 0x8000);
}

// Ten full pages and a partial one.
const std::string kV12 = firmware(650, 1, 2);

INSTANTIATE_TEST_SUITE_P(
    Table, Avrflash,
    ::testing::Values(
        Case{.name = "blank_4k_chip", .signature = 0x1E9205, .file = kV12,
             .expect_out = "Info: Flash is not containing ox AVR SW (will be overwritten)\n"
                           "Erasing flash...done\nUpdating flash SW  to v1.2 (650 bytes)...done\n"
                           "Programming fuse high and low byte...done\n"},
        Case{.name = "blank_8k_chip", .signature = 0x1E9307, .file = kV12, .expect_out = "Info:"},
        Case{.name = "blank_8k_chip_a", .signature = 0x1E930A, .file = firmware(1200, 3, 0),
             .expect_out = "to v3.0 (1200 bytes)...done"},
        Case{.name = "unknown_chip", .signature = 0x1E9406, .file = kV12, .status = 1,
             .expect_err = "Init failed!", .after = Case::Untouched},
        Case{.name = "no_permit", .file = kV12, .faults = {"no-permit"}, .status = 1,
             .expect_err = "Init failed!", .after = Case::Untouched},
        Case{.name = "same_version", .flash = kV12, .file = kV12,
             .expect_out = "File and flash SW versions match (v1.2), skipping update.\n",
             .after = Case::Untouched, .fused = true},
        // The same version in a flash that is not the image (or without its fuses): an update
        // that broke off. It is written again.
        Case{.name = "same_version_other_bytes", .flash = firmware(650, 1, 2, 9), .file = kV12,
             .expect_out = "Info: Flash SW v1.2 is incomplete (will be overwritten)\nErasing flash...done\n",
             .fused = true},
        Case{.name = "same_version_no_fuses", .flash = kV12, .file = kV12,
             .expect_out = "Info: Flash SW v1.2 is incomplete (will be overwritten)\n"},
        Case{.name = "other_version", .flash = firmware(2000, 1, 1, 5), .file = kV12,
             .expect_out = "Erasing flash...done\nUpdating flash SW  to v1.2"},
        Case{.name = "no_identification", .flash = std::string(300, 'x'), .file = kV12,
             .expect_out = "Info:"},
        Case{.name = "too_large", .file = firmware(10241, 1, 2), .status = 1,
             .expect_err = "Error: File is too large (10241 > 10K)", .after = Case::Untouched},
        Case{.name = "odd_size", .file = firmware(301, 1, 2), .status = 1,
             .expect_err = "Error: File size 301 is not even!", .after = Case::Untouched},
        Case{.name = "wrong_format", .file = firmware(650, 1, 2, 1, 3), .status = 1,
             .expect_err = "Error: Input file is not an OX AVR SW file", .after = Case::Untouched},
        Case{.name = "wrong_id", .file = firmware(650, 1, 2, 1, 2, "OX AVR RLX"), .status = 1,
             .expect_err = "not an OX AVR SW file", .after = Case::Untouched},
        Case{.name = "short_file", .file = std::string(100, 'a'), .status = 1,
             .expect_err = "not an OX AVR SW file", .after = Case::Untouched},
        // Larger than the chip: refused before the AVR's firmware is erased.
        Case{.name = "larger_than_chip", .flash = firmware(1000, 1, 1), .file = firmware(10240, 1, 2),
             .status = 1, .expect_err = "Error, avr_flash_prg() failed with error code -2",
             .after = Case::Untouched},
        Case{.name = "verify_failure", .file = kV12, .faults = {"flash-stuck 600 0x00"}, .status = 1,
             .expect_err = "Error, avr_flash_prg() failed with error code -3", .fuses = false},
        Case{.name = "flash_unreadable", .flash = firmware(1000, 1, 1), .file = kV12,
             .faults = {"write-fails EIO after=170"}, .status = 1,
             .expect_err = "Error: Could not read from flash memory", .after = Case::Untouched},
        Case{.name = "missing_file", .status = 1, .expect_err = "Can not open file '/nonexistent'",
             .after = Case::Untouched, .args = {"/nonexistent"}},
        Case{.name = "no_arguments", .status = 1,
             .expect_err = "Wrong number of arguments!\nUsage: ", .after = Case::Untouched,
             .args = {"a", "b"}},
        Case{.name = "erase", .flash = firmware(1000, 1, 1), .expect_out = "Erasing flash...done\n",
             .after = Case::Erased, .args = {"-e"}}),
    [](const auto &info) { return std::string(info.param.name); });

// An update that breaks off, at any step, is repaired by the next run: never "versions match"
// over a flash that does not hold the image.
TEST(AvrflashRepair, AnUpdateThatBrokeOffIsWrittenAgain) {
  struct {
    const char *step;
    long long after;  // SPI byte exchanges before the link fails
  } const cases[] = {
      {"programming, after the identification's pages", 2000},
      {"verify", 4000},
      {"fuses", 5670},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.step);
    vela::test::BoxEnv box;
    std::string state = make_box(box, 0x1E9307, firmware(2000, 1, 1, 5), false);
    vela::test::write_file(box / "fw.bin", kV12);
    ASSERT_TRUE(hwsim::Machine(state).faults("avr").add("write-fails EIO after=" + std::to_string(c.after)));
    auto broken = vela::test::run(avrflash(state, box / "fw.bin"));
    EXPECT_EQ(broken.status, 1) << broken.out << broken.err;
    ASSERT_TRUE(hwsim::Machine(state).faults("avr").clear());
    auto again = vela::test::run(avrflash(state, box / "fw.bin"));
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    std::string want(8192, '\xff');
    want.replace(0, kV12.size(), kV12);
    EXPECT_TRUE(vela::test::read_file(state + "/avr/flash.bin") == want) << "flash is not the image";
    hwsim::Settings chip(state + "/avr/chip");
    EXPECT_EQ(chip.get_number("fuse.low"), 0xE0);
    EXPECT_EQ(chip.get_number("fuse.high"), 0xD5);
    // A third run finds the image in place.
    auto third = vela::test::run(avrflash(state, box / "fw.bin"));
    EXPECT_EQ(third.status, 0);
    EXPECT_NE(third.out.find("File and flash SW versions match (v1.2), skipping update."), std::string::npos) << third.out;
  }
}

// Killed in the middle of programming, avrflash lets the AVR run again; the next run repairs.
TEST(AvrflashRepair, ASignalReleasesTheAvrFromReset) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    vela::test::BoxEnv box;
    std::string state = make_box(box, 0x1E9307, "", false);
    std::string image = firmware(3000, 2, 1);
    vela::test::write_file(box / "fw.bin", image);
    vela::test::Process p(avrflash(state, box / "fw.bin"));
    for (int i = 0; i < 400 && p.out().find("Updating flash SW") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_NE(p.out().find("Updating flash SW"), std::string::npos) << p.out() << p.err();
    EXPECT_EQ(p.stop(sig), 128 + sig);
    hwsim::Settings regs(state + "/gpio/registers");
    EXPECT_EQ(regs.get_number("bank1.output") & 0x8000, 0x8000);
    if (sig != SIGTERM) continue;
    auto again = vela::test::run(avrflash(state, box / "fw.bin"));
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    std::string want(8192, '\xff');
    want.replace(0, image.size(), image);
    EXPECT_TRUE(vela::test::read_file(state + "/avr/flash.bin") == want) << "flash is not the image";
  }
}

// The reset line's timeline of a successful run: held for the whole session, one pulse after the
// erase, released at the end.
TEST(AvrflashTimeline, ResetPulses) {
  vela::test::BoxEnv box;
  std::string state = box / "hw";
  ASSERT_TRUE(hwsim::Machine(state).init(true));
  vela::test::write_file(box / "fw.bin", firmware(200, 2, 0));
  auto r = vela::test::run({vela::test::bin("hwsim"), "--state", state, "--",
                            vela::test::bin("avrflash"), box / "fw.bin"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream log(vela::test::read_file(state + "/gpio/lines.log"));
  std::string t, bank, line, level, who, levels;
  std::vector<double> times;
  while (log >> t >> bank >> line >> level >> who) {
    if (bank != "bank1" || line != "15") continue;
    levels += level;
    times.push_back(std::stod(t));
    EXPECT_EQ(who, "avrflash");
  }
  // avr_open: on, pulse; chip erase: pulse; exit: off.
  EXPECT_EQ(levels, "01010" "1");
  ASSERT_EQ(times.size(), 6u);
  EXPECT_GE(times[1] - times[0], 0.019);  // 20 ms in reset before the first pulse
  EXPECT_GE(times[3] - times[2], 0.019);  // 20 ms before the enable
}

}  // namespace
