// The NOR flash model through the MTD calls a program makes: geometry, whole-block erase to
// 0xff, programming that only clears bits, and the model's faults. Power cuts kill the process,
// so they run in a child.
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hwsim/hwsim.hpp"
#include "vela_test.hpp"

namespace {

using vela::test::BoxEnv;
using vela::test::read_file;

class NorFlash : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv(hwsim::kStateEnv, state.c_str(), 1);
    std::string err;
    ASSERT_TRUE(machine.init(true, &err)) << err;
  }
  void TearDown() override { ::unsetenv(hwsim::kStateEnv); }
  int open_mtd(int flags = O_RDWR) { return ::open((box.root() + "/dev/mtd2").c_str(), flags); }
  std::string image() { return read_file(state + "/mtd2/flash.img"); }
  void fault(const std::string &line) { ASSERT_TRUE(machine.faults("mtd2").add(line)); }
  int erase(int fd, uint32_t start, uint32_t length) {
    erase_info_user e{start, length};
    return ::ioctl(fd, MEMERASE, &e);
  }
  ssize_t pwrite_at(int fd, off_t at, const std::string &data) {
    if (::lseek(fd, at, SEEK_SET) != at) return -1;
    return ::write(fd, data.data(), data.size());
  }
  std::string read_at(int fd, off_t at, size_t n) {
    std::string s(n, '\0');
    EXPECT_EQ(::lseek(fd, at, SEEK_SET), at);
    ssize_t got = ::read(fd, s.data(), n);
    s.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return s;
  }

  BoxEnv box;
  std::string state = box / "state";
  hwsim::Machine machine{state};
};

