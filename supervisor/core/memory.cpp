#include "memory.hpp"

#include <signal.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "vela/clock.hpp"
#include "wtrace.hpp"

namespace vela::wardend {
namespace {

// After low-memory kills: the longest wait for the killed daemons to end, and how often to look.
constexpr int64_t kSettleMs = 2000;
constexpr int64_t kEndPollMs = 20;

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

// The state letter and the start time (clock ticks since boot) of `pid` from /proc/<pid>/stat;
// false when the process cannot be read (it is gone).
bool read_stat(const State &st, int32_t pid, char &state, unsigned long long &start) {
  if (pid <= 0) return false;
  std::string text;
  if (!st.host.read_proc(pid, "stat", text, 4096)) return false;
  // The command name may hold blanks and parentheses: the fields start after the last ")".
  size_t p = text.rfind(')');
  if (p == std::string::npos) return false;
  const char *s = text.c_str() + p + 1;
  while (*s == ' ') ++s;
  state = *s;
  for (int field = 3; field < 22; ++field) {  // starttime is field 22
    while (*s == ' ') ++s;
    while (*s && *s != ' ') ++s;
  }
  char *end = nullptr;
  unsigned long long v = std::strtoull(s, &end, 10);
  start = end == s ? 0 : v;
  return true;
}

// A daemon killed for memory, until it has ended.
struct victim {
  std::string channel;
  int32_t pid;
  unsigned long long started;
};

// True once the process that registered has ended: its pid is gone, the process is a zombie
// (its memory is released on exit, before its parent collects it), or the pid belongs to another
// process now.
bool ended(const State &st, const victim &v) {
  char state = 0;
  unsigned long long start = 0;
  if (!read_stat(st, v.pid, state, start)) return true;
  return state == 'Z' || state == 'X' || start != v.started;
}

// Kills, with SIGTERM, every daemon chosen by `pick` that failed a memory test; frees their
// slots and returns them.
template <typename Pick>
std::vector<victim> sacrifice(State &st, Pick pick) {
  std::vector<victim> killed;
  for (auto &s : st.table) {
    if (in_use(s) && pick(s) && s.mem_failures > 0 && s.pid > 0 &&
        kill_watched(st, s, SIGTERM) == 0) {
      WTRACE("WARDEND(%d)-> killed %s (pid %d, level %d) for memory", st.debug, s.channel, s.pid,
             s.level);
      killed.push_back({s.channel, s.pid, s.started});
      free_slot(s);
    }
  }
  return killed;
}

// Free memory is only worth reading again once the killed daemons have ended: a daemon handling
// SIGTERM may take a while, and reading too early would sacrifice the next level for nothing.
// Waits until every one has ended, or kSettleMs at most (one that lingers is traced).
void wait_ended(State &st, std::vector<victim> killed) {
  Clock &clock = vela::clock();
  const int64_t deadline = clock.monotonic_ms() + kSettleMs;
  for (;;) {
    std::erase_if(killed, [&](const victim &v) { return ended(st, v); });
    int64_t left = deadline - clock.monotonic_ms();
    if (killed.empty() || left <= 0) break;
    clock.sleep_ms(std::min(left, kEndPollMs));
  }
  for (const victim &v : killed)
    WTRACE("WARDEND(%d)-> %s (pid %d) still running %lld ms after SIGTERM", st.debug,
           v.channel.c_str(), v.pid, static_cast<long long>(kSettleMs));
}

}  // namespace

// The whole status file is read: on current kernels "VmRSS:" lies well beyond its first 600 bytes.
int pid_ctrl(const State &st, int32_t pid, int32_t &vsz, int32_t &rss) {
  if (pid <= 0) {
    WTRACE("WARDEND(%d)-> Illegal pid (err acc pid %d)", st.debug, pid);
    return -2;
  }
  std::string text;
  if (!st.host.read_proc(pid, "status", text, 8192)) {
    WTRACE("WARDEND=> Error accessing pid info");
    return -1;
  }
  if (long v = field_kb(text, "VmSize:"); v >= 0) vsz = static_cast<int32_t>(v);
  if (long r = field_kb(text, "VmRSS:"); r >= 0) rss = static_cast<int32_t>(r);
  return 1;
}

unsigned long long start_time(const State &st, int32_t pid) {
  char state = 0;
  unsigned long long start = 0;
  return read_stat(st, pid, state, start) ? start : 0;
}

long freemem(const State &st, long *mem_free, long *cached) {
  std::string text;
  if (!st.host.read_meminfo(text, 8192)) {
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

int kill_daemon(const State &st, int32_t pid, int sig) {
  if (pid <= 0) {
    WTRACE("WARDEND(%d)-> Illegal pid.(%d)", st.debug, pid);
    return -2;
  }
  if (st.host.kill(pid, sig) == 0) return 0;
  WTRACE("WARDEND(%d)->Failed kill(%d,%d) testing kill -9", st.debug, pid, sig);
  if (st.host.kill(pid, SIGKILL) == 0) return 0;
  WTRACE("WARDEND(%d)->Error unable to kill (%d,9)", st.debug, pid);
  return -1;
}

int kill_watched(const State &st, const daemon_slot &s, int sig) {
  unsigned long long now = start_time(st, s.pid);
  if (s.pid > 0 && (s.started == 0 || now != s.started)) {
    WTRACE("WARDEND(%d)-> pid %d no longer belongs to %s, not killed", st.debug, s.pid, s.channel);
    return -1;
  }
  return kill_daemon(st, s.pid, sig);
}

int daemon_mem_chk(State &st, daemon_slot &s) {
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

void totmemtest(State &st) {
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

  // The sacrifice stages: who is killed, and the traces when memory is back or still low.
  struct stage {
    bool (*pick)(const daemon_slot &);
    const char *name, *problem;  // "(1)" ... "(3+)"; the fixed trace's spelling
    bool fixed_always;           // the fixed trace is written whatever the debug level
    const char *failed;
  };
  static constexpr stage kStages[] = {
      {[](const daemon_slot &s) { return s.level == 1; }, "1", "---Problem", false,
       "Level 1 failed, testing level 2."},
      {[](const daemon_slot &s) { return s.level == 2; }, "2", "--- Problem", true,
       "Level 2 failed, testing level 3+."},
      {[](const daemon_slot &) { return true; }, "3+", "--- Problem", true,
       "Level 3+ failed, try reboot..."},
  };
  for (const stage &g : kStages) {
    wait_ended(st, sacrifice(st, g.pick));
    f = freemem(st);
    if (f > st.freemem_limit) {
      if (g.fixed_always || st.debug > 0)
        WTRACE("WARDEND(%d)-> %s fixed mem: %ld kb---(%s)", st.debug, g.problem, f, g.name);
      return;
    }
    WTRACE("WARDEND(%d)->%s", st.debug, g.failed);
  }
}

}  // namespace vela::wardend
