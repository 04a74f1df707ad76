// Second process for the message service tests.
//   ipc_peer echo <channel>         answers every message to its "from" with "echo=<message>"
//                                   until it gets "cmd=quit"
//   ipc_peer send <channel> <n>     sends n numbered messages "cmd=msg&n=<i>&body=<text>"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ipc.h"

int main(int argc, char **argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1];
  const char *channel = argv[2];
  if (mode == "echo") {
    if (ipc_init(channel) < 0) return 3;
    char msg[IPC_MSG_MAX];
    for (;;) {
      if (ipc_nrecv_msg(channel, msg, sizeof msg) < 0) continue;
      char cmd[64], from[IPC_CHANNEL_MAX + 1];
      if (cmd_arg_nget("cmd", msg, cmd, sizeof cmd) > 0 && std::strcmp(cmd, "quit") == 0) break;
      if (cmd_arg_nget("from", msg, from, sizeof from) > 0) {
        char reply[IPC_MSG_MAX] = "";
        cmd_arg_nput("echo", msg, reply, sizeof reply);
        ipc_send_msg(from, reply);
      }
    }
    ipc_close(channel);
    return 0;
  }
  if (mode == "send" && argc == 4) {
    long n = std::strtol(argv[3], nullptr, 10);
    for (long i = 0; i < n; ++i) {
      char msg[256] = "";
      char num[32];
      std::snprintf(num, sizeof num, "%ld", i);
      cmd_arg_nput("cmd", "msg", msg, sizeof msg);
      cmd_arg_nput("n", num, msg, sizeof msg);
      cmd_arg_nput("body", "a&b=c%d", msg, sizeof msg);
      if (ipc_send_msg(channel, msg) < 0) return 4;
    }
    return 0;
  }
  return 2;
}
