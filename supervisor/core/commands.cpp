/*
 * Carries out the supervisor's commands. dispatch reads "cmd" from a message and calls the handler
 * of that name in kCommands, each getting the shared State and the raw message. The handlers take
 * their arguments through the args.hpp readers. They keep the daemon table (ping replies, watch,
 * ignore, disconnect), run shell text through st.host, forward configuration requests and error
 * reports to other channels, and hold one timed task that "que" with "check" counts down by 10 on
 * each tick.
 */
#include "commands.hpp"

#include <signal.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "args.hpp"
#include "ipc.h"
#include "memory.hpp"
#include "query.hpp"
#include "velapath.h"
#include "wtrace.hpp"

namespace vela::wardend {
namespace {

constexpr size_t kReporterChars = 49;  // "from" and "code" of an error report
constexpr size_t kReportChars = 1499;  // its "message"
// An event for "notify" holding the largest accepted report, every character escaped (3 bytes).
constexpr int kEventSize = static_cast<int>(sizeof "cmd=event&event=949&from=&message=" +
                                            3 * (kReporterChars + kReportChars));
// A report's code selects one of these ten numbers; see cmd_reporterr.
constexpr int kEventFirst = 940, kEventLast = 949;  // event numbers of error reports
// Times of the timed action, in seconds: a time in the past (negative) means the next tick.
constexpr int32_t kTaskTimeMin = 0;
constexpr size_t kProgramChars = 499;
constexpr size_t kTaskNameChars = 30;

using handler = void (*)(State &, const char *);

// Wraps the text in single quotes and turns each quote into '\'' (close, escaped quote, reopen):
// it's becomes 'it'\''s'.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Clears the failure count of the slot waiting for this ping number. Seq 0 marks a slot with no
// ping pending, so it never matches.
void cmd_reply(State &st, const char *msg) {
  int32_t seq = 0;
  if (!get_int("seq", msg, seq)) {
    WTRACE("WARDEND(%d)-> missing seq", st.debug);
    return;
  }
  for (auto &s : st.table) {
    if (in_use(s) && s.seq != 0 && s.seq == seq) {
      s.failed = 0;
      s.seq = 0;
      if (st.debug > 0) WTRACE("WARDEND(%d)-> %d = %s , pass ping test", st.debug, seq, s.channel);
      return;
    }
  }
  WTRACE("WARDEND(%d)-> unknown seq received", st.debug);
}

// A missing pid or sig stays 0. Pids below 1 are never passed to st.host.kill, and the trace then
// shows 0. errno is reset so that the trace shows only this call's error.
void cmd_kill(State &st, const char *msg) {
  int32_t pid = 0, sig = 0;
  get_int("pid", msg, pid);
  get_int("sig", msg, sig);
  int r = 0;
  errno = 0;
  if (pid >= 1) r = st.host.kill(pid, sig);
  WTRACE("WARDEND(%d)-> kill msg = %d , errno = %s", pid, r, std::strerror(errno));
}

// The program text goes to the shell unquoted, up to 499 characters.
void cmd_start(State &st, const char *msg) {
  std::string program;
  if (get_arg("program", msg, program, kProgramChars) != arg::ok) return;
  WTRACE("WARDEND(1)-> Start %s.", program.c_str());
  // Started in the background: the shell returns at once and the loop reaps it.
  st.host.run_shell((program + " &").c_str());
}

void cmd_reboot(State &st, const char *) {
  WTRACE("###WARDEND-> Rebooting system.###");
  st.host.run_shell((shell_quote(vela::path("/sbin/init")) + " 6").c_str());
}

// Frees the first in-use slot whose channel equals "from"; an unknown channel is ignored.
void cmd_disconnect(State &st, const char *msg) {
  std::string from;
  if (get_arg("from", msg, from, kChannelChars) != arg::ok) return;
  for (auto &s : st.table) {
    if (in_use(s) && from == s.channel) {
      WTRACE("WARDEND(%d)-> disconnecting %s", st.debug, s.channel);
      free_slot(s);
      return;
    }
  }
}

// Registers or re-registers a daemon; both "pid" and a "from" within kChannelChars are required.
void cmd_watchme(State &st, const char *msg) {
  int32_t pid = 0;
  std::string from;
  if (!get_int("pid", msg, pid)) {
    WTRACE("WARDEND(%d)-> Pid missing in add watch", st.debug);
    return;
  }
  arg f = get_arg("from", msg, from, kChannelChars);
  if (f != arg::ok) {
    if (f == arg::absent) WTRACE("WARDEND(%d)-> chan missing in add watch", st.debug);
    return;
  }
  // A slot already holding this channel wins, even over a free slot met before it; otherwise the
  // first free slot is used.
  int idx = -1;
  for (int i = 0; i < kSlots; ++i) {
    if (in_use(st.table[i]) && from == st.table[i].channel) {
      idx = i;
      if (st.debug > 0) WTRACE("WARDEND(%d)-> re adding daemon", st.debug);
      break;
    }
    if (idx < 0 && !in_use(st.table[i])) idx = i;
  }
  if (idx < 0) {
    WTRACE("WARDEND(%d)-> err: Max num of daemons", st.debug);
    return;
  }
  daemon_slot &s = st.table[idx];
  // The slot is reset, so a re-added daemon loses its earlier sizes, failures and limits.
  s = daemon_slot{};
  copy_field(s.channel, from);
  s.pid = pid;
  s.level = 1;
  s.started = start_time(st, pid);

  // Current sizes, read once when a limit is derived from them.
  int32_t vsz = 0, rss = 0;
  int have = 0;  // 0 not read yet, 1 read, -1 unreadable
  // Reads the process's sizes through pid_ctrl at most once and keeps the outcome, so later calls
  // reuse it.
  auto current = [&] {
    if (have == 0) have = pid_ctrl(st, pid, vsz, rss) > 0 ? 1 : -1;
    return have > 0;
  };
  int32_t v = 0;
  // "memnow" is a percentage of the current virtual size, set as both limits: 150 with vsz 20000
  // gives 30000. The product is formed in 64 bits and capped at INT32_MAX.
  if (get_int("memnow", msg, v)) {
    if (v < 100) {
      WTRACE("Mem now is to low");
    } else if (current()) {
      int64_t lim = std::min<int64_t>(static_cast<int64_t>(v) * vsz / 100, INT32_MAX);
      s.vsz_max = s.rss_max = static_cast<int32_t>(lim);
    }
  }
  auto with_margin = [](int32_t kb) {  // 110 %, kept within the field
    return static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(kb) * 11 / 10, INT32_MAX));
  };
  // Applied after memnow, so these override it. A value of 0 takes the current size plus 10 %: rss
  // 8000 gives 8800.
  if (get_int("maxvsz", msg, v)) {
    if (v != 0) s.vsz_max = v;
    else if (current()) s.vsz_max = with_margin(vsz);
  }
  if (get_int("maxrss", msg, v)) {
    if (v != 0) s.rss_max = v;
    else if (current()) s.rss_max = with_margin(rss);
  }
  if (get_int("level", msg, v)) s.level = v;
  if (st.debug > 0)
    WTRACE("WARDEND(%d)-> added %s pid %d in slot %d", st.debug, s.channel, s.pid, idx);
}

