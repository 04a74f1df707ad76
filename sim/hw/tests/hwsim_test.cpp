// The simulation core: path matching under VELA_ROOT, real descriptors, the GPIO register model
// and its line log, faults, the lock across processes, and the launcher.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <dirent.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/select.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "hwsim/hwsim.hpp"
#include "vela_test.hpp"

namespace {

using vela::test::BoxEnv;
using vela::test::TempDir;

// A scratch box with a machine of the standard devices, named by HWSIM_STATE while it lives.
class Sim : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv(hwsim::kStateEnv, state_dir().c_str(), 1);
    std::string err;
    ASSERT_TRUE(machine.init(true, &err)) << err;
  }
  void TearDown() override { ::unsetenv(hwsim::kStateEnv); }
  std::string state_dir() const { return box / "state"; }
  std::string dev(const std::string &p) const { return box.root() + p; }

  uint32_t reg(int bank, unsigned off) {
    int fd = ::open(dev("/dev/mem").c_str(), O_RDWR | O_SYNC);
    EXPECT_GE(fd, 0);
    void *p = ::mmap(nullptr, 2048, PROT_READ, MAP_SHARED, fd, bank == 1 ? 0x11900000 : 0x11700000);
    EXPECT_NE(p, MAP_FAILED);
    uint32_t v = *reinterpret_cast<volatile uint32_t *>(static_cast<char *>(p) + off);
    ::munmap(p, 2048);
    ::close(fd);
    return v;
  }
  void poke(int bank, unsigned off, uint32_t v, int prot = PROT_READ | PROT_WRITE,
            int flags = MAP_SHARED) {
    int fd = ::open(dev("/dev/mem").c_str(), O_RDWR | O_SYNC);
    ASSERT_GE(fd, 0);
    void *p = ::mmap(nullptr, 2048, prot, flags, fd, bank == 1 ? 0x11900000 : 0x11700000);
    ASSERT_NE(p, MAP_FAILED);
    *reinterpret_cast<volatile uint32_t *>(static_cast<char *>(p) + off) = v;
    ASSERT_EQ(::munmap(p, 2048), 0);
    ::close(fd);
  }
  std::string log() { return vela::test::read_file(state_dir() + "/gpio/lines.log"); }

  BoxEnv box;
  hwsim::Machine machine{box / "state"};
};

