// wardend: the box's supervisor.
//
// Owns the channel "wardend" and keeps a table of up to 20 watched daemons that registered with
// "watchme". Every tick (10 s) it tests one daemon: a memory test against its limits and a ping,
// or, when it stopped answering, the next step towards killing it. After each pass over the table
// it checks the box's free memory and, when it runs low, kills daemons that failed a memory test,
// lowest sacrifice level first. It also starts programs through the shell, runs one timed shell
// action, forwards error reports to "notify", and answers status queries.
//
// The daemon takes no options of its own (its arguments go to the trace service). Two
// environment variables exist so that tests and demos need not wait for real time:
//   VELA_WARDEND_TICK_MS   length of one tick in milliseconds (default 10000); the pause that
//                          lets memory settle after low-memory kills is a fifth of it (2 s).
//                          Tick counts are unchanged: a tick still counts as 10 seconds for the
//                          timed action.
//   VELA_WARDEND_MEMINFO   a box path read instead of "/proc/meminfo", resolved under VELA_ROOT.
#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "ipc.h"
#include "trace.h"
#include "vela/owner.hpp"
#include "velapath.h"

extern char **environ;

namespace {

constexpr int kSlots = 20;
constexpr size_t kChannelSize = 52;
constexpr size_t kChannelChars = 50;  // significant characters of a channel name
constexpr int kMsgSize = 3000;        // received messages and nested work buffers
// A query's answer: the room that the askers' reply buffers (the message service's RPC reply
// and the browser's) hold.
constexpr int kAnswerSize = IPC_REPLY_MAX;
constexpr size_t kReporterChars = 49;   // "from" and "code" of an error report
constexpr size_t kReportChars = 1499;   // its "message"
// An event for "notify" holding the largest accepted report, every character escaped (3 bytes).
constexpr int kEventSize = static_cast<int>(sizeof "cmd=event&event=949&from=&message=" +
                                            3 * (kReporterChars + kReportChars));
constexpr int kEventFirst = 940, kEventLast = 949;  // event numbers of error reports
// Times of the timed action, in seconds: a time in the past (negative) means the next tick.
constexpr int32_t kTaskTimeMin = 0;
constexpr size_t kProgramChars = 499;
constexpr size_t kTaskNameChars = 30;
constexpr int kFreememLimit = 5000;  // kB
constexpr const char *kVersion = "$Revision: 1.3.6.1 $";
constexpr const char *kParamNames = "pid,vsz,vsz_max,rss,rss_max,level,failed";

#define WTRACE(fmt, ...) trace_printf("wardend:%s: " fmt, __func__ __VA_OPT__(, ) __VA_ARGS__)

// One watched daemon. Free while channel[0] is 0.
struct daemon_slot {
  char channel[kChannelSize];
  int32_t pid;
  int32_t level;         // sacrifice level under low memory
  int32_t failed;        // ticks spent on this daemon since its last answered ping
  int32_t mem_failures;  // failed memory tests since registration
  int32_t vsz_max;       // kB, <= 0: no limit
  int32_t rss_max;       // kB, <= 0: no limit
  int32_t rss;           // kB, last measured
  int32_t vsz;           // kB, last measured
  int32_t seq;           // outstanding ping, 0 when none
  // Start time of the process (clock ticks since boot, from /proc/<pid>/stat) at registration,
  // 0 when unknown: a pid is only killed while it still belongs to the process that registered.
  unsigned long long started;
};

struct queued_task {
  char name[32];
  int32_t time_left;  // seconds
  char command[500];
};

struct wardend_state {
  std::array<daemon_slot, kSlots> table{};
  int debug = 0;
  int power = 1;
  int freemem_limit = kFreememLimit;
  int32_t ping_seq = 1;
  int failed_objs = 0;
  long ticks = 0;
  int cursor = 0;
  queued_task task{};
  long tick_ms = 10000;
  std::string meminfo = "/proc/meminfo";
};

bool in_use(const daemon_slot &s) { return s.channel[0] != 0; }
void free_slot(daemon_slot &s) { s = daemon_slot{}; }

// ---------------------------------------------------------------------------------------------
// Message arguments

enum class arg { absent, ok, too_long };

// Reads the value of `key` when present and at most `limit` characters. An over-long value is
// refused with a trace, never cut. An empty value counts as absent, as it does for every reader
// of the message service.
arg get_arg(const char *key, const char *msg, std::string &out, size_t limit) {
  std::array<char, kMsgSize + 1> buf;
  int n = cmd_arg_nget(key, msg, buf.data(), static_cast<int>(buf.size()));
  out.clear();
  if (n == 0) return arg::absent;
  if (n < 0 || static_cast<size_t>(n) > limit) {
    trace_printf("wardend:get_arg: WARDEND=> value of \"%s\" longer than %zu characters, refused",
                 key, limit);
    return arg::too_long;
  }
  out.assign(buf.data(), static_cast<size_t>(n));
  return arg::ok;
}

// Reads a decimal number; false when absent or not a number (traced).
bool get_int(const char *key, const char *msg, int32_t &out) {
  std::string text;
  if (get_arg(key, msg, text, 20) != arg::ok) return false;
  char *end = nullptr;
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || v < INT32_MIN || v > INT32_MAX) {
    trace_printf("wardend:get_int: WARDEND=> \"%s\" is not a number: %s", key, text.c_str());
    return false;
  }
  out = static_cast<int32_t>(v);
  return true;
}

