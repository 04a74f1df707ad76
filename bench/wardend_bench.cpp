// Queries answered per second by wardend, against the same round trip to a bare echo peer on the
// message service, and wardend's resident size while it serves them.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "ipc.h"
#include "ratio_reporter.hpp"

namespace {

const char kQuery[] = "cmd=query&from=bench_cli&get=stats&seq=1";
pid_t g_wardend = -1;

void round_trip(benchmark::State &state, const char *channel) {
  char buf[IPC_MSG_MAX];
  for (auto _ : state) {
    if (ipc_send_msg(channel, kQuery) < 0) {
      state.SkipWithError("send failed");
      break;
    }
    int n = ipc_nrecv_msg("bench_cli", buf, sizeof buf);
    benchmark::DoNotOptimize(n);
  }
}

// Reference: a peer process that answers each query with a fixed reply like wardend's, so that
// the ratio shows what wardend adds to the same cross-process round trip.
void echo_peer() {
  if (ipc_init("bench_echo") < 0) _exit(1);
  char buf[IPC_MSG_MAX], reply[IPC_MSG_MAX];
  for (;;) {
    int n = ipc_nrecv_msg("bench_echo", buf, sizeof buf);
    if (n <= 0 || buf[0] == 'q') break;
    char from[IPC_CHANNEL_MAX + 1];
    cmd_arg_nget("from", buf, from, sizeof from);
    reply[0] = '\0';
    cmd_arg_nput("cmd", "reply", reply, sizeof reply);
    cmd_arg_nput("answer", "parameters:header,d0,d1,d2,d3,d4,", reply, sizeof reply);
    ipc_send_msg(from, reply);
  }
  ipc_close("bench_echo");
  _exit(0);
}

void BM_EchoPeer(benchmark::State &state) {
  pid_t peer = fork();
  if (peer == 0) echo_peer();
  for (int i = 0; i < 200 && ipc_send_msg("bench_echo", kQuery) < 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  char buf[IPC_MSG_MAX];
  ipc_nrecv_msg("bench_cli", buf, sizeof buf);
  round_trip(state, "bench_echo");
  ipc_send_msg("bench_echo", "q");
  waitpid(peer, nullptr, 0);
}

void BM_WardendStats(benchmark::State &state) { round_trip(state, "wardend"); }

BENCHMARK(BM_EchoPeer)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_WardendStats)->UseRealTime()->MinTime(1.0);

long status_kb(pid_t pid, const std::string &label) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind(label, 0) == 0) return std::stol(line.substr(label.size()));
  return -1;
}

std::string wardend_path() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "wardend";
  self[n] = '\0';
  std::string dir(self);
  dir.resize(dir.rfind('/'));
  return dir + "/../bin/wardend";
}

}  // namespace

int main(int argc, char **argv) {
  char dir[] = "/tmp/vela-bench.XXXXXX";
  if (!mkdtemp(dir)) return 1;
  setenv("VELA_IPC_DIR", dir, 1);
  setenv("VELA_WARDEND_TICK_MS", "3600000", 1);  // no pings during the run
  std::string bin = wardend_path();
  g_wardend = fork();
  if (g_wardend == 0) {
    execl(bin.c_str(), "wardend", static_cast<char *>(nullptr));
    _exit(127);
  }
  if (ipc_init("bench_cli") < 0) return 1;
  // Five watched daemons give the "stats" answer its usual size.
  for (int i = 0; i < 200 && ipc_send_msg("wardend", "cmd=query&from=bench_cli&get=id") < 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  char buf[IPC_MSG_MAX];
  ipc_nrecv_msg("bench_cli", buf, sizeof buf);
  for (int i = 0; i < 5; ++i) {
    std::string m = "cmd=watchme&from=d" + std::to_string(i) + "&pid=" + std::to_string(getpid());
    ipc_send_msg("wardend", m.c_str());
  }

  benchmark::Initialize(&argc, argv);
  vela::bench::RatioReporter rep;
  long rss_before = status_kb(g_wardend, "VmRSS:");
  benchmark::RunSpecifiedBenchmarks(&rep);
  long rss_after = status_kb(g_wardend, "VmRSS:"), peak = status_kb(g_wardend, "VmHWM:");
  double echo = rep.time("BM_EchoPeer"), ward = rep.time("BM_WardendStats");
  if (echo > 0 && ward > 0)
    std::printf("wardend: %.0f queries/s (%.0f ns each), echo peer: %.0f ns, ratio %.2f (target <= 2.00)\n",
                1e9 / ward, ward, echo, ward / echo);
  std::printf("wardend resident size: %ld kB before, %ld kB after the run, peak %ld kB\n", rss_before,
              rss_after, peak);
  kill(g_wardend, SIGTERM);
  waitpid(g_wardend, nullptr, 0);
  ipc_close("bench_cli");
  std::string sock = std::string(dir) + "/wardend";
  unlink(sock.c_str());
  rmdir(dir);
  return 0;
}