// Like disconnect, but traces a missing channel; a channel that is too long is dropped without a
// trace.
void cmd_ignoreme(State &st, const char *msg) {
  std::string from;
  arg f = get_arg("from", msg, from, kChannelChars);
  if (f != arg::ok) {
    if (f == arg::absent) WTRACE("WARDEND(%d)-> chan missing in ignore me", st.debug);
    return;
  }
  for (auto &s : st.table) {
    if (in_use(s) && from == s.channel) {
      WTRACE("WARDEND(+1)->removed %s", s.channel);
      free_slot(s);
      return;
    }
  }
}

// The message's own arguments are not used; a fixed config request is sent to bootapp.
void cmd_updatecfg(State &, const char *) {
  char out[128] = "";
  cmd_arg_nput("cmd", "config", out, sizeof out);
  cmd_arg_nput("from", "wardend", out, sizeof out);
  WTRACE("WARDEND(1)-> Update cfg recived, sending: %s.", out);
  send_to("bootapp", out);
}

// Goes through cmd_start with a built "start" message, so the quoted script runs in the
// background. If the program argument does not fit, nothing runs.
void cmd_flashcfg(State &st, const char *) {
  std::array<char, kMsgSize> msg{};
  cmd_arg_nput("cmd", "start", msg.data(), kMsgSize);
  if (cmd_arg_nput("program", shell_quote(vela::path("/etc/updateflash.sh")).c_str(), msg.data(),
                   kMsgSize) < 0)
    return;
  cmd_start(st, msg.data());
  WTRACE("WARDEND(1)->Flash updated");
}

