// Message round trip through the message service against a bare Unix datagram socket pair.
// Both run the same exchange: the client sends a 64-byte message, an echo thread sends it back.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "ipc.h"
#include "ratio_reporter.hpp"

namespace {

const std::string kMsg = "cmd=ping&from=bench_cli&seq=12345&" + std::string(30, 'x');

void BM_BareSocketPair(benchmark::State &state) {
  int a[2], b[2];  // a: client -> echo, b: echo -> client
  if (socketpair(AF_UNIX, SOCK_DGRAM, 0, a) || socketpair(AF_UNIX, SOCK_DGRAM, 0, b)) std::abort();
  std::thread echo([&] {
    char buf[IPC_MSG_MAX];
    for (;;) {
      ssize_t n = recv(a[1], buf, sizeof buf, 0);
      if (n <= 0 || buf[0] == 'q') break;
      send(b[0], buf, static_cast<size_t>(n), 0);
    }
  });
  char buf[IPC_MSG_MAX];
  for (auto _ : state) {
    send(a[0], kMsg.data(), kMsg.size(), 0);
    ssize_t n = recv(b[1], buf, sizeof buf, 0);
    benchmark::DoNotOptimize(n);
  }
  send(a[0], "q", 1, 0);
  echo.join();
  for (int fd : {a[0], a[1], b[0], b[1]}) close(fd);
}

void BM_MessageService(benchmark::State &state) {
  if (ipc_init("bench_srv") < 0 || ipc_init("bench_cli") < 0) std::abort();
  std::thread echo([] {
    char buf[IPC_MSG_MAX];
    for (;;) {
      int n = ipc_nrecv_msg("bench_srv", buf, sizeof buf);
      if (n <= 0 || buf[0] == 'q') break;
      ipc_send_msg("bench_cli", buf);
    }
  });
  char buf[IPC_MSG_MAX];
  for (auto _ : state) {
    ipc_send_msg("bench_srv", kMsg.c_str());
    int n = ipc_nrecv_msg("bench_cli", buf, sizeof buf);
    benchmark::DoNotOptimize(n);
  }
  ipc_send_msg("bench_srv", "q");
  echo.join();
  ipc_close("bench_srv");
  ipc_close("bench_cli");
}

BENCHMARK(BM_BareSocketPair)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_MessageService)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char **argv) {
  char dir[] = "/tmp/vela-bench.XXXXXX";
  if (!getenv("VELA_IPC_DIR")) {
    if (!mkdtemp(dir)) return 1;
    setenv("VELA_IPC_DIR", dir, 1);
  }
  benchmark::Initialize(&argc, argv);
  vela::bench::RatioReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  double bare = rep.time("BM_BareSocketPair"), ours = rep.time("BM_MessageService");
  if (bare > 0 && ours > 0)
    std::printf("message round trip: %.0f ns, bare socket pair: %.0f ns, ratio %.2f (target <= 1.30)\n",
                ours, bare, ours / bare);
  if (dir[sizeof dir - 2] != 'X') rmdir(dir);
  return 0;
}
