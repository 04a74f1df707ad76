// The field's standard tools (i2c-tools, fbset, mtd-utils, as Debian ships them) run unchanged
// against a simulated box, and the box's device paths never reach the host's devices whatever
// VELA_ROOT holds. Every test runs with VELA_ROOT set to a scratch root, as the box's own
// programs do, while the tools open the bare box paths ("/dev/i2c-0").
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "vela_test.hpp"

namespace {

using vela::test::BoxEnv;
using vela::test::Result;

// The tool's path (tools live in sbin, which a user's PATH may lack), or "".
std::string find_tool(const std::string &name) {
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  std::istringstream in(dirs + ":/usr/sbin:/sbin:/usr/bin:/bin");
  for (std::string dir; std::getline(in, dir, ':');)
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  return {};
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The cells of one row of i2cdetect's table ("60: -- 61 ..."), "" past its end.
std::vector<std::string> detect_row(const std::string &table, const std::string &row) {
  std::istringstream in(table);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(row + ":", 0) != 0) continue;
    std::vector<std::string> cells;
    for (size_t i = row.size() + 2; i + 2 <= line.size(); i += 3) cells.push_back(line.substr(i, 2));
    return cells;
  }
  return {};
}

class StandardTools : public ::testing::Test {
 protected:
  // Skips unless the package of `tool` is installed.
  void need(const std::string &tool, const std::string &package) {
    if (find_tool(tool).empty())
      GTEST_SKIP() << tool << " is missing: install Debian's " << package << " (scripts/install-deps.sh does)";
  }