void send_event(const char *event) {
  WTRACE("WARDEND(1)-> Sending event: %s", event);
  send_to("notify", event);
}

// The reporter's code as a number: its leading decimal digits (a sign allowed), 0 when it has
// none, kept within the long range.
long report_code(const std::string &text) {
  // "12abc" gives 12, "abc" gives 0 and "-3" gives -3.
  return std::strtol(text.c_str(), nullptr, 10);  // 0 without digits, saturated on overflow
}

// "from" and "code" are required within 49 characters each. A missing message is replaced by a
// fixed text, while one that is too long drops the report.
void cmd_reporterr(State &, const char *msg) {
  std::string from, code_text, text;
  if (get_arg("from", msg, from, kReporterChars) != arg::ok ||
      get_arg("code", msg, code_text, kReporterChars) != arg::ok)
    return;
  arg m = get_arg("message", msg, text, kReportChars);
  if (m == arg::too_long) return;
  if (m == arg::absent) text = "Msg missing!";
  // Every report is forwarded: a code that is no number counts as 0, and the event number stays
  // within the range of error events whatever the code.
  long code = report_code(code_text);
  WTRACE("WARDEND(1)-> Recived error code %ld from %s.", code, from.c_str());
  // Code 3 gives event 943, -5 gives 940 and 42 gives 949.
  long event = std::clamp<long>(code, 0, kEventLast - kEventFirst) + kEventFirst;
  std::array<char, kEventSize> ev{};
  if (cmd_arg_nput("cmd", "event", ev.data(), kEventSize) < 0 ||
      cmd_arg_nput("event", std::to_string(event).c_str(), ev.data(), kEventSize) < 0 ||
      cmd_arg_nput("from", from.c_str(), ev.data(), kEventSize) < 0 ||
      cmd_arg_nput("message", text.c_str(), ev.data(), kEventSize) < 0) {
    WTRACE("WARDEND(1)-> event from %s does not fit in %d bytes, not sent", from.c_str(), kEventSize);
    return;
  }
  send_event(ev.data());
}

void clear_task(queued_task &t) { t = queued_task{}; }

// freemem's -1 ends the call without a trace; 0 and -2 are traced as unreadable.
void print_mem(const State &st) {
  long mem_free = 0, cached = 0;
  long total = freemem(st, &mem_free, &cached);
  if (total == -1) return;
  if (total == 0 || total == -2) {
    WTRACE("WARDEND: Cant read mem info!");
    return;
  }
  trace_printf_pre(
      "WARDEND: #### Meminfo! ####\nFreemem limit: %d kb\nTotal Freemem: %ld kb\nFreemem      : "
      "%ld kb\nCached       : %ld kb\n",
      st.freemem_limit, total, mem_free, cached);
}

void print_all(const State &st) {
  trace_printf_pre("WARDEND print all\n");
  trace_printf_pre("Failed obj  = %d\n\n", st.failed_objs);
  trace_printf_pre("debug level = %d\n\n", st.debug);
  trace_printf_pre("nr \t channel \t pid \t vsz/m \t rss/m \t level \t failed\n");
  WTRACE("-----------------------------------------------------");
  for (int i = 0; i < kSlots; ++i) {
    const daemon_slot &s = st.table[i];
    if (in_use(s))
      trace_printf_pre("%d \t %s   \t %d \t %d/%d \t %d/%d \t %d \t %d\n", i, s.channel, s.pid,
                       s.vsz, s.vsz_max, s.rss, s.rss_max, s.level, s.failed);
    else if (st.debug > 2)
      trace_printf_pre("(debug>2) Empty.\n");
  }
}

