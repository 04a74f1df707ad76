// Message round trip through the message service against a bare Unix datagram socket pair, in
// paired rounds (bench/paired.hpp). Both run the same exchange: the client sends a 64-byte
// message, an echo thread sends it back.
//   ipc_bench [--rounds N]
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "ipc.h"
#include "paired.hpp"

namespace {

const std::string kMsg = "cmd=ping&from=bench_cli&seq=12345&" + std::string(30, 'x');

}  // namespace

int main(int argc, char **argv) {
  const int rounds = vela::bench::rounds_arg(argc, argv, 41);
  char dir[] = "/tmp/vela-bench.XXXXXX";
  if (!getenv("VELA_IPC_DIR")) {
    if (!mkdtemp(dir)) return 1;
    setenv("VELA_IPC_DIR", dir, 1);
  }

  // Reference: a: client -> echo, b: echo -> client.
  int a[2], b[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM, 0, a) || socketpair(AF_UNIX, SOCK_DGRAM, 0, b)) return 1;
  std::thread bare_echo([&] {
    char buf[IPC_MSG_MAX];
    for (;;) {
      ssize_t n = recv(a[1], buf, sizeof buf, 0);
      if (n <= 0 || buf[0] == 'q') break;
      send(b[0], buf, static_cast<size_t>(n), 0);
    }
  });
  // Subject: the same through two channels of the message service.
  if (ipc_init("bench_srv") < 0 || ipc_init("bench_cli") < 0) return 1;
  std::thread service_echo([] {
    char buf[IPC_MSG_MAX];
    for (;;) {
      int n = ipc_nrecv_msg("bench_srv", buf, sizeof buf);
      if (n <= 0 || buf[0] == 'q') break;
      ipc_send_msg("bench_cli", buf);
    }
  });

  char buf[IPC_MSG_MAX];
  volatile long sink = 0;
  auto bare = [&] {
    send(a[0], kMsg.data(), kMsg.size(), 0);
    sink = sink + recv(b[1], buf, sizeof buf, 0);
  };
  auto service = [&] {
    ipc_send_msg("bench_srv", kMsg.c_str());
    sink = sink + ipc_nrecv_msg("bench_cli", buf, sizeof buf);
  };
  const auto p = vela::bench::paired(service, bare, rounds);
  vela::bench::report("message round trip / bare socket pair", p, "<= 1.30");

  send(a[0], "q", 1, 0);
  ipc_send_msg("bench_srv", "q");
  bare_echo.join();
  service_echo.join();
  for (int fd : {a[0], a[1], b[0], b[1]}) close(fd);
  ipc_close("bench_srv");
  ipc_close("bench_cli");
  if (dir[sizeof dir - 2] != 'X') rmdir(dir);
  return 0;
}
