// wardend: the box's supervisor.
//
// Owns the channel "wardend" and keeps a table of up to 20 watched daemons that registered with
// "watchme". Every tick (10 s) it tests one daemon: a memory test against its limits and a ping,
// or, when it stopped answering, the next step towards killing it. After each pass over the table
// it checks the box's free memory and, when it runs low, kills daemons that failed a memory test,
// lowest sacrifice level first. It also starts programs through the shell, runs one timed shell
// action, forwards error reports to "notify", and answers status queries. The working parts live
// in the core library (core/); this file holds the start-up and the loop.
//
// The daemon takes no options of its own (its arguments go to the trace service). Two
// environment variables exist so that tests and demos of the running daemon need not wait for
// real time (the core's own tests drive its clock instead; a daemon in another process, talking
// to real watched daemons, can only be made to tick faster):
//   VELA_WARDEND_TICK_MS   length of one tick in milliseconds (default 10000). Tick counts are
//                          unchanged: a tick still counts as 10 seconds for the timed action.
//   VELA_WARDEND_MEMINFO   a box path read instead of "/proc/meminfo", resolved under VELA_ROOT.
#include <signal.h>

#include <cstdlib>
#include <string>

#include "host.hpp"
#include "ipc.h"
#include "loop.hpp"
#include "table.hpp"
#include "trace.h"
#include "velapath.h"

namespace {

long env_long(const char *name, long fallback, long lo, long hi) {
  const char *v = std::getenv(name);
  if (!v || !*v) return fallback;
  char *end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n < lo || n > hi) {
    trace_printf("wardend:main: %s=%s ignored (expected %ld..%ld)", name, v, lo, hi);
    return fallback;
  }
  return n;
}

}  // namespace

int main(int argc, char **argv) {
  using namespace vela::wardend;
  trace_init(argc, argv);
  trace_handle mod = trace_install_master_module("wardend", 2, nullptr);
  std::string meminfo = "/proc/meminfo";
  if (const char *m = std::getenv("VELA_WARDEND_MEMINFO"); m && *m) meminfo = vela::path(m);
  long tick_ms = env_long("VELA_WARDEND_TICK_MS", 10000, 1, 3600000);
  trace_printf("wardend:%s: WARDEND-> started", "main");

  // A peer that does not read must never hold up the loop: sends give up after a few ms.
  ipc_set_send_wait(IPC_DAEMON_SEND_WAIT_MS);
  int fd = ipc_init("wardend");
  if (fd <= 0) {
    trace_printf("wardend:%s: WARDEND=> Can't open ipc fd", "main");
    return 0;
  }

  // Shells run in the background: SIGCHLD is only let through while the loop waits, so an
  // ended shell wakes it and is reaped at once. Shells get the original mask back.
  sigset_t start_mask, wait_mask, chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &chld, &start_mask);
  wait_mask = start_mask;
  sigdelset(&wait_mask, SIGCHLD);
  struct sigaction sa {};
  sa.sa_handler = [](int) {};
  ::sigaction(SIGCHLD, &sa, nullptr);

  SystemHost host(meminfo, start_mask);
  State st(host);
  st.tick_ms = tick_ms;
  // "+wardend:N" on the command line or in VELA_TRACE starts the daemon at debug level N.
  if (mod && (*mod & TRACE_ENABLED)) st.debug = static_cast<int>(*mod & TRACE_LEVEL_MASK);

  Loop loop(st, fd, &wait_mask);
  for (;;) {
    reap_shells(st.debug);
    loop.step();
  }
}
