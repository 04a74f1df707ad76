// The kernel host as a process: modules loaded as insmod loads them, devices served to this
// process over its socket, user memory of the caller read and written, mappings of DSP memory,
// and a sleeping request that blocks only its caller.
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "dspbus.h"
#include "khclient.h"
#include "khproto.hpp"
#include "vela/io.hpp"
#include "vela_test.hpp"
#include "vsync.h"

namespace {

using namespace vela::test;

class KernelHost : public ::testing::Test {
 protected:
  void start(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {bin("kernelhost"), "--socket", socket(), "--log", dir_ / "kernel.log"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    host_ = std::make_unique<Process>(argv);
    ASSERT_TRUE(host_->wait_for_file(socket())) << host_->err() << log();
  }
  std::string socket() const { return dir_ / "kernel.sock"; }
  std::string log() const { return exists(dir_ / "kernel.log") ? read_file(dir_ / "kernel.log") : ""; }
  int open(const char *path) { return khclient_open(socket().c_str(), path); }
  TempDir dir_;
  std::unique_ptr<Process> host_;
};

TEST_F(KernelHost, LoadsTheModulesAndServesTheirDevices) {
  start({"--vsync-hz", "100", "--params", "dspfb=system=NTSC fb1=360,288,8,4,4"});
  std::string text = log();
  EXPECT_NE(text.find(" >> DSPBUS: Init completed!"), std::string::npos) << text;
  EXPECT_NE(text.find("dspfb: Define DSP fb0 720x576+0+0@32"), std::string::npos);
  EXPECT_NE(text.find("dspfb: Define DSP fb1 360x288+4+4@8"), std::string::npos);
  EXPECT_NE(text.find("dspfb: Setting DSP system = NTSC"), std::string::npos);

  // The caller's memory is read and written by the kernel, faults are the kernel's.
  int fd = open("/dev/audio1");
  ASSERT_GE(fd, 0) << fd;
  dspbus_version v{};
  unsigned long where = reinterpret_cast<unsigned long>(&v);
  EXPECT_EQ(khclient_ioctl(fd, DSPBUS_IOCGETVERSION, reinterpret_cast<unsigned long>(&where)), 0);
  EXPECT_EQ(v.major, 4ul);
  EXPECT_EQ(v.minor, 2ul);
  EXPECT_EQ(khclient_ioctl(fd, DSPBUS_IOCGETVERSION, 8), -14);
  dspbus_command cmd{{7, 1, 2, 3, 4}};
  where = reinterpret_cast<unsigned long>(&cmd);
  EXPECT_EQ(khclient_ioctl(fd, DSPBUS_IOCFLOWCOMMAND, reinterpret_cast<unsigned long>(&where)), 0);
  close(fd);
  EXPECT_EQ(open("/dev/nothing"), -19);
  EXPECT_EQ(open("/proc/driver/nothing"), -2);

  // A sleeper wakes at each sync; the proc entry counts them.
  fd = open("/dev/vsync");
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(khclient_ioctl(fd, VSYNC_IOCWAIT, 0), 0);
  EXPECT_EQ(khclient_ioctl(fd, 0x20005602, 0), -22);
  int proc = open("/proc/driver/vsync");
  ASSERT_GE(proc, 0);
  char buf[128] = {};
  long n = khclient_read(proc, buf, sizeof buf - 1, 0);
  ASSERT_GT(n, 0);
  int count = 0;
  ASSERT_EQ(std::sscanf(buf, "vsync_count:  %d", &count), 1) << buf;
  EXPECT_GE(count, 5);
  EXPECT_EQ(khclient_read(proc, buf, sizeof buf, n), 0);
  // Positions outside the text give nothing of the host's memory.
  EXPECT_EQ(khclient_read(proc, buf, sizeof buf, -64), -EINVAL);
  EXPECT_EQ(khclient_read(proc, buf, sizeof buf, off_t(1) << 40), 0);
  close(proc);
  close(fd);
}

// Where the host cannot reach its callers' memory (no process_vm_readv under qemu-user) each
// caller copies its own memory for the modules over its connection, bad addresses included.
TEST_F(KernelHost, CallersCopyTheirOwnMemoryWhereTheHostCannot) {
  start({"--vsync-hz", "0", "--copy-by-caller"});
  int fd = open("/dev/audio1");
  ASSERT_GE(fd, 0) << fd;
  dspbus_version v{};
  unsigned long where = reinterpret_cast<unsigned long>(&v);
  EXPECT_EQ(khclient_ioctl(fd, DSPBUS_IOCGETVERSION, reinterpret_cast<unsigned long>(&where)), 0);
  EXPECT_EQ(v.major, 4ul);
  EXPECT_EQ(v.minor, 2ul);
  EXPECT_EQ(khclient_ioctl(fd, DSPBUS_IOCGETVERSION, 8), -14);  // the pointer cannot be read
  where = 8;
  EXPECT_EQ(khclient_ioctl(fd, DSPBUS_IOCGETVERSION, reinterpret_cast<unsigned long>(&where)), -14);
  // The connection goes on after the faults.
  int size = 0;
  EXPECT_EQ(khclient_ioctl(fd, DSPBUS_IOCGETMEMSIZE, reinterpret_cast<unsigned long>(&size)), 0);
  EXPECT_GT(size, 0);
  close(fd);
}

// A client of the host's protocol written by hand: one connection, requests as records.
class RawClient {
 public:
  explicit RawClient(const std::string &socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (connected_ && getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
      prctl(PR_SET_PTRACER, cred.pid);
  }
  ~RawClient() { close(fd_); }
  bool send(khost::proto::Request req) { return connected_ && vela::io::send_full(fd_, &req, sizeof req); }
  // The next record from the host; false at the connection's end.
  bool receive(khost::proto::Reply &rep) {
    auto *p = reinterpret_cast<char *>(&rep);
    for (size_t got = 0; got < sizeof rep;) {
      ssize_t n = recv(fd_, p + got, sizeof rep - got, 0);
      if (n <= 0) return false;
      got += size_t(n);
    }
    return true;
  }
  bool open(const char *path) {
    khost::proto::Request req{};
    req.op = khost::proto::kOpen;
    std::strcpy(req.path, path);
    khost::proto::Reply rep{};
    return send(req) && receive(rep) && rep.result == 0;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The memory a request reaches is that of the process at the other end of the connection,
// whatever process the request names.
TEST_F(KernelHost, RequestsReachOnlyTheCallersOwnMemory) {
  if (const char *emu = std::getenv("VELA_TEST_EMULATOR"); emu && *emu)
    GTEST_SKIP() << "under the emulator every caller copies its own memory (no process_vm_readv)";
  start({"--vsync-hz", "0"});
  Process other({"sleep", "30"});
  RawClient client(socket());
  ASSERT_TRUE(client.open("/dev/audio0"));
  dspbus_version v{};
  unsigned long where = reinterpret_cast<unsigned long>(&v);
  khost::proto::Request req{};
  req.op = khost::proto::kIoctl;
  req.pid = other.pid();
  req.cmd = DSPBUS_IOCGETVERSION;
  req.arg = reinterpret_cast<unsigned long>(&where);
  ASSERT_TRUE(client.send(req));
  khost::proto::Reply rep{};
  ASSERT_TRUE(client.receive(rep));
  EXPECT_EQ(rep.result, 0);
  EXPECT_EQ(v.major, 4ul);  // written here, not in the process named
  EXPECT_EQ(v.minor, 2ul);
}

// A caller that never answers the host's copy requests holds up no other caller, and its own
// request fails once the host stops waiting for it.
TEST_F(KernelHost, ACallerThatNeverAnswersStallsOnlyItself) {
  start({"--vsync-hz", "0", "--copy-by-caller", "--caller-timeout", "1"});
  RawClient silent(socket());
  ASSERT_TRUE(silent.open("/dev/audio1"));
  dspbus_version v{};
  unsigned long where = reinterpret_cast<unsigned long>(&v);
  khost::proto::Request req{};
  req.op = khost::proto::kIoctl;
  req.cmd = DSPBUS_IOCGETVERSION;
  req.arg = reinterpret_cast<unsigned long>(&where);
  ASSERT_TRUE(silent.send(req));
  khost::proto::Reply ask{};
  ASSERT_TRUE(silent.receive(ask));
  EXPECT_EQ(ask.kind, uint32_t(khost::proto::kPeek));

  // Meanwhile another caller is served (its own copies answered by khclient).
  auto other = std::async(std::launch::async, [&] {
    int fd = open("/dev/video0");
    int size = 0;
    long r = fd < 0 ? fd : khclient_ioctl(fd, DSPBUS_IOCGETMEMSIZE, reinterpret_cast<unsigned long>(&size));
    if (fd >= 0) close(fd);
    return r == 0 ? size : -1;
  });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the other caller waits for the silent one";
  EXPECT_GT(other.get(), 0);

  // The silent caller's request fails: the host gives up its connection.
  khost::proto::Reply rest{};
  EXPECT_FALSE(silent.receive(rest));
  EXPECT_TRUE(host_->running());
  EXPECT_GE(open("/dev/video1"), 0);
}

TEST_F(KernelHost, TheSocketIsItsOwnersAndReplacesOnlyAStaleSocket) {
  const mode_t mask = umask(0);
  start({"--vsync-hz", "0"});
  umask(mask);
  struct stat st {};
  ASSERT_EQ(lstat(socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second host leaves the live one's socket alone.
  auto r = run({bin("kernelhost"), "--socket", socket(), "--vsync-hz", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("already listens"), std::string::npos) << r.err;
  int fd = open("/dev/video0");
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  host_.reset();

  // A file that is not a socket is never replaced.
  std::string file = dir_ / "notes";
  { std::ofstream(file) << "keep me\n"; }
  r = run({bin("kernelhost"), "--socket", file, "--vsync-hz", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(file + ": exists and is not a socket"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(file), "keep me\n");

  // A socket nobody listens on (a host that was killed) is taken over.
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string stale_path = dir_ / "stale.sock";
  std::strcpy(addr.sun_path, stale_path.c_str());
  ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  close(stale);
  Process host({bin("kernelhost"), "--socket", stale_path, "--vsync-hz", "0"});
  fd = -1;
  for (int i = 0; i < 200 && fd < 0 && host.running(); ++i) {
    fd = khclient_open(stale_path.c_str(), "/dev/video0");
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(fd, 0) << host.err();
  if (fd >= 0) close(fd);
}

// A client the host cannot start a thread for is refused; the host goes on serving.
TEST_F(KernelHost, AClientWithoutAThreadIsRefusedAndTheHostGoesOn) {
  if (const char *emu = std::getenv("VELA_TEST_EMULATOR"); emu && *emu)
    GTEST_SKIP() << "the emulator's own address space hides the host's";
  start({"--vsync-hz", "0"});
  // Room for no further thread stack: the host's address space limited to what it uses now.
  unsigned long kb = 0;
  std::ifstream status("/proc/" + std::to_string(host_->pid()) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) kb = std::stoul(line.substr(7));
  ASSERT_GT(kb, 0u);
  rlimit tight{rlim_t(kb + 1024) * 1024, RLIM_INFINITY}, open_ended{RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(prlimit(host_->pid(), RLIMIT_AS, &tight, nullptr), 0) << std::strerror(errno);
  EXPECT_LT(open("/dev/video0"), 0);
  EXPECT_TRUE(host_->running());
  ASSERT_EQ(prlimit(host_->pid(), RLIMIT_AS, &open_ended, nullptr), 0);
  int fd = open("/dev/video0");
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  host_.reset();
}

TEST_F(KernelHost, FramebufferPixelsAreSharedDspMemory) {
  start({"--vsync-hz", "0"});
  int a = open("/dev/fb0"), b = open("/dev/fb0");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  size_t len = 720 * 576 * 4;
  int err = 0;
  auto *pa = static_cast<uint32_t *>(khclient_mmap(a, nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, 0, &err));
  ASSERT_NE(pa, MAP_FAILED) << err;
  auto *pb = static_cast<uint32_t *>(khclient_mmap(b, nullptr, 4096, PROT_READ, MAP_SHARED, 4096, &err));
  ASSERT_NE(pb, MAP_FAILED) << err;
  pa[1024 + 5] = 0x00FF00FF;
  EXPECT_EQ(pb[5], 0x00FF00FFu);
  munmap(pa, len);
  munmap(pb, 4096);
  // Beyond the plane's memory there is nothing to map.
  EXPECT_EQ(khclient_mmap(a, nullptr, 8 << 20, PROT_READ, MAP_SHARED, 0, &err), MAP_FAILED);
  EXPECT_EQ(err, EINVAL);
  close(a);
  close(b);
}

TEST_F(KernelHost, ASleepingRequestBlocksOnlyItsCaller) {
  start({"--vsync-hz", "0"});
  int sleeper = open("/dev/vsync");
  ASSERT_GE(sleeper, 0);
  std::atomic<bool> returned{false};
  std::thread t([&] {
    khclient_ioctl(sleeper, VSYNC_IOCWAIT, 0);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned.load());
  // Meanwhile other callers are served.
  int fd = open("/dev/video0");
  ASSERT_GE(fd, 0);
  int size = 0;
  EXPECT_EQ(khclient_ioctl(fd, DSPBUS_IOCGETMEMSIZE, reinterpret_cast<unsigned long>(&size)), 0);
  EXPECT_GT(size, 0);
  int second = open("/dev/vsync");
  EXPECT_GE(second, 0);
  close(second);
  // The sleeper's caller going away ends its sleep in the kernel.
  shutdown(sleeper, SHUT_RDWR);
  t.join();
  close(sleeper);
  close(fd);
  EXPECT_TRUE(host_->running());
}

// Programs of the box, run against the simulated hardware, reach the kernel host's devices with
// plain system calls on their box paths.
TEST_F(KernelHost, ProgramsReachTheDevicesThroughTheHardwareSimulation) {
  BoxEnv box;
  std::string state = box / "hw";
  auto hwsim = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {bin("hwsim"), "--state", state});
    return run(args);
  };
  ASSERT_EQ(hwsim({"init", "--empty"}).status, 0);
  for (const char *dev : {"/dev/vsync", "/dev/fb0", "/proc/driver/vsync"}) {
    std::string name = std::string(dev).substr(std::string(dev).rfind('/') + 1);
    if (name == "vsync" && std::string(dev).rfind("/proc", 0) == 0) name = "procvsync";
    auto r = hwsim({"add", dev, "kernelhost", "name=" + name, "socket=" + socket()});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  start({"--vsync-hz", "200"});

  auto r = hwsim({"--", bin("vsyncwait"), "5"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("vsync 5 at"), std::string::npos) << r.out;
  // A program of the host reads the proc entry; under a cross build's emulator the host's
  // programs cannot take the target's preloaded library, so there the check is left out.
  if (const char *emu = std::getenv("VELA_TEST_EMULATOR"); !emu || !*emu) {
    r = hwsim({"--", "cat", box / "proc/driver/vsync"});
    EXPECT_EQ(r.status, 0) << r.err;
    int count = 0;
    EXPECT_EQ(std::sscanf(r.out.c_str(), "vsync_count:  %d", &count), 1) << r.out;
    EXPECT_GE(count, 5);
  }

  // fbmessage draws its box into the plane's pixels in DSP memory.
  r = hwsim({"--", bin("fbmessage"), "Kernel@host", "-t"});
  EXPECT_EQ(r.status, 0) << r.err;
  int fb = open("/dev/fb0");
  ASSERT_GE(fb, 0);
  size_t len = 720 * 576 * 4;
  int err = 0;
  auto *px = static_cast<uint32_t *>(khclient_mmap(fb, nullptr, len, PROT_READ, MAP_SHARED, 0, &err));
  ASSERT_NE(px, MAP_FAILED) << err;
  size_t background = 0;
  for (size_t i = 0; i < len / 4; ++i) background += px[i] == 0xFF3311EE;
  EXPECT_GT(background, 1000u);
  munmap(px, len);
  close(fb);
}

TEST_F(KernelHost, RefusesAnIncompatibleDspImage) {
  auto r = run({bin("kernelhost"), "--socket", socket(), "--log", dir_ / "kernel.log", "--dsp-version", "5.1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("kernelhost: insmod dspbus failed (-12)"), std::string::npos) << r.err;
  EXPECT_NE(log().find(" >> DSPBUS: ERROR: Incompatible DSP image, version=5.001, expected=4.xxx"),
            std::string::npos)
      << log();
  EXPECT_FALSE(exists(socket()));
  r = run({bin("kernelhost"), "--socket", socket(), "--dsp-uninitialised"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("DSP not initialized, init_state=0x0"), std::string::npos) << r.err;
  EXPECT_EQ(run({bin("kernelhost")}).status, 2);  // no socket: a command line it cannot use
}

}  // namespace