TEST_F(NorFlash, GeometryEraseAndProgramming) {
  int fd = open_mtd();
  ASSERT_GE(fd, 0);
  mtd_info_user info{};
  ASSERT_EQ(::ioctl(fd, MEMGETINFO, &info), 0);
  EXPECT_EQ(info.type, MTD_NORFLASH);
  EXPECT_EQ(info.size, 65536u);
  EXPECT_EQ(info.erasesize, 8192u);
  EXPECT_EQ(image(), std::string(65536, '\xff'));  // a new chip reads erased

  // Programming clears bits only: a second write without an erase leaves the AND.
  EXPECT_EQ(pwrite_at(fd, 100, "\xf0\x0f\xaa"), 3);
  EXPECT_EQ(pwrite_at(fd, 100, "\x3c\x3c\xff"), 3);
  EXPECT_EQ(read_at(fd, 100, 3), "\x30\x0c\xaa");
  EXPECT_EQ(image().substr(100, 3), "\x30\x0c\xaa");

  // Erase works on whole blocks only, and sets the block to 0xff.
  EXPECT_EQ(pwrite_at(fd, 8192, std::string(16, '\0')), 16);
  EXPECT_EQ(erase(fd, 100, 8192), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(erase(fd, 0, 4096), -1);
  EXPECT_EQ(erase(fd, 65536 - 8192, 16384), -1);
  ASSERT_EQ(erase(fd, 0, 8192), 0);
  std::string img = image();
  EXPECT_EQ(img.substr(0, 8192), std::string(8192, '\xff'));
  EXPECT_EQ(img.substr(8192, 16), std::string(16, '\0'));  // the next block is untouched

  // The partition ends where it ends.
  EXPECT_EQ(read_at(fd, 65530, 100).size(), 6u);
  EXPECT_EQ(pwrite_at(fd, 65536, "x"), -1);
  EXPECT_EQ(errno, ENOSPC);
  ::close(fd);

  // A read-only open can neither erase nor program.
  fd = open_mtd(O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(erase(fd, 0, 8192), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(::write(fd, "x", 1), -1);
  ::close(fd);
}

// The other MTD requests, answered as the kernel answers them for a NOR partition: tools decide
// on these errors (libmtd takes EOPNOTSUPP from MEMGETBADBLOCK as "no bad blocks").
TEST_F(NorFlash, OtherRequestsAsTheKernelAnswersThemForNor) {
  int fd = open_mtd();
  ASSERT_GE(fd, 0);
  int count = -1;
  EXPECT_EQ(::ioctl(fd, MEMGETREGIONCOUNT, &count), 0);
  EXPECT_EQ(count, 0);
  int64_t offset = 0;
  region_info_user region{};
  erase_info_user range{0, 8192};
  erase_info_user64 range64{8192, 8192}, unaligned64{100, 8192};
  mtd_ecc_stats stats{};
  int otp_user = MTD_OTP_USER, otp_off = MTD_OTP_OFF;
  otp_info otp{};
  struct Case {
    const char *what;
    unsigned long request;
    void *arg;
    int err;  // 0: succeeds
  };
  for (const Case &c : {Case{"MEMGETREGIONINFO", MEMGETREGIONINFO, &region, EINVAL},
                        Case{"MEMGETBADBLOCK", MEMGETBADBLOCK, &offset, EOPNOTSUPP},
                        Case{"MEMSETBADBLOCK", MEMSETBADBLOCK, &offset, EOPNOTSUPP},
                        Case{"MEMLOCK", MEMLOCK, &range, EOPNOTSUPP},
                        Case{"MEMUNLOCK", MEMUNLOCK, &range, EOPNOTSUPP},
                        Case{"MEMGETBADBLOCK null", MEMGETBADBLOCK, nullptr, EFAULT},
                        Case{"MEMERASE64", MEMERASE64, &range64, 0},
                        Case{"MEMERASE64 unaligned", MEMERASE64, &unaligned64, EINVAL},
                        Case{"ECCGETSTATS", ECCGETSTATS, &stats, 0},
                        Case{"OTPSELECT user", OTPSELECT, &otp_user, EOPNOTSUPP},
                        Case{"OTPSELECT off", OTPSELECT, &otp_off, 0},
                        Case{"OTPGETREGIONINFO", OTPGETREGIONINFO, &otp, EINVAL},
                        Case{"unknown", _IO('M', 99), nullptr, ENOTTY}}) {
    errno = 0;
    EXPECT_EQ(::ioctl(fd, c.request, c.arg), c.err ? -1 : 0) << c.what;
    if (c.err) {
      EXPECT_EQ(errno, c.err) << c.what;
    }
  }
  EXPECT_EQ(::ioctl(fd, MTDFILEMODE, MTD_FILE_MODE_RAW), -1);  // no out-of-band area
  EXPECT_EQ(errno, EOPNOTSUPP);
  // The descriptor is as long as the partition; stat shows the box's device node.
  EXPECT_EQ(::lseek(fd, 0, SEEK_END), 65536);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_rdev, makedev(90, 4));
  ::close(fd);
  // Only the second block was erased (by MEMERASE64), and a read-only open refuses it.
  const std::string log = read_file(state + "/mtd2/ops.log");
  EXPECT_NE(log.find(" erase 1 "), std::string::npos) << log;
  EXPECT_EQ(log.find(" erase "), log.rfind(" erase ")) << log;
  fd = open_mtd(O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::ioctl(fd, MEMERASE64, &range64), -1);
  EXPECT_EQ(errno, EPERM);
  ::close(fd);
}

TEST_F(NorFlash, FailuresWornCellsAndFlippedBits) {
  int fd = open_mtd();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite_at(fd, 0, std::string(65536, '\0')), 65536);

  // A failing erase leaves its block as it was; the blocks before it are erased.
  fault("erase-fails 2 times=1");
  EXPECT_EQ(erase(fd, 0, 65536), -1);
  EXPECT_EQ(errno, EIO);
  std::string img = image();
  EXPECT_EQ(img.substr(0, 16384), std::string(16384, '\xff'));
  EXPECT_EQ(img.substr(16384, 8192), std::string(8192, '\0'));
  ASSERT_EQ(erase(fd, 0, 65536), 0);  // once only

  // A failing write programs part of its bytes.
  fault("program-fails 10 ENOSPC times=1");
  EXPECT_EQ(pwrite_at(fd, 0, std::string(100, '\0')), -1);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(image().substr(0, 11), std::string(10, '\0') + '\xff');

  // Worn cells keep bits set although the write reports success.
  fault("stuck-bits 200 0x81");
  EXPECT_EQ(pwrite_at(fd, 190, std::string(20, '\0')), 20);
  EXPECT_EQ(static_cast<unsigned char>(image()[200]), 0x81);
  EXPECT_EQ(static_cast<unsigned char>(image()[199]), 0);

  // A flipped bit on read leaves the stored byte alone.
  fault("bitflip 300 0x10 times=1");
  EXPECT_EQ(static_cast<unsigned char>(read_at(fd, 256, 64)[44]), 0xef);
  EXPECT_EQ(static_cast<unsigned char>(read_at(fd, 256, 64)[44]), 0xff);
  EXPECT_EQ(static_cast<unsigned char>(image()[300]), 0xff);
  ::close(fd);
  EXPECT_NE(read_file(state + "/mtd2/ops.log").find("erase-fails block 2"), std::string::npos);
}

TEST_F(NorFlash, PowerCutsKillTheProgramAndKeepWhatWasDone) {
  auto in_child = [&](auto body) {
    pid_t pid = ::fork();
    if (pid == 0) {
      body();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  };
  fault("power-cut-write 1000 times=1");
  int status = in_child([&] {
    int fd = open_mtd();
    (void)!::write(fd, std::string(4096, '\0').data(), 4096);
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  std::string img = image();
  EXPECT_EQ(img.substr(0, 1000), std::string(1000, '\0'));
  EXPECT_EQ(img.substr(1000, 10), std::string(10, '\xff'));
  EXPECT_TRUE(machine.faults("mtd2").list().empty());  // consumed before the cut

  int fd = open_mtd();
  ASSERT_EQ(pwrite_at(fd, 0, std::string(65536, '\0')), 65536);
  ::close(fd);
  fault("power-cut-erase 1 100 times=1");
  status = in_child([&] {
    int fd = open_mtd();
    for (uint32_t at = 0; at < 65536; at += 8192) erase(fd, at, 8192);
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  img = image();
  EXPECT_EQ(img.substr(0, 8192), std::string(8192, '\xff'));
  EXPECT_EQ(img.substr(8192, 100), std::string(100, '\xff'));  // block 1 partly erased
  EXPECT_EQ(img.substr(8192 + 100, 8192 - 100), std::string(8192 - 100, '\0'));
  EXPECT_EQ(img.substr(16384, 8192), std::string(8192, '\0'));  // never reached
}

// A partition image of another size (prepared by hand, or of another partition) is never
// erased to fit: the device fails, the file stays, and the message names both sizes.
TEST_F(NorFlash, AnImageOfTheWrongSizeIsRefusedAndKept) {
  std::string prepared(30000, '\0');
  for (size_t i = 0; i < prepared.size(); ++i) prepared[i] = char(i * 7);
  { std::ofstream(state + "/mtd2/flash.img", std::ios::binary) << prepared; }
  int fd = open_mtd(O_RDONLY);
  if (fd >= 0) {
    char buf[16];
    EXPECT_EQ(::read(fd, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EIO);
    ::close(fd);
  }
  EXPECT_EQ(image(), prepared);
  auto r = vela::test::run({vela::test::bin("hwsim"), "--state", state, "show", "mtd2"});
  EXPECT_NE(r.err.find(state + "/mtd2/flash.img holds 30000 bytes, expected 65536"), std::string::npos)
      << r.err;
  EXPECT_EQ(image(), prepared);
}

}  // namespace