  void SetUp() override {
    if (const char *emu = std::getenv("VELA_TEST_EMULATOR"); emu && *emu)
      GTEST_SKIP() << "the host's tools cannot take the emulated machine's libhwsim";
    auto r = hwsim({"init"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  Result hwsim(std::vector<std::string> args, const std::map<std::string, std::string> &env = {}) {
    args.insert(args.begin(), {vela::test::bin("hwsim"), "--state", state});
    return vela::test::run(args, "", std::chrono::seconds(60), env);
  }
  // A tool run against the machine; its path found as the tools' users find it.
  Result tool(const std::string &name, std::vector<std::string> args,
              const std::map<std::string, std::string> &env = {}) {
    args.insert(args.begin(), {"--", find_tool(name)});
    return hwsim(args, env);
  }
  std::string file(const std::string &name) { return vela::test::read_file(state + "/" + name); }

  BoxEnv box;
  std::string state = box / "state";
};

TEST_F(StandardTools, I2cToolsReachTheEncoderAtItsSevenBitAddresses) {
  need("i2cget", "i2c-tools");
  // The buses as the kernel's table lists them, and what the encoder's adapter can do.
  auto r = tool("i2cdetect", {"-l"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "i2c-0\ti2c") && contains(r.out, "i2c-1\ti2c")) << r.out;
  r = tool("i2cdetect", {"-F", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char *line : {"I2C                              yes", "SMBus Quick Command              yes",
                           "SMBus Read Word                  yes", "I2C Block Read                   yes",
                           "SMBus Block Read                 no", "SMBus PEC                        no"})
    EXPECT_TRUE(contains(r.out, line)) << line << "\n" << r.out;

  // The chip's banks answer at their 7-bit addresses (8-bit 0xce 0xde 0xee 0xfe, or row 1's
  // 0xc2 0xd2 0xe2 0xf2), nobody else on the bus; an absent chip answers nowhere.
  struct Case {
    const char *row;
    std::vector<std::string> row6, row7;  // the cells of rows 60: and 70: that answer
  };
  for (const Case &c : {Case{"0", {"67", "6f"}, {"77", "7f"}}, Case{"1", {"61", "69"}, {"71", "79"}},
                        Case{"absent", {}, {}}}) {
    ASSERT_EQ(hwsim({"ctl", "pnx8510", "row", c.row}).status, 0);
    r = tool("i2cdetect", {"-y", "-a", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> answering;
    for (const char *row : {"00", "10", "20", "30", "40", "50", "60", "70"})
      for (auto &cell : detect_row(r.out, row))
        if (cell != "--") answering.push_back(cell);
    std::vector<std::string> want = c.row6;
    want.insert(want.end(), c.row7.begin(), c.row7.end());
    EXPECT_EQ(answering, want) << "row " << c.row << "\n" << r.out;
  }
  ASSERT_EQ(hwsim({"ctl", "pnx8510", "row", "0"}).status, 0);

  // Byte and word writes land in the bank files; reads, the register pointer and combined
  // transfers read them back.
  ASSERT_EQ(tool("i2cset", {"-y", "0", "0x67", "0x28", "0x25"}).status, 0);
  ASSERT_EQ(tool("i2cset", {"-y", "0", "0x77", "0x10", "0xbeef", "w"}).status, 0);
  ASSERT_EQ(hwsim({"ctl", "pnx8510", "set", "v1", "0x29", "0x42"}).status, 0);
  std::string v1 = file("pnx8510/v1"), a1 = file("pnx8510/a1");
  ASSERT_EQ(v1.size(), 256u);
  EXPECT_EQ(uint8_t(v1[0x28]), 0x25);
  EXPECT_EQ(uint8_t(a1[0x10]), 0xef);
  EXPECT_EQ(uint8_t(a1[0x11]), 0xbe);
  struct Read {
    std::vector<std::string> args;
    const char *out;
  };
  for (const Read &c : {Read{{"i2cget", "-y", "0", "0x67", "0x28"}, "0x25\n"},
                        Read{{"i2cget", "-y", "0", "0x67"}, "0x42\n"},  // at the pointer, past 0x28
                        Read{{"i2cget", "-y", "0", "0x77", "0x10", "w"}, "0xbeef\n"},
                        Read{{"i2ctransfer", "-y", "0", "w1@0x67", "0x28", "r2"}, "0x25 0x42\n"}}) {
    r = tool(c.args[0], std::vector<std::string>(c.args.begin() + 1, c.args.end()));
    EXPECT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[0];
  }
  std::string log = file("pnx8510/transfers.log");
  EXPECT_TRUE(contains(log, " 0xce v1 w 0x28 0x25 ok i2cset\n")) << log;
  EXPECT_TRUE(contains(log, " 0xee a1 w 0x11 0xbe ok i2cset\n")) << log;
  EXPECT_TRUE(contains(log, " 0xce v1 r 0x29 0x42 ok i2ctransfer\n")) << log;

  // A dump shows the bank, byte by byte and in I2C blocks alike.
  for (const char *mode : {"b", "i"}) {
    r = tool("i2cdump", {"-y", "-r", "0x20-0x2f", "0", "0x67", mode});
    ASSERT_EQ(r.status, 0) << mode << ": " << r.err;
    EXPECT_TRUE(contains(r.out, "20: 00 00 00 00 00 00 00 00 25 42 00 00 00 00 00 00")) << mode << "\n" << r.out;
  }

  // Nobody at 0x50: the read is not acknowledged, and the log says so with the 8-bit address.
  r = tool("i2cget", {"-y", "0", "0x50", "0x00"});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(contains(file("pnx8510/transfers.log"), " 0xa0 -- r 0x00 -- nack i2cget\n"));
}

TEST_F(StandardTools, FbsetShowsTheScreenAndRefusesAnotherMode) {
  need("fbset", "fbset");
  auto r = tool("fbset", {"-i"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char *line : {"mode \"720x576\"", "geometry 720 576 720 576 32", "rgba 8/16,8/8,8/0,8/24",
                           "LineLength  : 2880", "Visual      : TRUECOLOR"})
    EXPECT_TRUE(contains(r.out, line)) << line << "\n" << r.out;

  ASSERT_EQ(hwsim({"ctl", "fb0", "geometry", "640", "480", "16"}).status, 0);
  r = tool("fbset", {});
  EXPECT_TRUE(contains(r.out, "geometry 640 480 640 480 16") && contains(r.out, "rgba 5/11,6/5,5/0,0/0")) << r.out;
  // The screen's mode is fixed: setting it again is accepted, another is refused.
  EXPECT_EQ(tool("fbset", {"-g", "640", "480", "640", "480", "16"}).status, 0);
  r = tool("fbset", {"-depth", "32"});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(contains(r.err, "FBIOPUT_VSCREENINFO: Invalid argument")) << r.err;
  // The box has no second plain framebuffer.
  r = tool("fbset", {"-fb", "/dev/fb1"});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(contains(r.err, "/dev/fb1: No such file or directory")) << r.err;
}

TEST_F(StandardTools, MtdUtilsEraseProgramAndReadTheFlashImage) {
  need("flash_erase", "mtd-utils");
  const std::string image = state + "/mtd2/flash.img";
  vela::test::write_file(image, std::string(65536, '\0'));  // every bit programmed

  auto r = tool("mtd_debug", {"info", "/dev/mtd2"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char *line : {"mtd.type = MTD_NORFLASH", "mtd.size = 65536 (64K)", "mtd.erasesize = 8192 (8K)",
                           "mtd.writesize = 1", "regions = 0"})
    EXPECT_TRUE(contains(r.out, line)) << line << "\n" << r.out;
  // The partitions as the box's kernel lists them (no sysfs: the tools read /proc/mtd).
  r = tool("mtdinfo", {"-a"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "Present MTD devices:            mtd2, mtd3")) << r.out;
  EXPECT_TRUE(contains(r.out, "Sysfs interface supported:      no")) << r.out;

  // flash_erase erases blocks 2 and 3 (0x4000 to 0x7fff) to 0xff, nothing else.
  r = tool("flash_erase", {"-q", "/dev/mtd2", "0x4000", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string flash = vela::test::read_file(image);
  ASSERT_EQ(flash.size(), 65536u);
  for (size_t i = 0; i < flash.size(); i += 0x1000)
    EXPECT_EQ(uint8_t(flash[i]), i >= 0x4000 && i < 0x8000 ? 0xff : 0x00) << "at " << i;
  EXPECT_TRUE(contains(file("mtd2/ops.log"), " erase 3 flash_erase\n"));

  // mtd_debug programs, reads back and erases; a second write without an erase can only clear
  // bits, as NOR flash does.
  vela::test::write_file(box / "first", "\x0f\x0f\xff\xff");
  vela::test::write_file(box / "second", "\xf0\xff\x0f\xff");
  ASSERT_EQ(tool("mtd_debug", {"write", "/dev/mtd2", "0x4000", "4", box / "first"}).status, 0);
  ASSERT_EQ(tool("mtd_debug", {"write", "/dev/mtd2", "0x4000", "4", box / "second"}).status, 0);
  r = tool("mtd_debug", {"read", "/dev/mtd2", "0x4000", "4", box / "back"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(vela::test::read_file(box / "back"), std::string("\x00\x0f\x0f\xff", 4));
  ASSERT_EQ(tool("mtd_debug", {"erase", "/dev/mtd2", "0x4000", "0x2000"}).status, 0);
  flash = vela::test::read_file(image);
  EXPECT_EQ(flash.substr(0x4000, 0x2000), std::string(0x2000, '\xff'));
  EXPECT_EQ(uint8_t(flash[0x2000]), 0x00);

  // What a NOR partition does not have is refused as the kernel refuses it.
  r = tool("flash_unlock", {"/dev/mtd2"});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(contains(r.err, "Operation not supported")) << r.err;
}

// The box's device paths, bare or under VELA_ROOT, are the simulation's: a device the machine has
// is served, one it lacks is refused (with a line when the host has a file there), and the
// host's own "/dev" is never reached. A private mount namespace gives the host a "/dev" with an
// I2C bus and a flash partition of its own.
TEST_F(StandardTools, BoxPathsNeverReachTheHostsDevices) {
  need("i2cset", "i2c-tools");
  const std::string unshare = find_tool("unshare");
  if (unshare.empty() || vela::test::run({unshare, "--mount", "--map-root-user", "true"}).status != 0)
    GTEST_SKIP() << "no mount namespaces here: the host's /dev cannot be stood in for";
  for (const std::string &root : {std::string("/"), box.root()}) {
    SCOPED_TRACE("VELA_ROOT=" + root);
    const std::string script =
        "mount -t tmpfs host-dev /dev && echo host-bus > /dev/i2c-0 && echo host-flash > /dev/mtd0 && "
        "hwsim=$1; state=$2; i2cset=$3; shift 3; "
        "\"$hwsim\" --state \"$state\" -- \"$i2cset\" -y 0 0x67 0x30 0x77 || exit 10; "
        "\"$hwsim\" --state \"$state\" -- cat /dev/mtd0 && exit 11; "
        "cat /dev/i2c-0 /dev/mtd0";
    auto r = vela::test::run({unshare, "--mount", "--map-root-user", "--", "/bin/sh", "-c", script, "sh",
                              vela::test::bin("hwsim"), state, find_tool("i2cset")},
                             "", std::chrono::seconds(60), {{"VELA_ROOT", root}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "host-bus\nhost-flash\n");  // the host's files untouched
    EXPECT_TRUE(contains(r.err, "hwsim: /dev/mtd0: not a device of the simulated box")) << r.err;
    EXPECT_TRUE(contains(r.err, "cat: /dev/mtd0: No such file or directory")) << r.err;
    EXPECT_EQ(uint8_t(file("pnx8510/v1")[0x30]), 0x77);
    ASSERT_EQ(hwsim({"ctl", "pnx8510", "set", "v1", "0x30", "0"}).status, 0);
  }
  // A file at a box path under the root that the machine lacks is refused too.
  std::filesystem::create_directories(box / "dev");
  vela::test::write_file(box / "dev/mtd0", "under the root");
  auto r = tool("mtd_debug", {"info", box / "dev/mtd0"});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(contains(r.err, "hwsim: " + box / "dev/mtd0" + ": not a device of the simulated box")) << r.err;
}

}  // namespace
