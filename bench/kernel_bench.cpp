// The kernel modules served by the kernel host: the mailbox command round trip (a process's
// FLOWCOMMAND ioctl through the host, dspbus and the simulated DSP) and the vsync wake-up
// latency (from the simulated interrupt, triggered with SIGUSR1, to the waiting process), each
// against a bare condition-variable wake-up between two threads of this process. Subject and
// reference rounds are interleaved; each figure is the median of the per-round ratios of
// medians, with their spread, plus the subject's own median and 99th percentile.
//
//   kernel_bench [--rounds N] [--samples N]
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dspbus.h"
#include "khclient.h"
#include "vela/self.hpp"
#include "vsync.h"

namespace {

using Clock = std::chrono::steady_clock;

double us_since(Clock::time_point t0, Clock::time_point t1) {
  return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = size_t(p * double(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// A waiter thread woken through a condition variable: the reference.
class CondvarPair {
 public:
  CondvarPair() : waiter_([this] { run(); }) {}
  ~CondvarPair() {
    {
      std::lock_guard l(m_);
      quit_ = true;
      ++gen_;
    }
    c_.notify_all();
    waiter_.join();
  }
  // Round trip: wake the waiter, wait for its answer.
  double round_trip() {
    auto t0 = Clock::now();
    std::unique_lock l(m_);
    uint64_t g = ++gen_;
    c_.notify_all();
    back_.wait(l, [&] { return answered_ == g; });
    return us_since(t0, Clock::now());
  }
  // Wake-up latency: the waiter is asleep (after a pause), then woken; its wake time counts.
  double wake_latency() {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Clock::time_point t0;
    std::unique_lock l(m_);
    uint64_t g = ++gen_;
    t0 = Clock::now();
    c_.notify_all();
    back_.wait(l, [&] { return answered_ == g; });
    return us_since(t0, woke_);
  }

 private:
  void run() {
    std::unique_lock l(m_);
    uint64_t seen = 0;
    while (true) {
      c_.wait(l, [&] { return gen_ != seen; });
      woke_ = Clock::now();
      seen = gen_;
      if (quit_) return;
      answered_ = seen;
      back_.notify_all();
    }
  }
  std::mutex m_;
  std::condition_variable c_, back_;
  uint64_t gen_ = 0, answered_ = 0;
  bool quit_ = false;
  Clock::time_point woke_;
  std::thread waiter_;
};

std::string self_dir() { return vela::self_dir("."); }

struct Figure {
  const char *name;
  std::vector<double> subject, ratios;
};

void report(const Figure &f) {
  std::vector<double> r = f.ratios;
  std::sort(r.begin(), r.end());
  std::printf("%-34s median %8.1f us  p99 %8.1f us   ratio to condvar: median %6.1f (spread %.1f-%.1f, %zu rounds)\n",
              f.name, percentile(f.subject, 0.5), percentile(f.subject, 0.99), percentile(r, 0.5),
              r.front(), r.back(), r.size());
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = 7, samples = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--rounds")) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--samples")) samples = std::max(10, std::atoi(argv[i + 1]));
  }
  char dir[] = "/tmp/kernel-bench.XXXXXX";
  if (!mkdtemp(dir)) return 1;
  std::string sock = std::string(dir) + "/kernel.sock", log = std::string(dir) + "/kernel.log";
  std::string host = self_dir() + "/../bin/kernelhost";
  pid_t pid = fork();
  if (pid == 0) {
    execl(host.c_str(), "kernelhost", "--socket", sock.c_str(), "--log", log.c_str(), "--vsync-hz",
          "0", static_cast<char *>(nullptr));
    _exit(127);
  }
  struct stat st;
  for (int i = 0; i < 500 && stat(sock.c_str(), &st) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int flow = khclient_open(sock.c_str(), "/dev/video0");
  int vs = khclient_open(sock.c_str(), "/dev/vsync");
  if (flow < 0 || vs < 0) {
    std::fprintf(stderr, "kernel_bench: kernel host not reachable (%d, %d)\n", flow, vs);
    kill(pid, SIGTERM);
    return 1;
  }

  // The waiting process: a thread of this process sleeping in the vsync ioctl.
  std::mutex m;
  std::condition_variable c;
  uint64_t woken = 0;
  Clock::time_point woke;
  std::atomic<bool> stop{false};
  std::thread waiter([&] {
    while (!stop) {
      khclient_ioctl(vs, VSYNC_IOCWAIT, 0);
      std::lock_guard l(m);
      woke = Clock::now();
      ++woken;
      c.notify_all();
    }
  });

  Figure mailbox{"mailbox command round trip", {}, {}};
  Figure vsync{"vsync interrupt to waiting process", {}, {}};
  CondvarPair ref;
  dspbus_command cmd{{0x10, 1, 2, 3, 4}};
  unsigned long where = reinterpret_cast<unsigned long>(&cmd);
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> s, ref_rt, v, ref_wake;
    for (int i = 0; i < samples; ++i) {
      auto t0 = Clock::now();
      khclient_ioctl(flow, DSPBUS_IOCFLOWCOMMAND, reinterpret_cast<unsigned long>(&where));
      s.push_back(us_since(t0, Clock::now()));
      ref_rt.push_back(ref.round_trip());
    }
    for (int i = 0; i < samples / 4; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the waiter is asleep
      std::unique_lock l(m);
      uint64_t before = woken;
      auto t0 = Clock::now();
      kill(pid, SIGUSR1);
      c.wait(l, [&] { return woken != before; });
      v.push_back(us_since(t0, woke));
      l.unlock();
      ref_wake.push_back(ref.wake_latency());
    }
    mailbox.subject.insert(mailbox.subject.end(), s.begin(), s.end());
    vsync.subject.insert(vsync.subject.end(), v.begin(), v.end());
    mailbox.ratios.push_back(percentile(s, 0.5) / percentile(ref_rt, 0.5));
    vsync.ratios.push_back(percentile(v, 0.5) / percentile(ref_wake, 0.5));
  }
  stop = true;
  kill(pid, SIGUSR1);
  waiter.join();
  close(flow);
  close(vs);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  unlink(log.c_str());
  rmdir(dir);
  report(mailbox);
  report(vsync);
  return 0;
}