// True when `key` stands in the message, with or without a value ("cmd=que&list").
bool has_key(const char *msg, std::string_view key) {
  std::string_view m(msg);
  size_t pos = 0;
  while (pos <= m.size()) {
    size_t end = m.find('&', pos);
    if (end == std::string_view::npos) end = m.size();
    std::string_view pair = m.substr(pos, end - pos);
    if (pair == key || (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '='))
      return true;
    pos = end + 1;
  }
  return false;
}

template <size_t N>
void copy_field(char (&field)[N], std::string_view text) {
  size_t n = std::min(text.size(), N - 1);  // callers have checked the length already
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// ---------------------------------------------------------------------------------------------
// Processes and memory

// The signal mask the daemon started with; its loop blocks SIGCHLD outside the wait for
// messages, and the shells it starts get the original mask back.
sigset_t g_start_mask;

// Starts `command` through "/bin/sh -c" in the background: the loop never waits for a shell
// (a long command would hold up messages and shift the ticks); reap_shells collects it when it
// ends. Returns the shell's pid, or -1.
pid_t run_shell(const char *command) {
  char sh[] = "sh", dash_c[] = "-c";
  std::string cmd(command);
  char *argv[] = {sh, dash_c, cmd.data(), nullptr};
  pid_t pid = ::fork();
  if (pid < 0) {
    WTRACE("WARDEND=> fork failed: %s", std::strerror(errno));
    return -1;
  }
  if (pid == 0) {
    ::sigprocmask(SIG_SETMASK, &g_start_mask, nullptr);
    ::execve("/bin/sh", argv, environ);
    ::_exit(127);
  }
  return pid;
}

// Collects every shell that has ended, so that none is left as a zombie.
void reap_shells(const wardend_state &st) {
  int status = 0;
  for (pid_t pid; (pid = ::waitpid(-1, &status, WNOHANG)) > 0;)
    if (st.debug > 0) WTRACE("WARDEND(%d)-> shell %d ended, status %d", st.debug, pid, status);
}

// Reads at most `limit` bytes of a text file; false when it cannot be opened.
bool read_text(const std::string &path, std::string &out, size_t limit) {
  vela::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  out.assign(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    ssize_t n = ::read(fd.get(), out.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return true;
}

// The decimal number after `label` at the start of a line, or -1 when there is none.
long field_kb(const std::string &text, std::string_view label) {
  size_t pos = 0;
  while (pos < text.size()) {
    if (std::string_view(text).substr(pos).starts_with(label)) {
      const char *p = text.c_str() + pos + label.size();
      char *end = nullptr;
      long v = std::strtol(p, &end, 10);
      return end == p || v < 0 ? -1 : std::min<long>(v, INT32_MAX);
    }
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return -1;
}

// Current virtual and resident size of `pid` in kB. -2 for an illegal pid, -1 when the process
// cannot be read, 1 otherwise; a figure missing from the status text is left as it was.
// The whole status file is read: on current kernels "VmRSS:" lies well beyond its first 600 bytes.
int pid_ctrl(const wardend_state &st, int32_t pid, int32_t &vsz, int32_t &rss) {
  if (pid <= 0) {
    WTRACE("WARDEND(%d)-> Illegal pid (err acc pid %d)", st.debug, pid);
    return -2;
  }
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", pid);
  std::string text;
  if (!read_text(path, text, 8192)) {
    WTRACE("WARDEND=> Error accessing pid info");
    return -1;
  }
  if (long v = field_kb(text, "VmSize:"); v >= 0) vsz = static_cast<int32_t>(v);
  if (long r = field_kb(text, "VmRSS:"); r >= 0) rss = static_cast<int32_t>(r);
  return 1;
}

// Start time of `pid` in clock ticks since boot, 0 when unknown.
unsigned long long start_time(int32_t pid) {
  if (pid <= 0) return 0;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  std::string text;
  if (!read_text(path, text, 4096)) return 0;
  // The command name may hold blanks and parentheses: the fields start after the last ")".
  size_t p = text.rfind(')');
  if (p == std::string::npos) return 0;
  const char *s = text.c_str() + p + 1;
  for (int field = 3; field < 22; ++field) {  // starttime is field 22
    while (*s == ' ') ++s;
    while (*s && *s != ' ') ++s;
  }
  char *end = nullptr;
  unsigned long long v = std::strtoull(s, &end, 10);
  return end == s ? 0 : v;
}

// MemFree + Cached in kB; 0 for an empty file, -1 when it cannot be read, -2 when the text has
// no "MemFree:" (the figure is not available then; a missing "Cached:" counts as 0).
long freemem(const wardend_state &st, long *mem_free = nullptr, long *cached = nullptr) {
  std::string text;
  if (!read_text(st.meminfo, text, 8192)) {
    WTRACE("WARDEND=> Error accessing meminfo");
    return -1;
  }
  if (text.empty()) return 0;
  long f = field_kb(text, "MemFree:");
  if (f < 0) return -2;
  long c = std::max(0L, field_kb(text, "Cached:"));
  if (mem_free) *mem_free = f;
  if (cached) *cached = c;
  return f + c;
}

int kill_daemon(const wardend_state &st, int32_t pid, int sig) {
  if (pid <= 0) {
    WTRACE("WARDEND(%d)-> Illegal pid.(%d)", st.debug, pid);
    return -2;
  }
  if (::kill(pid, sig) == 0) return 0;
  WTRACE("WARDEND(%d)->Failed kill(%d,%d) testing kill -9", st.debug, pid, sig);
  if (::kill(pid, SIGKILL) == 0) return 0;
  WTRACE("WARDEND(%d)->Error unable to kill (%d,9)", st.debug, pid);
  return -1;
}

// Kills a watched daemon, but only while its pid still belongs to the process that registered:
// a pid that has been reused by another process is never signalled.
int kill_watched(const wardend_state &st, const daemon_slot &s, int sig) {
  unsigned long long now = start_time(s.pid);
  if (s.pid > 0 && (s.started == 0 || now != s.started)) {
    WTRACE("WARDEND(%d)-> pid %d no longer belongs to %s, not killed", st.debug, s.pid, s.channel);
    return -1;
  }
  return kill_daemon(st, s.pid, sig);
}

// Sends `text` to a peer. A peer whose queue is full costs the daemon a few milliseconds at
// most (the message service gives up on it); the message is then dropped with a trace. Other
// failures (nobody owns the channel) are ignored, as they always were.
void send_to(const char *channel, const char *text) {
  if (ipc_send_msg(channel, text) < 0 && errno == EAGAIN)
    trace_printf("wardend:send_to: WARDEND=> %s not reachable (%s), message dropped: %.60s", channel,
                 std::strerror(errno), text);
}

// Memory test of one daemon: -1 when its figures cannot be read, 0 when over a limit (it is asked
// to restart), 1 when within its limits.
int daemon_mem_chk(wardend_state &st, daemon_slot &s) {
  if (pid_ctrl(st, s.pid, s.vsz, s.rss) < 0) {
    WTRACE("WARDEND(%d)-> Cant find pid %d", st.debug, s.pid);
    return -1;
  }
  bool fail = false;
  if (s.vsz_max > 0 && s.vsz > s.vsz_max) {
    fail = true;
    WTRACE("WARDEND(%d)-> ##vszMem failed: %d / %d  times=%d ", st.debug, s.vsz, s.vsz_max,
           s.mem_failures + 1);
  } else if (s.rss_max >= 1 && s.rss > s.rss_max) {
    fail = true;
    WTRACE("WARDEND(%d)-> ##rssMem failed: %d / %d times=%d", st.debug, s.rss, s.rss_max,
           s.mem_failures + 1);
  }
  if (fail) {
    ++s.mem_failures;
    WTRACE("WARDEND(%d)-> Send kill to %s.", st.debug, s.channel);
    send_to(s.channel, "cmd=restart");
    return 0;
  }
  if (st.debug > 0)
    WTRACE("WARDEND(%d)-> Mem test ok vsz = %d rss = %d times = %d", st.debug, s.vsz, s.rss,
           s.mem_failures);
  return 1;
}

void pause_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Kills, with SIGTERM, every daemon chosen by `pick` that failed a memory test; frees their slots.
template <typename Pick>
void sacrifice(wardend_state &st, Pick pick) {
  for (auto &s : st.table) {
    if (in_use(s) && pick(s) && s.mem_failures > 0 && s.pid > 0 &&
        kill_watched(st, s, SIGTERM) == 0) {
      WTRACE("WARDEND(%d)-> killed %s (pid %d, level %d) for memory", st.debug, s.channel, s.pid,
             s.level);
      free_slot(s);
    }
  }
}

// Free-memory check at the end of each pass: when memory is low, daemons that failed a memory
// test are killed, level 1 first, then level 2, then any level, until memory is back.
void totmemtest(wardend_state &st) {
  long f = freemem(st);
  if (f == -2) {
    WTRACE("WARDEND(%d)-> meminfo shows no MemFree, free memory not checked", st.debug);
    return;
  }
  if (f > st.freemem_limit) {
    if (st.debug > 0) WTRACE("WARDEND(%d)-> mem: %ld kb", st.debug, f);
    return;
  }
  WTRACE("WARDEND(%d)->+++ Warning memory low:%ld , Fixing problem.+++", st.debug, f);
  for (auto &s : st.table)
    if (in_use(s) && s.pid != 0) daemon_mem_chk(st, s);
  long settle = st.tick_ms / 5;

  sacrifice(st, [](const daemon_slot &s) { return s.level == 1; });
  pause_ms(settle);
  f = freemem(st);
  if (f > st.freemem_limit) {
    if (st.debug > 0) WTRACE("WARDEND(%d)-> ---Problem fixed mem: %ld kb---(1)", st.debug, f);
    return;
  }
  WTRACE("WARDEND(%d)->Level 1 failed, testing level 2.", st.debug);
  sacrifice(st, [](const daemon_slot &s) { return s.level == 2; });
  pause_ms(settle);
  f = freemem(st);
  if (f > st.freemem_limit) {
    WTRACE("WARDEND(%d)-> --- Problem fixed mem: %ld kb---(2)", st.debug, f);
    return;
  }
  WTRACE("WARDEND(%d)->Level 2 failed, testing level 3+.", st.debug);
  sacrifice(st, [](const daemon_slot &) { return true; });
  pause_ms(settle);
  f = freemem(st);
  if (f > st.freemem_limit) {
    WTRACE("WARDEND(%d)-> --- Problem fixed mem: %ld kb---(3+)", st.debug, f);
    return;
  }
  WTRACE("WARDEND(%d)->Level 3+ failed, try reboot...", st.debug);
}

// ---------------------------------------------------------------------------------------------
// Commands

using handler = void (*)(wardend_state &, const char *);

void cmd_que(wardend_state &st, const char *msg);

// Sends `text` to the asker, or writes it to the trace when the asker is "console".
void deliver(const std::string &to, const char *text) {
  if (to == "console") trace_printf("wardend:%s: %s", "cmd_query", text);
  else send_to(to.c_str(), text);
}

const daemon_slot *find_slot(const wardend_state &st, std::string_view channel) {
  for (const auto &s : st.table)
    if (in_use(s) && channel == s.channel) return &s;
  return nullptr;
}

// The "stats" answer: the list of daemons, a header, and one line of figures per daemon. When
// the whole table does not fit, the answer holds as many whole daemons (list entry and line) as
// fit, in table order, and "cut" = the number left out.
bool stats_answer(const wardend_state &st, char *ans) {
  std::vector<const daemon_slot *> watched;
  for (const auto &s : st.table)
    if (in_use(s)) watched.push_back(&s);
  const std::string head(ans);
  for (size_t n = watched.size() + 1; n-- > 0;) {
    std::strcpy(ans, head.c_str());
    std::string list = "parameters:header,";
    for (size_t i = 0; i < n; ++i) (list += watched[i]->channel) += ',';
    bool fits = cmd_arg_nput("answer", list.c_str(), ans, kAnswerSize) == 0 &&
                cmd_arg_nput("header", "pid,vsz/m,rss/m,level,failed", ans, kAnswerSize) == 0;
    for (size_t i = 0; fits && i < n; ++i) {
      const daemon_slot &s = *watched[i];
      char line[128];
      std::snprintf(line, sizeof line, "%d,%d/%d,%d/%d,%d,%d\n", s.pid, s.vsz, s.vsz_max, s.rss,
                    s.rss_max, s.level, s.failed);
      fits = cmd_arg_nput(s.channel, line, ans, kAnswerSize) == 0;
    }
    if (fits && n < watched.size())
      fits = cmd_arg_nput("cut", std::to_string(watched.size() - n).c_str(), ans, kAnswerSize) == 0;
    if (fits) {
      if (n < watched.size())
        WTRACE("WARDEND(%d)-> stats answer holds %zu of %zu daemons", st.debug, n, watched.size());
      return true;
    }
  }
  std::strcpy(ans, head.c_str());
  return false;
}

// One figure of a daemon by its parameter name; empty for an unknown name.
std::string slot_param(const daemon_slot &s, std::string_view name) {
  const std::pair<const char *, int32_t> fields[] = {
      {"pid", s.pid},         {"vsz", s.vsz},     {"vsz_max", s.vsz_max}, {"rss", s.rss},
      {"rss_max", s.rss_max}, {"level", s.level}, {"failed", s.failed}};
  for (auto &[n, v] : fields)
    if (name == n) return std::to_string(v);
  return "";
}

// The nested browse of "parameters": groups, daemons, a daemon's parameter names, one figure.
// Each level is a message nested as the value of the level above. False when it does not fit.
bool parameters_answer(const wardend_state &st, const std::string &get, char *ans) {
  std::array<char, kMsgSize> params{}, daemons{}, inner{}, level3{}, level4{}, wrapped{};
  if (cmd_arg_nget("parameters", get.c_str(), params.data(), kMsgSize) <= 0) {
    std::strcpy(inner.data(), "daemons,");
  } else if (cmd_arg_nget("daemons", params.data(), daemons.data(), kMsgSize) <= 0) {
    std::string list;
    for (const auto &s : st.table)
      if (in_use(s)) (list += s.channel) += ',';
    WTRACE("daemon list");
    if (cmd_arg_nput("daemons", list.c_str(), inner.data(), kMsgSize) < 0) return false;
  } else {
    std::string_view dv(daemons.data());
    size_t eq = dv.find('=');
    std::string name(dv.substr(0, eq));
    if (name.size() > kChannelChars) {
      WTRACE("WARDEND(%d)-> daemon name longer than %zu characters, refused", st.debug, kChannelChars);
      return false;
    }
    const daemon_slot *s = find_slot(st, name);
    if (eq == std::string_view::npos) {
      if (cmd_arg_nput(name.c_str(), s ? kParamNames : "", level3.data(), kMsgSize) < 0) return false;
    } else {
      std::array<char, kMsgSize> pname{};
      if (cmd_arg_nget(name.c_str(), daemons.data(), pname.data(), kMsgSize) <= 0) {
        WTRACE("error - impossible state");
        if (cmd_arg_nput(name.c_str(), "", level3.data(), kMsgSize) < 0) return false;
      } else if (!s) {
        if (cmd_arg_nput(name.c_str(), "", level3.data(), kMsgSize) < 0) return false;
      } else {
        std::string v = slot_param(*s, pname.data());
        if (cmd_arg_nput(pname.data(), v.c_str(), level4.data(), kMsgSize) < 0 ||
            cmd_arg_nput(name.c_str(), level4.data(), level3.data(), kMsgSize) < 0)
          return false;
      }
    }
    if (cmd_arg_nput("daemons", level3.data(), inner.data(), kMsgSize) < 0) return false;
  }
  return cmd_arg_nput("parameters", inner.data(), wrapped.data(), kMsgSize) == 0 &&
         cmd_arg_nput("get", wrapped.data(), ans, kAnswerSize) == 0;
}

void cmd_query(wardend_state &st, const char *msg) {
  std::string from, seq, get;
  if (get_arg("from", msg, from, 59) != arg::ok) return;  // nowhere to answer
  arg has_seq = get_arg("seq", msg, seq, 29);
  if (has_seq == arg::too_long || get_arg("get", msg, get, kMsgSize - 1) == arg::too_long) return;

  std::array<char, kAnswerSize> ans{};
  cmd_arg_nput("cmd", "reply", ans.data(), kAnswerSize);
  cmd_arg_nput("from", "wardend", ans.data(), kAnswerSize);
  if (has_seq == arg::ok) cmd_arg_nput("seq", seq.c_str(), ans.data(), kAnswerSize);
  std::array<char, kAnswerSize> head = ans;

  bool fits = true;
  if (get == "id") fits = cmd_arg_nput("answer", kVersion, ans.data(), kAnswerSize) == 0;
  else if (get == "status") fits = cmd_arg_nput("answer", "OK", ans.data(), kAnswerSize) == 0;
  else if (get == "stats") fits = stats_answer(st, ans.data());
  else if (get.starts_with("parameters")) fits = parameters_answer(st, get, ans.data());
  if (!fits) {
    // Never half an answer: the asker gets the bare reply, without the part that did not fit.
    WTRACE("WARDEND(%d)-> answer to \"%s\" does not fit in %d bytes, sent without it", st.debug,
           get.c_str(), kAnswerSize);
    ans = head;
  }
  deliver(from, ans.data());
}

void cmd_reply(wardend_state &st, const char *msg) {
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

void cmd_kill(wardend_state &, const char *msg) {
  int32_t pid = 0, sig = 0;
  get_int("pid", msg, pid);
  get_int("sig", msg, sig);
  int r = 0;
  errno = 0;
  if (pid >= 1) r = ::kill(pid, sig);
  WTRACE("WARDEND(%d)-> kill msg = %d , errno = %s", pid, r, std::strerror(errno));
}

void cmd_start(wardend_state &, const char *msg) {
  std::string program;
  if (get_arg("program", msg, program, kProgramChars) != arg::ok) return;
  WTRACE("WARDEND(1)-> Start %s.", program.c_str());
  // Started in the background: the shell returns at once and the loop reaps it.
  run_shell((program + " &").c_str());
}

void cmd_reboot(wardend_state &, const char *) {
  WTRACE("###WARDEND-> Rebooting system.###");
  run_shell((shell_quote(vela::path("/sbin/init")) + " 6").c_str());
}

void cmd_disconnect(wardend_state &st, const char *msg) {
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

void cmd_watchme(wardend_state &st, const char *msg) {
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
  s = daemon_slot{};
  copy_field(s.channel, from);
  s.pid = pid;
  s.level = 1;
  s.started = start_time(pid);

  // Current sizes, read once when a limit is derived from them.
  int32_t vsz = 0, rss = 0;
  int have = 0;  // 0 not read yet, 1 read, -1 unreadable
  auto current = [&] {
    if (have == 0) have = pid_ctrl(st, pid, vsz, rss) > 0 ? 1 : -1;
    return have > 0;
  };
  int32_t v = 0;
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

void cmd_ignoreme(wardend_state &st, const char *msg) {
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

void cmd_updatecfg(wardend_state &, const char *) {
  char out[128] = "";
  cmd_arg_nput("cmd", "config", out, sizeof out);
  cmd_arg_nput("from", "wardend", out, sizeof out);
  WTRACE("WARDEND(1)-> Update cfg recived, sending: %s.", out);
  send_to("bootapp", out);
}

void cmd_flashcfg(wardend_state &st, const char *) {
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
  return std::strtol(text.c_str(), nullptr, 10);  // 0 without digits, saturated on overflow
}

void cmd_reporterr(wardend_state &, const char *msg) {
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

void cmd_que(wardend_state &st, const char *msg) {
  queued_task &t = st.task;
  std::string name;
  if (has_key(msg, "add")) {
    if (get_arg("add", msg, name, kTaskNameChars) != arg::ok) return;
    int32_t time = 0;
    bool has_time = get_int("time", msg, time);
    // Any 32-bit time is taken: a negative one (already past) runs at the next tick, and the
    // count-down by whole ticks then never leaves the 32-bit range.
    if (has_time) time = std::max(time, kTaskTimeMin);
    if (t.name[0] && name == t.name) {
      if (has_time && time < t.time_left) t.time_left = time;
      return;
    }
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
    t.time_left = t.time_left > 10 ? t.time_left - 10 : 0;
    if (t.time_left <= 0) {
      WTRACE("WARDEND() Action (%s) done @ %ld.", t.name, st.ticks * 10);
      run_shell(t.command);
      clear_task(t);
    }
  } else if (st.debug > 0) {
    WTRACE("WARDEND(1)-> Unknown que cmd => %s.", msg);
  }
}

void print_mem(const wardend_state &st) {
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

void print_all(const wardend_state &st) {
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

void cmd_debug(wardend_state &st, const char *msg) {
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

constexpr command kCommands[] = {
    {"query", cmd_query},         {"reply", cmd_reply},         {"kill", cmd_kill},
    {"start", cmd_start},         {"reboot", cmd_reboot},       {"disconnect", cmd_disconnect},
    {"watchme", cmd_watchme},     {"ignoreme", cmd_ignoreme},   {"updatecfg", cmd_updatecfg},
    {"flashcfg", cmd_flashcfg},   {"reporterr", cmd_reporterr}, {"que", cmd_que},
    {"debug", cmd_debug},
};

void dispatch(wardend_state &st, const char *msg) {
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

// ---------------------------------------------------------------------------------------------
// The tick

void ping(wardend_state &st, daemon_slot &s) {
  if (st.ping_seq <= 0) st.ping_seq = 1;
  char msg[128];
  std::snprintf(msg, sizeof msg, "%s&seq=%d", "cmd=query&from=wardend&get=status", st.ping_seq);
  send_to(s.channel, msg);
  s.seq = st.ping_seq;
  st.ping_seq = st.ping_seq == INT32_MAX ? 1 : st.ping_seq + 1;
}

void tick(wardend_state &st) {
  cmd_que(st, "cmd=que&check=action");

  daemon_slot *cur = &st.table[st.cursor];
  if (!in_use(*cur) || cur->failed == 0) {
    if (st.debug > 0) WTRACE("WARDEND(%d)->last test ok", st.debug);
    int next = -1;
    for (int i = st.cursor + 1; i < kSlots && next < 0; ++i)
      if (in_use(st.table[i])) next = i;
    if (next < 0) {
      totmemtest(st);
      for (int i = 0; i < kSlots && next < 0; ++i)
        if (in_use(st.table[i])) next = i;
      if (next < 0) return;
    }
    st.cursor = next;
    cur = &st.table[next];
  }

  daemon_slot &s = *cur;
  if (st.debug > 0) WTRACE("WARDEND(%d)->[%s] test status %d", st.debug, s.channel, s.failed);
  switch (s.failed) {
    case 0:
      daemon_mem_chk(st, s);
      ping(st, s);
      break;
    case 1:
    case 2:
      ping(st, s);
      break;
    case 3:
      if (kill_watched(st, s, SIGTERM) == 0) {
        WTRACE("WARDEND(%d)->Killing daemon [%s] DONE!", st.debug, s.channel);
        free_slot(s);
      } else {
        WTRACE("WARDEND(%d)->###Killing daemon [%s] FAILED!\n###", st.debug, s.channel);
      }
      break;
    case 4:
      WTRACE("WARDEND(%d)-> Error state 4", st.debug);
      break;
    default:
      WTRACE("WARDEND(%d)-> Error state %d , removing obj.", st.debug, s.failed);
      free_slot(s);
      ++st.failed_objs;
      break;
  }
  if (in_use(s)) ++s.failed;
}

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
  trace_init(argc, argv);
  trace_handle mod = trace_install_master_module("wardend", 2, nullptr);
  wardend_state st;
  // "+wardend:N" on the command line or in VELA_TRACE starts the daemon at debug level N.
  if (mod && (*mod & TRACE_ENABLED)) st.debug = static_cast<int>(*mod & TRACE_LEVEL_MASK);
  st.tick_ms = env_long("VELA_WARDEND_TICK_MS", 10000, 1, 3600000);
  if (const char *m = std::getenv("VELA_WARDEND_MEMINFO"); m && *m) st.meminfo = vela::path(m);
  trace_printf("wardend:%s: WARDEND-> started", "main");

  // A peer that does not read must never hold up the loop: sends give up after a few ms.
  ipc_set_send_wait(IPC_DAEMON_SEND_WAIT_MS);
  int fd = ipc_init("wardend");
  if (fd <= 0) {
    trace_printf("wardend:%s: WARDEND=> Can't open ipc fd", "main");
    return 0;
  }

  // Shells run in the background: SIGCHLD is only let through while the loop waits, so an
  // ended shell wakes it and is reaped at once.
  sigset_t wait_mask, chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &chld, &g_start_mask);
  wait_mask = g_start_mask;
  sigdelset(&wait_mask, SIGCHLD);
  struct sigaction sa {};
  sa.sa_handler = [](int) {};
  ::sigaction(SIGCHLD, &sa, nullptr);

  using clock = std::chrono::steady_clock;
  const auto period = std::chrono::milliseconds(st.tick_ms);
  auto next_tick = clock::now() + period;
  std::array<char, kMsgSize> msg{};
  for (;;) {
    reap_shells(st);
    // The remaining time carries over between messages, so traffic never delays the tick.
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(next_tick - clock::now());
    if (left.count() < 0) left = left.zero();
    timespec ts{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fd, &rd);
    int r = ::pselect(fd + 1, &rd, nullptr, nullptr, &ts, &wait_mask);
    if (r < 0) {
      if (errno == EINTR) continue;
      trace_printf("wardend:%s: WARDEND=> select failed: %s", "main", std::strerror(errno));
      pause_ms(100);
      continue;
    }
    if (r == 0) {
      if (st.power >= 1) tick(st);
      // Timed from the end of this tick: a long tick (the free-memory check's pauses) never
      // makes the next one follow at once.
      next_tick = clock::now() + period;
      continue;
    }
    if (ipc_nrecv_msg("wardend", msg.data(), kMsgSize) < 0) {
      if (errno == EMSGSIZE) {
        // Consumed whole and dropped; the channel itself is sound, and re-opening it would lose
        // the messages queued behind this one.
        trace_printf("wardend:%s: WARDEND=> message longer than %d bytes dropped", "main", kMsgSize);
        continue;
      }
      trace_printf("wardend:%s: WARDEND_FIFO=> Restarting FIFO!", "main");
      ipc_close("wardend");
      while ((fd = ipc_init("wardend")) <= 0) {
        trace_printf("wardend:%s: WARDEND=> Can't open ipc fd", "main");
        pause_ms(1000);
      }
      continue;
    }
    dispatch(st, msg.data());
  }
}
