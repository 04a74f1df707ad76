/*
 * handle_command applies one channel message to the daemon state. Unknown verbs are dropped
 * without a log. disable and enable close or reopen the device. The fake pair only switches the
 * LEDs and the flash flag. query, info and trace report, and load, unload and reload edit the
 * protocol list. Each change to the list recomputes the key timeout.
 */
#include "commands.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "device.hpp"
#include "exports.hpp"
#include "ipc.h"
#include "keys.hpp"
#include "protocols.hpp"

namespace remoted {

namespace {

void send_reply(const char *msg) {
  char get[31] = "", from[61] = "", seq[31] = "";
  cmd_arg_nget("get", msg, get, sizeof get);
  // "get" may be absent, but without "from" there is no channel to answer on.
  if (cmd_arg_nget("from", msg, from, sizeof from) <= 0) {
    RD_IPC(1, "query without \"from\"");
    return;
  }
  bool has_seq = cmd_arg_nget("seq", msg, seq, sizeof seq) > 0;
  char reply[300] = "";
  cmd_arg_nput("cmd", "reply", reply, sizeof reply);
  if (has_seq) cmd_arg_nput("seq", seq, reply, sizeof reply);
  // Any other "get" value is answered with "cmd=reply" and "seq" only.
  if (std::strcmp(get, "status") == 0) cmd_arg_nput("answer", "OK", reply, sizeof reply);
  else if (std::strcmp(get, "stats") == 0) cmd_arg_nput("answer", "parameters:none", reply, sizeof reply);
  RD_IPC(1, "Send ipc to %s", from);
  RD_IPC(1, "\"%s\"", reply);
  if (ipc_send_msg(from, reply) < 0) RD_IPC(1, "reply to %s failed", from);
}

}  // namespace

void handle_command(daemon &d, const char *msg) {
  char cmd[129] = "";
  if (cmd_arg_nget("cmd", msg, cmd, sizeof cmd) <= 0) {
    RD_IPC(1, "Empty/illegal command");
    return;
  }
  static const char *const kVerbs[] = {"disable", "enable", "fakedisable", "fakeenable", "query",
                                       "info",    "load",   "unload",      "reload",     "trace"};
  // Checked before logging, so unknown commands leave no trace.
  if (std::none_of(std::begin(kVerbs), std::end(kVerbs), [&](const char *v) { return std::strcmp(v, cmd) == 0; })) return;
  RD_IPC(1, "Got %s command", cmd);
  // An explicit disable or enable ends any reopen still pending.
  if (std::strcmp(cmd, "disable") == 0 || std::strcmp(cmd, "enable") == 0) d.reopen_pending = false;
  if (std::strcmp(cmd, "disable") == 0) {
    close_device(d);
  } else if (std::strcmp(cmd, "enable") == 0) {
    // Counters are zeroed first, so the reopen starts as a first try.
    d.reopen_tries = 0;
    d.empty_reads = 0;
    reopen_device(d);
  } else if (std::strcmp(cmd, "fakedisable") == 0) {
    // The LED hooks are optional and called only when set.
    if (d.rx.leds_off) d.rx.leds_off();
    d.led_flash = false;
  } else if (std::strcmp(cmd, "fakeenable") == 0) {
    if (d.rx.leds_on) d.rx.leds_on();
    d.led_flash = true;
  } else if (std::strcmp(cmd, "query") == 0) {
    send_reply(msg);
  } else if (std::strcmp(cmd, "info") == 0) {
    for (protocol *p = d.list; p; p = p->next) RD_TRACE(0, 0, "%s", p->name);
  } else if (std::strcmp(cmd, "trace") == 0) {
    char module[129] = "";
    if (cmd_arg_nget("module", msg, module, sizeof module) > 0) trace_module(module);
    else trace_status();
  } else {
    char name[129] = "";
    if (cmd_arg_nget("protocol", msg, name, sizeof name) <= 0) return;
    // reload is neither load nor unload, so it unloads and then loads again. A name that is not
    // loaded is only logged.
    bool load = std::strcmp(cmd, "load") == 0, unload = std::strcmp(cmd, "unload") == 0;
    if (!load) {
      // A protocol's held keys are released before it goes: nothing stays down.
      release_protocol_keys(d, name);
      if (unload_protocol(&d.list, name) != 0) RD_INFO("%s is not loaded", name);
    }
    if (!unload && load_protocol(&d.list, name) != 0) RD_ERROR("failed to load %s", name);
    // Recomputed whatever the outcome, since a failed reload can still have removed the protocol.
    d.timeout_us = key_timeout_us(d.list);
  }
}

}  // namespace remoted
