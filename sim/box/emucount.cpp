// emucount: what the kernel did for each of some running programs behind their backs over a
// while: the floating-point instructions it emulated (a CPU without FPU traps on each) and the
// unaligned accesses it fixed up. Counted per thread through the kernel's software perf events
// (emulation faults, alignment faults), summed per process.
//
//   emucount SECONDS PID...     prints "PID NAME fp_emulations=N unaligned=N" per process
//                               after SECONDS, or sooner on SIGTERM or SIGINT
//
// Used in the MIPS VM (sim/box/vmbox-ctl.sh), where the kernel's own counters are for the whole
// guest. A process or thread that ends during the while is counted up to its end only if its
// counter was read before; one that starts during it is not counted (a short-lived tool is the
// caller's to measure). Exit status 1 when the kernel has no such events.
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <csignal>
#include <ctime>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "vela/cli.hpp"

namespace {

constexpr const char *kUsage =
    "usage: emucount SECONDS PID...\n"
    "  the FP instructions the kernel emulated and the unaligned accesses it fixed up for each\n"
    "  process over SECONDS (0 to 3600), or until SIGTERM or SIGINT\n";

int open_counter(pid_t tid, std::uint64_t config) {
  perf_event_attr attr{};
  attr.size = sizeof attr;
  attr.type = PERF_TYPE_SOFTWARE;
  attr.config = config;
  return static_cast<int>(::syscall(SYS_perf_event_open, &attr, tid, -1, -1, 0));
}

std::uint64_t take(int fd) {
  std::uint64_t n = 0;
  if (fd < 0 || ::read(fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) n = 0;
  if (fd >= 0) ::close(fd);
  return n;
}

struct Process {
  pid_t pid;
  std::string name;
  std::vector<int> fp, unaligned;  // one counter per thread
};

std::vector<pid_t> threads_of(pid_t pid) {
  std::vector<pid_t> tids;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR *d = ::opendir(dir.c_str())) {
    while (dirent *e = ::readdir(d)) {
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9') tids.push_back(std::atoi(e->d_name));
    }
    ::closedir(d);
  }
  return tids;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) return vela::cli::help(kUsage);
  if (argc < 3) return vela::cli::misuse("emucount", "SECONDS and at least one PID are needed", kUsage);
  char *end = nullptr;
  double seconds = std::strtod(argv[1], &end);
  if (*end || seconds < 0 || seconds > 3600)
    return vela::cli::misuse("emucount", "SECONDS must be a number from 0 to 3600", kUsage);
  // SIGTERM or SIGINT ends the while early (the caller's end of what it measures).
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  std::vector<Process> procs;
  for (int i = 2; i < argc; ++i) {
    Process p{std::atoi(argv[i]), "?", {}, {}};
    std::ifstream comm("/proc/" + std::string(argv[i]) + "/comm");
    std::getline(comm, p.name);
    for (pid_t tid : threads_of(p.pid)) {
      int fp = open_counter(tid, PERF_COUNT_SW_EMULATION_FAULTS);
      if (fp < 0 && (errno == ENOENT || errno == ENOSYS || errno == EOPNOTSUPP)) {
        std::cerr << "emucount: the kernel counts no emulation faults: " << std::strerror(errno) << "\n";
        return 1;
      }
      p.fp.push_back(fp);
      p.unaligned.push_back(open_counter(tid, PERF_COUNT_SW_ALIGNMENT_FAULTS));
    }
    procs.push_back(std::move(p));
  }
  timespec wait{static_cast<time_t>(seconds), static_cast<long>((seconds - static_cast<time_t>(seconds)) * 1e9)};
  // eintr: only a signal outside the set interrupts the wait, and it is waited again.
  while (sigtimedwait(&stop, nullptr, &wait) < 0 && errno == EINTR) {
  }
  for (Process &p : procs) {
    std::uint64_t fp = 0, unaligned = 0;
    for (int fd : p.fp) fp += take(fd);
    for (int fd : p.unaligned) unaligned += take(fd);
    std::cout << p.pid << " " << p.name << " fp_emulations=" << fp << " unaligned=" << unaligned << "\n";
  }
  return 0;
}
