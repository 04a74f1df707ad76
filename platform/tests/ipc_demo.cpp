// Demo client of the message service and the trace/configuration service: sends a query with a
// nested value to a channel, prints the decoded reply, and reads a configuration file.
//   ipc_demo <channel> [config-file]
#include <cstdio>

#include "conf.h"
#include "ipc.h"
#include "trace.h"

int main(int argc, char **argv) {
  trace_init(argc, argv);
  trace_handle demo = trace_install_master_module("vela_demo", 2, 0);
  if (argc < 2) {
    trace_printf_pre("usage: ipc_demo <channel> [config-file]\n");
    return 1;
  }
  // inner is filled first and then passed whole as the value of "get", so request carries a value
  // that is itself an argument list.
  char inner[256] = "", request[512] = "";
  cmd_arg_nput("name", "ptrsim", inner, sizeof inner);
  cmd_arg_nput("args", "-d 1 & more", inner, sizeof inner);
  cmd_arg_nput("cmd", "query", request, sizeof request);
  cmd_arg_nput("get", inner, request, sizeof request);
  if (TRACE_WANTED(demo, 2)) trace_printf("vela_demo:%s: request %s", "main", request);
  char reply[IPC_REPLY_MAX];
  if (ipc_rpc_call_timeout(argv[1], request, reply, 5) < 0) {
    trace_printf("vela_demo:%s: no reply from %s", "main", argv[1]);
    return 1;
  }
  char echoed[IPC_MSG_MAX], get[512], args[128];
  // The echo peer wraps the entire request as "echo". Unwrapping echo, then get, then args
  // recovers the original "-d 1 & more".
  cmd_arg_nget("echo", reply, echoed, sizeof echoed);
  cmd_arg_nget("get", echoed, get, sizeof get);
  cmd_arg_nget("args", get, args, sizeof args);
  std::printf("reply on the wire:  %s\n", reply);
  std::printf("nested value back:  args=\"%s\"\n", args);
  if (argc > 2) {
    if (!loadconf(argv[2])) {
      trace_printf("vela_demo:%s: cannot read %s", "main", argv[2]);
      return 1;
    }
    // confglobal may be null; sections hang off confroot, each with its entries in sub.
    for (conflist *e = confglobal ? confglobal->sub : nullptr; e; e = e->next)
      std::printf("config global  %s = \"%s\"\n", e->name, e->str);
    for (conflist *s = confroot; s; s = s->next)
      for (conflist *e = s->sub; e; e = e->next)
        std::printf("config [%s] %s = \"%s\"\n", s->name, e->name, e->str);
    delconflist(confglobal);
    delconflist(confroot);
  }
  return 0;
}
