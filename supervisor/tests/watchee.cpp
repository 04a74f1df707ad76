// A watched daemon for the supervisor's tests.
//   watchee <channel> [--register memnow] [--silent] [--log file] [--on-term-meminfo file]
// Owns <channel>, optionally registers with watch_me, and logs every message it receives as
// "<ms since start> <message>" (and "<ms> TERM" when it gets SIGTERM). It answers pings unless
// silent. Commands: "grow" (kb=N: allocates and touches N kB, then answers "cmd=grown" to
// "from"), "silent", "answer", "quit". With --on-term-meminfo, SIGTERM first writes a meminfo
// text with plenty of free memory into the file, standing in for the memory its death frees.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "ipc.h"
#include "wardend_client.h"

namespace {

int g_log = -1;
const char *g_term_meminfo = nullptr;
std::chrono::steady_clock::time_point g_t0;

long ms_now() {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - g_t0)
                               .count());
}

void log_line(const char *text) {
  if (g_log < 0) return;
  std::string line = std::to_string(ms_now()) + " " + text + "\n";
  if (::write(g_log, line.data(), line.size()) < 0) {
  }
}

void on_term(int) {
  if (g_term_meminfo) {
    int fd = ::open(g_term_meminfo, O_WRONLY | O_TRUNC | O_CREAT, 0644);
    static const char text[] = "MemTotal: 999999 kB\nMemFree: 900000 kB\nCached: 1000 kB\n";
    if (fd >= 0) {
      if (::write(fd, text, sizeof text - 1) < 0) {
      }
      ::close(fd);
    }
  }
  if (g_log >= 0) {
    static const char term[] = "-1 TERM\n";
    if (::write(g_log, term, sizeof term - 1) < 0) {
    }
  }
  ::_exit(143);
}

}  // namespace

int main(int argc, char **argv) {
  g_t0 = std::chrono::steady_clock::now();
  if (argc < 2) return 2;
  const char *channel = argv[1];
  int memnow = -1;
  bool silent = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--register" && i + 1 < argc) memnow = std::atoi(argv[++i]);
    else if (a == "--silent") silent = true;
    else if (a == "--log" && i + 1 < argc) g_log = ::open(argv[++i], O_WRONLY | O_CREAT | O_APPEND, 0644);
    else if (a == "--on-term-meminfo" && i + 1 < argc) g_term_meminfo = argv[++i];
    else return 2;
  }
  ::signal(SIGTERM, on_term);
  if (ipc_init(channel) < 0) return 3;
  if (memnow >= 0 && watch_me(channel, memnow) < 0) return 4;
  std::list<std::vector<char>> grown;
  char msg[IPC_MSG_MAX];
  for (;;) {
    if (ipc_nrecv_msg(channel, msg, sizeof msg) < 0) continue;
    log_line(msg);
    char cmd[32] = "", from[IPC_CHANNEL_MAX + 8] = "", seq[32] = "", get[32] = "";
    cmd_arg_nget("cmd", msg, cmd, sizeof cmd);
    cmd_arg_nget("from", msg, from, sizeof from);
    if (std::strcmp(cmd, "query") == 0 && !silent) {
      cmd_arg_nget("get", msg, get, sizeof get);
      cmd_arg_nget("seq", msg, seq, sizeof seq);
      char reply[256] = "";
      cmd_arg_nput("cmd", "reply", reply, sizeof reply);
      cmd_arg_nput("from", channel, reply, sizeof reply);
      if (seq[0]) cmd_arg_nput("seq", seq, reply, sizeof reply);
      cmd_arg_nput("answer", "OK", reply, sizeof reply);
      if (from[0]) ipc_send_msg(from, reply);
    } else if (std::strcmp(cmd, "grow") == 0) {
      char kb[32] = "";
      cmd_arg_nget("kb", msg, kb, sizeof kb);
      auto &block = grown.emplace_back(static_cast<size_t>(std::atol(kb)) * 1024);
      std::memset(block.data(), 0x5a, block.size());
      if (from[0]) ipc_send_msg(from, "cmd=grown");
    } else if (std::strcmp(cmd, "silent") == 0) {
      silent = true;
    } else if (std::strcmp(cmd, "answer") == 0) {
      silent = false;
    } else if (std::strcmp(cmd, "quit") == 0) {
      break;
    }
  }
  ipc_close(channel);
  return 0;
}
