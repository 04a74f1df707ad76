// Queries answered by wardend against the same round trip to a bare echo peer on the message
// service, in paired rounds (bench/paired.hpp), and wardend's resident size while it serves them.
//   wardend_bench [--rounds N]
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
#include "paired.hpp"
#include "vela/self.hpp"

namespace {

const char kQuery[] = "cmd=query&from=bench_cli&get=stats&seq=1";
pid_t g_wardend = -1;

// One query and its answer; false when the channel is gone.
bool round_trip(const char *channel) {
  char buf[IPC_MSG_MAX];
  if (ipc_send_msg(channel, kQuery) < 0) return false;
  return ipc_nrecv_msg("bench_cli", buf, sizeof buf) > 0;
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

// Waits until `channel` answers a query (at most two seconds).
bool answers(const char *channel) {
  for (int i = 0; i < 200; ++i) {
    if (ipc_send_msg(channel, "cmd=query&from=bench_cli&get=id") >= 0) {
      char buf[IPC_MSG_MAX];
      return ipc_nrecv_msg("bench_cli", buf, sizeof buf) > 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

long status_kb(pid_t pid, const std::string &label) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind(label, 0) == 0) return std::stol(line.substr(label.size()));
  return -1;
}

std::string wardend_path() {
  const std::string dir = vela::self_dir();
  if (dir.empty()) return "wardend";
  return dir + "/../bin/wardend";
}

}  // namespace

int main(int argc, char **argv) {
  const int rounds = vela::bench::rounds_arg(argc, argv, 41);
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

  pid_t peer = fork();
  if (peer == 0) echo_peer();
  if (!answers("bench_echo")) {
    std::fprintf(stderr, "wardend_bench: the echo peer does not answer\n");
    return 1;
  }
  bool failed = false;
  auto ward = [&] { failed |= !round_trip("wardend"); };
  auto echo = [&] { failed |= !round_trip("bench_echo"); };
  long rss_before = status_kb(g_wardend, "VmRSS:");
  const auto p = vela::bench::paired(ward, echo, rounds);
  long rss_after = status_kb(g_wardend, "VmRSS:"), peak = status_kb(g_wardend, "VmHWM:");
  if (failed) std::fprintf(stderr, "wardend_bench: a round trip failed\n");
  vela::bench::report("wardend stats query / echo peer", p, "<= 2.00");
  std::printf("wardend: %.0f queries/s\n", 1 / p.subject_call);
  std::printf("wardend resident size: %ld kB before, %ld kB after the run, peak %ld kB\n", rss_before,
              rss_after, peak);
  ipc_send_msg("bench_echo", "q");
  waitpid(peer, nullptr, 0);
  kill(g_wardend, SIGTERM);
  waitpid(g_wardend, nullptr, 0);
  ipc_close("bench_cli");
  std::string sock = std::string(dir) + "/wardend";
  unlink(sock.c_str());
  rmdir(dir);
  return 0;
}
