// The simulation core: path matching under VELA_ROOT, real descriptors, the GPIO register model
// and its line log, faults, the lock across processes, and the launcher.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

#include <cstdlib>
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
  // The box path outside the root, and other files, are the real ones.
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
  if (vela::test::run({"unshare", "--user", "true"}).status != 0) {
    GTEST_SKIP() << "no user namespaces here: the unwritable folder is not checked";
  }
  ::chmod(box.root().c_str(), 0755);
  ::chmod(state.c_str(), 0555);
  auto r = vela::test::run({"unshare", "--user", "--", vela::test::bin("hwsim"), "--state", state, "show"});
  ::chmod(state.c_str(), 0700);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot write in the state folder " + state), std::string::npos) << r.err;
}

}  // namespace