TEST_F(Sim, ServesBoxPathsUnderTheRootWithRealDescriptorsAndPassesTheRest) {
  for (const char *p : {"/dev/mem", "/dev/../dev/./mem", "//dev//mem"}) {
    int fd = ::open(dev(p).c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << p;
    // A real descriptor: select sees it, close closes it.
    fd_set w;
    FD_ZERO(&w);
    FD_SET(fd, &w);
    struct timeval tv {0, 0};
    EXPECT_EQ(::select(fd + 1, nullptr, &w, nullptr, &tv), 1);
    EXPECT_EQ(::close(fd), 0);
    EXPECT_EQ(::close(fd), -1);
  }
  // Relative to the working directory, and through openat.
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  ASSERT_EQ(::chdir(box.root().c_str()), 0);
  int fd = ::open("dev/mem", O_RDWR);
  EXPECT_GE(fd, 0);
  ::close(fd);
  fd = ::openat(AT_FDCWD, "./dev/mem", O_RDWR);
  EXPECT_GE(fd, 0);
  ::close(fd);
  ASSERT_EQ(::chdir(cwd), 0);
  // The box path as the box names it is the machine's too (tools open it so).
  fd = ::open("/dev/mem", O_RDWR);
  EXPECT_GE(fd, 0);
  ::close(fd);
  // Other files are the real ones.
  EXPECT_EQ(::open(dev("/dev/mem2").c_str(), O_RDWR), -1);
  EXPECT_EQ(errno, ENOENT);
  vela::test::write_file(box / "plain", "abc");
  fd = ::open((box / "plain").c_str(), O_RDONLY);
  char buf[8] = {};
  EXPECT_EQ(::read(fd, buf, sizeof buf), 3);
  ::close(fd);
  // Without a machine nothing is simulated.
  ::unsetenv(hwsim::kStateEnv);
  EXPECT_EQ(::open(dev("/dev/mem").c_str(), O_RDWR), -1);
}

// stdio, stat and access see what open sees: devices (the box kernel's nodes), the kernel
// tables made from the machine, and nothing of the box's hardware that the machine lacks.
TEST_F(Sim, StdioStatAndAccessSeeTheBoxsPaths) {
  struct stat st {};
  ASSERT_EQ(::stat("/dev/i2c-1", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_rdev, makedev(89, 1));
  ASSERT_EQ(::lstat(dev("/dev/fb0").c_str(), &st), 0);
  EXPECT_EQ(st.st_rdev, makedev(29, 0));
  EXPECT_EQ(::access(dev("/dev/mtd3").c_str(), R_OK | W_OK), 0);
  for (const char *absent : {"/dev/mtd0", "/dev/i2c-7", "/dev/fb1", "/sys/class/mtd", "/sys/class/i2c-dev/i2c-0/name"}) {
    errno = 0;
    EXPECT_EQ(::stat(absent, &st), -1) << absent;
    EXPECT_EQ(errno, ENOENT) << absent;
    EXPECT_EQ(::access(absent, F_OK), -1) << absent;
    EXPECT_EQ(::open(absent, O_RDONLY), -1) << absent;
  }
  EXPECT_EQ(::opendir("/sys/class/mtd"), nullptr);
  // A file merely named like a device is the host's.
  ::mkdir(dev("/dev").c_str(), 0700);
  vela::test::write_file(dev("/dev/fb0.png"), "png");
  EXPECT_EQ(::stat(dev("/dev/fb0.png").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // The kernel's tables, read through stdio as tools read them; read-only.
  auto slurp = [](FILE *f) {
    std::string text;
    char buf[256];
    for (size_t n; f && (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    if (f) std::fclose(f);
    return text;
  };
  EXPECT_EQ(slurp(std::fopen("/proc/mtd", "r")),
            "dev:    size   erasesize  name\nmtd2: 00010000 00002000 \"mtd2\"\nmtd3: 00010000 00002000 \"mtd3\"\n");
  std::string buses = slurp(std::fopen("/proc/bus/i2c", "re"));
  EXPECT_EQ(buses.rfind("i2c-0\ti2c       \thwsim pnx8510 ", 0), 0u) << buses;
  EXPECT_NE(buses.find("\ni2c-1\ti2c       \thwsim ir "), std::string::npos) << buses;
  EXPECT_EQ(std::fopen("/proc/mtd", "w"), nullptr);
  EXPECT_EQ(errno, EACCES);

  // A device through stdio: reads and writes reach the model.
  FILE *f = std::fopen(dev("/dev/mtd2").c_str(), "r+");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fseek(f, 16, SEEK_SET), 0);
  ASSERT_EQ(std::fwrite("\x12\x34", 1, 2, f), 2u);
  ASSERT_EQ(std::fflush(f), 0);
  EXPECT_EQ(vela::test::read_file(state_dir() + "/mtd2/flash.img").substr(15, 4), "\xff\x12\x34\xff");
  std::fclose(f);
}

// The encoder's bus refuses what the kernel's I2C device interface refuses, and a combined
// transfer keeps what its messages did before one was not acknowledged.
TEST_F(Sim, I2cInterfaceAnswersAsTheKernelDoes) {
  int fd = ::open(dev("/dev/i2c-0").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  auto smbus = [fd](uint8_t rw, uint8_t command, uint32_t size, i2c_smbus_data *data) {
    i2c_smbus_ioctl_data req{rw, command, size, data};
    return ::ioctl(fd, I2C_SMBUS, &req);
  };
  i2c_smbus_data data{};
  i2c_smbus_data long_block{};
  long_block.block[0] = I2C_SMBUS_BLOCK_MAX + 1;
  std::vector<i2c_msg> many(I2C_RDWR_IOCTL_MAX_MSGS + 1, i2c_msg{0x67, 0, 0, nullptr});
  uint8_t buf[2] = {0x05, 0xaa};
  i2c_msg huge{0x67, 0, 8193, buf}, recv_len{0x67, I2C_M_RD | I2C_M_RECV_LEN, 1, buf};
  i2c_rdwr_ioctl_data too_many{many.data(), static_cast<uint32_t>(many.size())}, too_long{&huge, 1},
      counted{&recv_len, 1};
  struct Case {
    const char *what;
    std::function<int()> call;
    int err;
  };
  for (const Case &c : std::vector<Case>{
           {"slave above 0x7f", [&] { return ::ioctl(fd, I2C_SLAVE, 0x80); }, EINVAL},
           {"ten-bit", [&] { return ::ioctl(fd, I2C_TENBIT, 1); }, EINVAL},
           {"PEC", [&] { return ::ioctl(fd, I2C_PEC, 1); }, EOPNOTSUPP},
           {"unknown size", [&] { return smbus(I2C_SMBUS_READ, 0, 99, &data); }, EINVAL},
           {"unknown direction", [&] { return smbus(2, 0, I2C_SMBUS_BYTE_DATA, &data); }, EINVAL},
           {"no data", [&] { return smbus(I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE_DATA, nullptr); }, EINVAL},
           {"block read", [&] { return smbus(I2C_SMBUS_READ, 0, I2C_SMBUS_BLOCK_DATA, &data); }, EOPNOTSUPP},
           {"block too long", [&] { return smbus(I2C_SMBUS_WRITE, 0, I2C_SMBUS_I2C_BLOCK_DATA, &long_block); }, EINVAL},
           {"43 messages", [&] { return ::ioctl(fd, I2C_RDWR, &too_many); }, EINVAL},
           {"8193 bytes", [&] { return ::ioctl(fd, I2C_RDWR, &too_long); }, EINVAL},
           {"receive length", [&] { return ::ioctl(fd, I2C_RDWR, &counted); }, EOPNOTSUPP},
       }) {
    errno = 0;
    EXPECT_EQ(c.call(), -1) << c.what;
    EXPECT_EQ(errno, c.err) << c.what;
  }
  unsigned long funcs = 0;
  ASSERT_EQ(::ioctl(fd, I2C_FUNCS, &funcs), 0);
  EXPECT_EQ(funcs & (I2C_FUNC_I2C | I2C_FUNC_SMBUS_QUICK | I2C_FUNC_SMBUS_WORD_DATA | I2C_FUNC_SMBUS_I2C_BLOCK |
                     I2C_FUNC_SMBUS_READ_BLOCK_DATA | I2C_FUNC_SMBUS_PEC),
            I2C_FUNC_I2C | I2C_FUNC_SMBUS_QUICK | I2C_FUNC_SMBUS_WORD_DATA | I2C_FUNC_SMBUS_I2C_BLOCK);

  // v1 (0x67) takes its write, then nobody answers at 0x50: the write stays done.
  uint8_t got = 0;
  i2c_msg msgs[] = {{0x67, 0, 2, buf}, {0x50, I2C_M_RD, 1, &got}};
  i2c_rdwr_ioctl_data both{msgs, 2};
  EXPECT_EQ(::ioctl(fd, I2C_RDWR, &both), -1);
  EXPECT_EQ(errno, ENXIO);
  EXPECT_EQ(uint8_t(vela::test::read_file(state_dir() + "/pnx8510/v1")[5]), 0xaa);
  // A process call writes a word at the register and reads the two registers after it; plain
  // read() reads on from the pointer.
  ASSERT_EQ(::ioctl(fd, I2C_SLAVE, 0x67), 0);
  data.word = 0x1234;
  ASSERT_EQ(smbus(I2C_SMBUS_WRITE, 3, I2C_SMBUS_PROC_CALL, &data), 0);
  EXPECT_EQ(data.word, 0x00aa);  // registers 5 (0xaa, the low byte) and 6 (0x00)
  uint8_t next[2] = {0xff, 0xff};
  ASSERT_EQ(::write(fd, "\x03", 1), 1);
  ASSERT_EQ(::read(fd, next, 2), 2);
  EXPECT_EQ(next[0], 0x34);
  EXPECT_EQ(next[1], 0x12);
  ::close(fd);
}

TEST_F(Sim, GpioRegistersHaveTheHardwaresSetClearAndMaskSemantics) {
  EXPECT_EQ(reg(1, 0x110), 0x8000u);  // power-on: the AVR's reset line high
  poke(1, 0x108, 0x30);               // set
  EXPECT_EQ(reg(1, 0x110), 0x8030u);
  poke(1, 0x10c, 0x8010);  // clear
  EXPECT_EQ(reg(1, 0x110), 0x20u);
  EXPECT_EQ(reg(1, 0x108), 0u);  // write-only registers read 0 in a mapping
  poke(2, 0x08, 0x00180018);     // bank 2: change lines 3 and 4 to 1
  poke(2, 0x08, 0x10000000);     // change line 12 to 0 (it was 0)
  EXPECT_EQ(reg(2, 0x0c), 0x18u);
  poke(2, 0x08, 0x10080000 | 0x1000);  // line 12 to 1, line 3 to 0, line 4 untouched
  EXPECT_EQ(reg(2, 0x0c), 0x1010u);
  poke(2, 0x08, 0x0000ffff);  // no line selected: nothing changes
  EXPECT_EQ(reg(2, 0x0c), 0x1010u);
  // A private mapping never reaches the hardware.
  poke(1, 0x108, 0x1, PROT_READ | PROT_WRITE, MAP_PRIVATE);
  EXPECT_EQ(reg(1, 0x110), 0x20u);

  // The timeline: one line per changed line, in order, with the program's name.
  std::istringstream in(log());
  std::vector<std::string> changes;
  std::string t, bank, line, level, who;
  double last = 0;
  while (in >> t >> bank >> line >> level >> who) {
    changes.push_back(bank + " " + line + " " + level);
    EXPECT_GE(std::stod(t), last);
    last = std::stod(t);
  }
  EXPECT_EQ(changes, (std::vector<std::string>{"bank1 4 1", "bank1 5 1", "bank1 4 0", "bank1 15 0",
                                               "bank2 3 1", "bank2 4 1", "bank2 3 0",
                                               "bank2 12 1"}));
}

TEST_F(Sim, MappingsAreCheckedAsTheKernelWould) {
  int ro = ::open(dev("/dev/mem").c_str(), O_RDONLY);
  ASSERT_GE(ro, 0);
  EXPECT_EQ(::mmap(nullptr, 2048, PROT_READ | PROT_WRITE, MAP_SHARED, ro, 0x11900000), MAP_FAILED);
  EXPECT_EQ(errno, EACCES);
  ::close(ro);
  int fd = ::open(dev("/dev/mem").c_str(), O_RDWR);
  EXPECT_EQ(::mmap(nullptr, 2048, PROT_READ, MAP_SHARED, fd, 0x11800000), MAP_FAILED);
  EXPECT_EQ(errno, ENXIO);
  ::close(fd);
}

TEST_F(Sim, FaultsFireAfterTheirCountAndExpire) {
  hwsim::Faults f = machine.faults("gpio");
  ASSERT_TRUE(f.add("open-fails ENOENT after=1 times=2"));
  ASSERT_TRUE(f.add("mmap-fails"));
  std::vector<int> errs;
  for (int i = 0; i < 4; ++i) {
    int fd = ::open(dev("/dev/mem").c_str(), O_RDWR);
    errs.push_back(fd < 0 ? errno : 0);
    if (fd >= 0) {
      EXPECT_EQ(::mmap(nullptr, 2048, PROT_READ, MAP_SHARED, fd, 0x11900000), MAP_FAILED);
      EXPECT_EQ(errno, ENOMEM);
      ::close(fd);
    }
  }
  EXPECT_EQ(errs, (std::vector<int>{0, ENOENT, ENOENT, 0}));
  auto left = f.list();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].text(), "mmap-fails");

  ASSERT_TRUE(f.clear());
  ASSERT_TRUE(f.add("ioctl-fails 0x703 EREMOTEIO"));
  ASSERT_TRUE(f.add("ioctl-fails any ENXIO times=1"));
  int fd = ::open(dev("/dev/mem").c_str(), O_RDWR);
  EXPECT_EQ(::ioctl(fd, 0x704, 0), -1);
  EXPECT_EQ(errno, ENXIO);
  EXPECT_EQ(::ioctl(fd, 0x703, 0), -1);
  EXPECT_EQ(errno, EREMOTEIO);
  EXPECT_EQ(::ioctl(fd, 0x704, 0), -1);
  EXPECT_EQ(errno, ENOTTY);  // the model's own answer: /dev/mem has no requests
  ::close(fd);
}

TEST(HwsimParse, DeviceLinesAndHex) {
  std::string err;
  auto c = hwsim::Machine::parse_line("/dev/mtd2 nor_flash name=mtd2 size=0x20000", &err);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "mtd2");
  EXPECT_EQ(c->param("size"), "0x20000");
  EXPECT_EQ(hwsim::Machine::format_line(*c), "/dev/mtd2 nor_flash name=mtd2 size=0x20000");
  EXPECT_FALSE(hwsim::Machine::parse_line("dev/mem au1550_gpio", &err));
  EXPECT_FALSE(hwsim::Machine::parse_line("/dev/mem au1550_gpio name=../x", &err));
  EXPECT_FALSE(hwsim::Machine::parse_line("/dev/mem au1550_gpio loose", &err));
  EXPECT_EQ(hwsim::parse_hex("86 02:aB0c"), (std::vector<uint8_t>{0x86, 0x02, 0xab, 0x0c}));
  EXPECT_FALSE(hwsim::parse_hex("8 6"));
  EXPECT_FALSE(hwsim::parse_hex("zz"));
}

// The launcher runs unchanged programs against the machine; several at once see one machine.
TEST(HwsimLauncher, RunsProgramsAgainstOneSharedMachine) {
  BoxEnv box;
  std::string state = box / "state";
  auto hwsim = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {vela::test::bin("hwsim"), "--state", state});
    return vela::test::run(args);
  };
  std::string poke = vela::test::bin("hwsim_gpiopoke");
  // The first run makes the standard box.
  auto r = hwsim({"--", poke, "1", "0x10c", "0x8000"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = hwsim({"--", poke, "read", "1", "0x110"});
  EXPECT_EQ(r.out, "0x00000000\n");

  // Four lanes of programs toggling their own line 50 times each, concurrently: nothing is lost.
  // (Each lane runs its three programs one after the other from a thread, not from a shell: a
  // shell of the host could not start them under a cross build's emulator.)
  std::vector<std::thread> lanes;
  std::vector<std::string> failures(4);
  for (int i = 0; i < 4; ++i) {
    lanes.emplace_back([&, i] {
      std::string mask = std::to_string(1 << i);
      for (const auto &args : std::vector<std::vector<std::string>>{
               {"1", "0x108", mask, "50"}, {"1", "0x10c", mask, "1"},
               {"2", "0x08", std::to_string(0x10001 << i), "50"}}) {
        std::vector<std::string> argv{vela::test::bin("hwsim"), "--state", state, "--", poke};
        argv.insert(argv.end(), args.begin(), args.end());
        auto lane = vela::test::run(argv);
        if (lane.status != 0) {
          failures[size_t(i)] = "status " + std::to_string(lane.status) + ": " + lane.err;
          return;
        }
      }
    });
  }
  for (auto &t : lanes) t.join();
  for (auto &f : failures) EXPECT_EQ(f, "");
  r = hwsim({"show", "gpio"});
  EXPECT_NE(r.out.find("bank1.output 0x0\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("bank2.output 0xf\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("maps 406\n"), std::string::npos) << r.out;  // 2 + 4 * 101
  std::string log = vela::test::read_file(state + "/gpio/lines.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1 + 4 * 3);

  // Faults from the command line.
  ASSERT_EQ(hwsim({"fault", "gpio", "open-fails", "EACCES", "times=1"}).status, 0);
  r = hwsim({"fault", "gpio"});
  EXPECT_EQ(r.out, "open-fails EACCES times=1\n");
  r = hwsim({"--", poke, "read", "1", "0x110"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
  EXPECT_EQ(hwsim({"--", poke, "read", "1", "0x110"}).status, 0);
  EXPECT_EQ(hwsim({"show", "nothing"}).status, 1);
  EXPECT_EQ(hwsim({"add", "/dev/x", "no_such_model"}).status, 1);
}

// A fault name that neither the core nor the device's model acts on would do nothing: refused.
TEST(HwsimLauncher, RefusesFaultsNoModelActsOn) {
  BoxEnv box;
  std::string state = box / "state";
  auto hwsim = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {vela::test::bin("hwsim"), "--state", state});
    return vela::test::run(args);
  };
  ASSERT_EQ(hwsim({"init"}).status, 0);
  struct Case {
    const char *device, *fault;
    bool taken;
  } cases[] = {{"pnx8510", "bogusfault", false},   {"pnx8510", "transfer-fails", true},
               {"mtd2", "power-cut-write", true},  {"mtd2", "transfer-fails", false},
               {"gpio", "open-fails", true},       {"gpio", "Open-fails", false}};
  for (const Case &c : cases) {
    auto r = hwsim({"fault", c.device, c.fault, "times=1"});
    EXPECT_EQ(r.status, c.taken ? 0 : 1) << c.device << " " << c.fault << ": " << r.err;
    if (!c.taken) {
      EXPECT_NE(r.err.find(std::string("unknown fault '") + c.fault + "'"), std::string::npos) << r.err;
    }
    EXPECT_EQ(hwsim({"fault", c.device}).out, c.taken ? std::string(c.fault) + " times=1\n" : "")
        << c.device;
    hwsim({"fault", c.device, "clear"});
  }
}

// Feeding the IR receiver from a source that has not ended (a FIFO, a device) keeps no other
// program of the machine waiting; a source that never ends is refused.
TEST(HwsimLauncher, AFeedReadsItsSourceWithoutHoldingTheMachine) {
  if (const char *emu = std::getenv("VELA_TEST_EMULATOR"); emu && *emu)
    GTEST_SKIP() << "the launcher runs emulated there and the FIFO's timing is the emulator's";
  BoxEnv box;
  std::string state = box / "state";
  auto hwsim = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {vela::test::bin("hwsim"), "--state", state});
    return vela::test::run(args);
  };
  ASSERT_EQ(hwsim({"init"}).status, 0);
  std::string fifo = box / "samples";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  vela::test::Process feeder({vela::test::bin("hwsim"), "--state", state, "ctl", "ir", "feed", "rawfile:" + fifo});
  int w = ::open(fifo.c_str(), O_WRONLY);  // returns once the feeder reads the source
  ASSERT_GE(w, 0);
  ASSERT_EQ(::write(w, "\x01\x02", 2), 2);
  // The feeder is still reading: the machine's lock is free for others.
  int lock = ::open((state + "/lock").c_str(), O_RDWR);
  ASSERT_GE(lock, 0);
  EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
  ::flock(lock, LOCK_UN);
  ::close(lock);
  ::close(w);
  EXPECT_EQ(feeder.wait(), 0) << feeder.err();
  EXPECT_EQ(hwsim({"ctl", "ir", "pending"}).out, "2\n");  // bytes not yet read

  auto r = hwsim({"ctl", "ir", "feed", "rawfile:/dev/zero"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("/dev/zero holds more than"), std::string::npos) << r.err;
  EXPECT_EQ(hwsim({"ctl", "ir", "pending"}).out, "2\n");  // bytes not yet read
}

// The state folders are their owner's whatever the umask; a folder that cannot hold the machine
// is named with the reason.
TEST(HwsimState, FoldersAreTheOwnersAndUnusableOnesAreNamed) {
  BoxEnv box;
  std::string state = box / "state";
  const mode_t mask = ::umask(0);
  std::string err;
  hwsim::Machine machine(state);
  bool made = machine.init(true, &err);
  ::umask(mask);
  ASSERT_TRUE(made) << err;
  for (const std::string &dir : {state, state + "/mtd2", state + "/gpio"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }

  auto hwsim = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {vela::test::bin("hwsim"), "--state", state});
    return vela::test::run(args);
  };
  ASSERT_EQ(::unlink((state + "/lock").c_str()), 0);
  ASSERT_EQ(::mkdir((state + "/lock").c_str(), 0700), 0);
  for (auto args : std::vector<std::vector<std::string>>{{"show"}, {"fault", "gpio", "open-fails"}, {"init"}}) {
    auto r = hwsim(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_NE(r.err.find(state + "/lock is a folder"), std::string::npos) << args[0] << ": " << r.err;
  }
  ASSERT_EQ(::rmdir((state + "/lock").c_str()), 0);

  // A folder its user cannot write in (a user without rights over it, in a namespace of its own).
  if (const char *emu = std::getenv("VELA_TEST_EMULATOR"); emu && *emu) return;
  if (vela::test::run({"/usr/bin/unshare", "--user", "true"}).status != 0) {
    GTEST_SKIP() << "no user namespaces here: the unwritable folder is not checked";
  }
  ::chmod(box.root().c_str(), 0755);
  ::chmod(state.c_str(), 0555);
  auto r = vela::test::run({"/usr/bin/unshare", "--user", "--", vela::test::bin("hwsim"), "--state", state, "show"});
  ::chmod(state.c_str(), 0700);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot write in the state folder " + state), std::string::npos) << r.err;
}

}  // namespace