// "level" is applied first. "power" is read only when there is no usable "print" (absent or over
// 20 characters); a print value other than "all" or "mem" does nothing.
void cmd_debug(State &st, const char *msg) {
  int32_t v = 0;
  if (get_int("level", msg, v)) {
    WTRACE("WARDEND(%d)-> Entering debug level %d.", st.debug, v);
    st.debug = v;
  }
  std::string print;
  if (get_arg("print", msg, print, 20) == arg::ok) {
    if (print == "all") print_all(st);
    else if (print == "mem") print_mem(st);
  } else if (get_int("power", msg, v)) {
    WTRACE("WARDEND(%d)-> Entering power level %d.", st.debug, v);
    st.power = v;
  }
}

struct command {
  const char *name;
  handler fn;
};

// Searched in order by exact name. A name that is not listed is dropped without a trace.
constexpr command kCommands[] = {
    {"query", cmd_query},         {"reply", cmd_reply},         {"kill", cmd_kill},
    {"start", cmd_start},         {"reboot", cmd_reboot},       {"disconnect", cmd_disconnect},
    {"watchme", cmd_watchme},     {"ignoreme", cmd_ignoreme},   {"updatecfg", cmd_updatecfg},
    {"flashcfg", cmd_flashcfg},   {"reporterr", cmd_reporterr}, {"que", cmd_que},
    {"debug", cmd_debug},
};

}  // namespace

// The sub-command is chosen by the first key found, in the order add, del, list, check.
void cmd_que(State &st, const char *msg) {
  queued_task &t = st.task;
  std::string name;
  if (has_key(msg, "add")) {
    if (get_arg("add", msg, name, kTaskNameChars) != arg::ok) return;
    int32_t time = 0;
    bool has_time = get_int("time", msg, time);
    // Any 32-bit time is taken: a negative one (already past) runs at the next tick, and the
    // count-down by whole ticks then never leaves the 32-bit range.
    if (has_time) time = std::max(time, kTaskTimeMin);
    // Repeating the pending task's name can only shorten its wait: 300 left and a new 120 gives
    // 120, a new 600 leaves 300. The command is kept.
    if (t.name[0] && name == t.name) {
      if (has_time && time < t.time_left) t.time_left = time;
      return;
    }
    // A new name replaces the pending task at once, so an add that is then refused for a missing
    // time or "do" leaves no task at all.
    clear_task(t);
    copy_field(t.name, name);
    if (!has_time) {
      WTRACE("WARDEND() Illigal time.");
      clear_task(t);
      return;
    }
    t.time_left = time;
    std::string command;
    arg d = get_arg("do", msg, command, kProgramChars);
    if (d != arg::ok) {
      WTRACE("WARDEND() Illigal task:Task=%s DO=%s", t.name, command.c_str());
      clear_task(t);
      return;
    }
    copy_field(t.command, command);
  } else if (has_key(msg, "del")) {
    if (get_arg("del", msg, name, kTaskNameChars) == arg::ok && t.name[0] && name == t.name)
      clear_task(t);
  } else if (has_key(msg, "list")) {
    WTRACE("WARDEND() Name \t Time left \t Command");
    if (t.name[0]) WTRACE("WARDEND() %s \t %ld \t %s", t.name, static_cast<long>(t.time_left), t.command);
  } else if (has_key(msg, "check")) {
    ++st.ticks;
    if (!t.name[0]) return;
    // Each check takes off 10: time 25 goes 15, 5, 0, and the command runs at the third check.
    t.time_left = t.time_left > 10 ? t.time_left - 10 : 0;
    if (t.time_left <= 0) {
      WTRACE("WARDEND() Action (%s) done @ %ld.", t.name, st.ticks * 10);
      st.host.run_shell(t.command);
      clear_task(t);
    }
  } else if (st.debug > 0) {
    WTRACE("WARDEND(1)-> Unknown que cmd => %s.", msg);
  }
}

// The command name must fit in 20 bytes. A message without "cmd", or whose name matches no entry,
// is dropped.
void dispatch(State &st, const char *msg) {
  if (st.debug > 1) WTRACE("WARDEND(2)->Received cmd:%s", msg);
  char cmd[20];
  if (cmd_arg_nget("cmd", msg, cmd, sizeof cmd) <= 0) return;
  for (const auto &c : kCommands) {
    if (std::strcmp(cmd, c.name) == 0) {
      if (st.debug > 0) WTRACE("WARDEND(1)->Found cmd %s == %s", cmd, c.name);
      c.fn(st, msg);
      return;
    }
  }
}

}  // namespace vela::wardend
