// The supervisor's core in process: commands and their answers, the table's limits, memory tests
// and the free-memory check, and the tick's decisions. The kernel and the shell are a stand-in
// (FakeHost) that records what would have been signalled or run; time is a ManualClock;
// messages go through the real message service in a scratch box.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <climits>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "commands.hpp"
#include "ipc.h"
#include "loop.hpp"
#include "manual_clock.hpp"
#include "memory.hpp"
#include "table.hpp"
#include "tick.hpp"
#include "vela_test.hpp"

namespace {

using namespace vela::wardend;

const std::string kPlenty = "MemTotal: 999999 kB\nMemFree: 500000 kB\nCached: 1000 kB\n";
const std::string kLow = "MemTotal: 999999 kB\nMemFree: 1000 kB\nCached: 1000 kB\n";

// The kernel and the shell as the core sees them.
class FakeHost final : public Host {
 public:
  struct Proc {
    long long vsz = 1000, rss = 400;  // kB; negative: the line is missing
    unsigned long long start = 5000;
    char state = 'S';
    bool exists = true;
  };
  std::map<int32_t, Proc> procs;
  std::string meminfo = kPlenty;
  bool meminfo_readable = true;
  int meminfo_reads = 0;
  std::vector<std::pair<int32_t, int>> signals;  // every signal sent, in order
  std::vector<std::string> shells;
  // The kernel's answer to a signal that reached a process (it may end it, free memory...).
  std::function<void(int32_t pid, int sig)> on_signal;

  bool read_proc(int32_t pid, const char *name, std::string &out, size_t limit) override {
    auto it = procs.find(pid);
    if (it == procs.end() || !it->second.exists) return false;
    const Proc &p = it->second;
    if (std::string(name) == "status") {
      out = "Name:\twatched\nState:\tS (sleeping)\n";
      if (p.vsz >= 0) out += "VmSize:\t" + std::to_string(p.vsz) + " kB\n";
      if (p.rss >= 0) out += "VmRSS:\t" + std::to_string(p.rss) + " kB\n";
    } else {
      // A command name with blanks and parentheses; the start time is field 22.
      out = std::to_string(pid) + " (a) b) " + p.state;
      for (int f = 4; f < 22; ++f) out += " 0";
      out += " " + std::to_string(p.start) + " 0 0\n";
    }
    out.resize(std::min(out.size(), limit));
    return true;
  }
  bool read_meminfo(std::string &out, size_t limit) override {
    ++meminfo_reads;
    out = meminfo.substr(0, limit);
    return meminfo_readable;
  }
  int kill(int32_t pid, int sig) override {
    signals.emplace_back(pid, sig);
    auto it = procs.find(pid);
    if (it == procs.end() || !it->second.exists) {
      errno = ESRCH;
      return -1;
    }
    if (on_signal) on_signal(pid, sig);
    return 0;
  }
  int run_shell(const char *command) override {
    shells.emplace_back(command);
    return 4242;
  }
};

// A channel the test owns, read without waiting.
class Inbox {
 public:
  explicit Inbox(std::string name) : name_(std::move(name)), fd_(ipc_init(name_.c_str())) {
    EXPECT_GT(fd_, 0) << name_;
  }
  ~Inbox() { ipc_close(name_.c_str()); }
  std::vector<std::string> take() {
    std::vector<std::string> out;
    pollfd p{fd_, POLLIN, 0};
    char buf[IPC_MSG_MAX];
    while (::poll(&p, 1, 0) > 0 && ipc_nrecv_msg(name_.c_str(), buf, sizeof buf) >= 0) out.emplace_back(buf);
    return out;
  }

 private:
  std::string name_;
  int fd_;
};

std::string put(const std::string &k, const std::string &v) {
  char buf[IPC_MSG_MAX] = "";
  cmd_arg_nput(k.c_str(), v.c_str(), buf, sizeof buf);
  return buf;
}

std::string watchme(const std::string &from, int pid, const std::string &extra = "") {
  std::string m = "cmd=watchme&from=" + from + "&pid=" + std::to_string(pid);
  return extra.empty() ? m : m + "&" + extra;
}

// The table in use as text: "<slot>:<channel> pid vsz_max rss_max level failed mem_failures".
std::string table_text(const State &st) {
  std::string out;
  for (int i = 0; i < kSlots; ++i) {
    const daemon_slot &s = st.table[i];
    if (!in_use(s)) continue;
    if (!out.empty()) out += "; ";
    out += std::to_string(i) + ":" + s.channel + " " + std::to_string(s.pid) + " " +
           std::to_string(s.vsz_max) + " " + std::to_string(s.rss_max) + " " +
           std::to_string(s.level) + " " + std::to_string(s.failed) + " " +
           std::to_string(s.mem_failures);
  }
  return out;
}

class WardendCore : public ::testing::Test {
 protected:
  WardendCore() {
    for (int32_t pid : {101, 102, 103, 104}) host.procs[pid] = {};
  }
  void run(const std::vector<std::string> &msgs) {
    for (const auto &m : msgs) dispatch(st, m.c_str());
  }
  // Runs `fn` and returns what it traced.
  std::string traced(const std::function<void()> &fn) {
    ::testing::internal::CaptureStderr();
    fn();
    return ::testing::internal::GetCapturedStderr();
  }
  vela::test::BoxEnv box;
  vela::test::ManualClock clock;
  FakeHost host;
  State st{host};
};

// Messages in, messages out: each case starts from an empty table, handles its messages and
// reads what arrived on one channel.
TEST_F(WardendCore, CommandsAndTheirMessages) {
  struct Case {
    const char *what;
    std::vector<std::string> msgs;
    std::string channel;
    std::vector<std::string> expect;
  };
  const std::string two = "cmd=query&from=asker";
  const Case cases[] = {
      {"id with seq", {two + "&get=id&seq=9"}, "asker", {"cmd=reply&from=wardend&seq=9&answer=$Revision: 1.3.6.1 $"}},
      {"status", {two + "&get=status"}, "asker", {"cmd=reply&from=wardend&answer=OK"}},
      {"unknown get", {two + "&get=colour&seq=1"}, "asker", {"cmd=reply&from=wardend&seq=1"}},
      {"no get", {two}, "asker", {"cmd=reply&from=wardend"}},
      {"stats",
       {watchme("a", 101, "maxvsz=100&maxrss=50&level=2"), watchme("b", 102), two + "&get=stats"},
       "asker",
       {"cmd=reply&from=wardend&answer=parameters:header,a,b,&header=pid,vsz/m,rss/m,level,failed"
        "&a=101,0/100,0/50,2,0%0A&b=102,0/0,0/0,1,0%0A"}},
      {"parameters: groups", {two + "&get=parameters"}, "asker",
       {"cmd=reply&from=wardend&" + put("get", put("parameters", "daemons,"))}},
      {"parameters: daemons", {watchme("a", 101), two + "&" + put("get", put("parameters", "daemons"))}, "asker",
       {"cmd=reply&from=wardend&" + put("get", put("parameters", put("daemons", "a,")))}},
      {"parameters: one figure",
       {watchme("a", 101, "level=7"), two + "&" + put("get", put("parameters", put("daemons", put("a", "level"))))},
       "asker",
       {"cmd=reply&from=wardend&" + put("get", put("parameters", put("daemons", put("a", put("level", "7")))))}},
      {"parameters: unwatched daemon", {two + "&" + put("get", put("parameters", put("daemons", "zz")))}, "asker",
       {"cmd=reply&from=wardend&" + put("get", put("parameters", put("daemons", put("zz", ""))))}},
      // A browser page's follow-up query: its query link, the list item, and the asker's channel
      // with a blank after it; the answer goes to the channel without the blank.
      {"follow-up query", {watchme("a", 101), "wardend.cgi?cmd=query&get=parameters=daemons=a&from=asker "}, "asker",
       {"cmd=reply&from=wardend&" + put("get", put("parameters", put("daemons", put("a", "pid,vsz,vsz_max,rss,rss_max,level,failed,"))))}},
      // Dropped queries: nowhere to answer, or a "seq" over 29 characters.
      {"query without from", {"cmd=query&get=id"}, "asker", {}},
      {"over-long seq", {two + "&get=id&seq=" + std::string(30, '1')}, "asker", {}},
      {"longest seq", {two + "&get=status&seq=" + std::string(29, '1')}, "asker",
       {"cmd=reply&from=wardend&seq=" + std::string(29, '1') + "&answer=OK"}},
      {"updatecfg", {"cmd=updatecfg"}, "bootapp", {"cmd=config&from=wardend"}},
      {"error report", {"cmd=reporterr&from=irx&code=3&message=no signal"}, "notify",
       {"cmd=event&event=943&from=irx&message=no signal"}},
      {"error code capped", {"cmd=reporterr&from=irx&code=25"}, "notify",
       {"cmd=event&event=949&from=irx&message=Msg missing!"}},
      {"error code below range", {"cmd=reporterr&from=irx&code=-5&message=x"}, "notify",
       {"cmd=event&event=940&from=irx&message=x"}},
      {"error report without from", {"cmd=reporterr&code=3&message=x"}, "notify", {}},
      {"error report too long", {"cmd=reporterr&from=irx&code=1&message=" + std::string(1500, 'm')}, "notify", {}},
      // Only "query" answers: other commands and unknown ones send nothing back.
      {"silent commands",
       {"cmd=watchme&from=asker&pid=101", "cmd=reply&seq=1", "cmd=que&list", "cmd=debug&level=0", "cmd=nonsense",
        "cmd=" + std::string(25, 'q')},
       "asker",
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    State fresh(host);
    Inbox inbox(c.channel);
    for (const auto &m : c.msgs) dispatch(fresh, m.c_str());
    EXPECT_EQ(inbox.take(), c.expect);
  }
}

// Registration and leaving: which slot a daemon gets, what its limits become (from the stand-in's
// figures: virtual size 1000 kB, resident 400 kB), and what is refused.
TEST_F(WardendCore, RegistrationAndLimits) {
  host.procs[105].vsz = -1;  // figures without a virtual size
  host.procs[106].exists = false;
  struct Case {
    const char *what;
    std::vector<std::string> msgs;
    std::string table;  // table_text afterwards
  };
  const Case cases[] = {
      {"defaults", {watchme("a", 101)}, "0:a 101 0 0 1 0 0"},
      {"memnow below 100 sets no limit", {watchme("a", 101, "memnow=99")}, "0:a 101 0 0 1 0 0"},
      {"memnow from the virtual size", {watchme("a", 101, "memnow=150")}, "0:a 101 1500 1500 1 0 0"},
      {"maxvsz=0 is 110 %", {watchme("a", 101, "maxvsz=0")}, "0:a 101 1100 0 1 0 0"},
      {"maxrss=0 is 110 %", {watchme("a", 101, "maxrss=0")}, "0:a 101 0 440 1 0 0"},
      {"max over memnow", {watchme("a", 101, "memnow=200&maxvsz=5000&level=3")}, "0:a 101 5000 2000 3 0 0"},
      {"memnow capped", {watchme("a", 101, "memnow=2147483647")}, "0:a 101 2147483647 2147483647 1 0 0"},
      {"missing figure", {watchme("a", 105, "memnow=150&maxrss=0")}, "0:a 105 0 440 1 0 0"},
      {"vanished process", {watchme("a", 106, "memnow=150&maxvsz=0")}, "0:a 106 0 0 1 0 0"},
      {"re-registration keeps the slot, resets the figures",
       {watchme("a", 101, "maxvsz=700&level=2"), watchme("b", 102), watchme("a", 103)},
       "0:a 103 0 0 1 0 0; 1:b 102 0 0 1 0 0"},
      {"missing pid or from, over-long or non-numeric",
       {"cmd=watchme&from=c", "cmd=watchme&pid=101", watchme(std::string(51, 'x'), 101),
        "cmd=watchme&from=c&pid=12x"},
       ""},
      {"disconnect and ignoreme free the slot, the next daemon takes it",
       {watchme("a", 101), watchme("b", 102), watchme("c", 103), "cmd=disconnect&from=a",
        "cmd=ignoreme&from=c", watchme("d", 104)},
       "0:d 104 0 0 1 0 0; 1:b 102 0 0 1 0 0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    State fresh(host);
    for (const auto &m : c.msgs) dispatch(fresh, m.c_str());
    EXPECT_EQ(table_text(fresh), c.table);
  }
  // A ping answered with its "seq" resets that daemon's state only.
  run({watchme("a", 101), watchme("b", 102)});
  st.table[0].failed = 2, st.table[0].seq = 17;
  st.table[1].failed = 2, st.table[1].seq = 18;
  EXPECT_NE(traced([&] { run({"cmd=reply&seq=18", "cmd=reply&seq=99", "cmd=reply"}); })
                .find("unknown seq received"),
            std::string::npos);
  EXPECT_EQ(table_text(st), "0:a 101 0 0 1 2 0; 1:b 102 0 0 1 0 0");
}

// Twenty daemons at most; re-registration still works with the table full; a channel name has
// 50 significant characters; "stats" holds whole daemons only and says how many it left out.
TEST_F(WardendCore, TableLimits) {
  auto name = [](int i) { return std::string(48, 'd') + (i < 10 ? "0" : "") + std::to_string(i); };
  std::string trace = traced([&] {
    for (int i = 0; i < 21; ++i) run({watchme(name(i), 101, "maxvsz=2000000000&maxrss=2000000000&level=-2000000000")});
    run({watchme(name(5), 102)});
  });
  EXPECT_NE(trace.find("err: Max num of daemons"), std::string::npos);
  int used = 0;
  for (const auto &s : st.table) used += in_use(s);
  EXPECT_EQ(used, kSlots);
  EXPECT_EQ(find_slot(st, name(20)), nullptr);
  EXPECT_EQ(find_slot(st, name(5))->pid, 102);
  EXPECT_EQ(find_slot(st, name(5)), &st.table[5]);

  Inbox asker("asker");
  run({"cmd=query&from=asker&get=stats"});
  auto answers = asker.take();
  ASSERT_EQ(answers.size(), 1u);
  const std::string &stats = answers[0];
  EXPECT_LT(stats.size(), size_t(IPC_REPLY_MAX));
  char listed[IPC_MSG_MAX];
  cmd_arg_nget("answer", stats.c_str(), listed, sizeof listed);
  int shown = 0;
  while (std::string(listed).find("," + name(shown) + ",") != std::string::npos) ++shown;
  EXPECT_GE(shown, 12);
  EXPECT_LT(shown, kSlots);
  char cut[16] = "";
  cmd_arg_nget("cut", stats.c_str(), cut, sizeof cut);
  EXPECT_EQ(std::string(cut), std::to_string(kSlots - shown));

  run({"cmd=disconnect&from=" + name(0)});
  run({watchme(std::string(50, 'y'), 103)});
  EXPECT_EQ(find_slot(st, std::string(50, 'y')), &st.table[0]);
}

// Commands that reach the kernel or the shell: what is signalled and what is run.
TEST_F(WardendCore, SignalsAndShellCommands) {
  run({"cmd=kill&pid=101&sig=15", "cmd=kill&pid=0&sig=9", "cmd=kill&pid=-3&sig=9", "cmd=kill&pid=102"});
  EXPECT_EQ(host.signals, (std::vector<std::pair<int32_t, int>>{{101, 15}, {102, 0}}));
  run({"cmd=start&program=echo $((2+3)) > out", "cmd=start&program=" + std::string(500, ' ') + "x",
       "cmd=start", "cmd=flashcfg", "cmd=reboot"});
  const std::string root = box.root();
  EXPECT_EQ(host.shells, (std::vector<std::string>{"echo $((2+3)) > out &",
                                                   "'" + root + "/etc/updateflash.sh' &",
                                                   "'" + root + "/sbin/init' 6"}));
}

// The memory test of one daemon against its limits: its result, the restart request, the count
// of failures and the figures it stores.
TEST_F(WardendCore, MemoryTest) {
  struct Case {
    const char *what;
    long long vsz, rss;       // the process's figures (negative: line missing)
    int32_t vsz_max, rss_max;
    int result;
    int32_t stored_vsz, stored_rss;
  };
  const Case cases[] = {
      {"within limits", 1000, 400, 1000, 400, 1, 1000, 400},
      {"no limits", 900000, 900000, 0, -5, 1, 900000, 900000},
      {"virtual size over", 1001, 400, 1000, 0, 0, 1001, 400},
      {"resident size over", 1000, 401, 0, 400, 0, 1000, 401},
      {"both over counts once", 2000, 2000, 1000, 1000, 0, 2000, 2000},
      {"figure missing keeps the last one", 1000, -1, 0, 400, 1, 1000, 7},
      {"figures beyond 32 bits count as the largest", 1LL << 40, 400, INT32_MAX - 1, 0, 0, INT32_MAX, 400},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    host.procs[101].vsz = c.vsz;
    host.procs[101].rss = c.rss;
    State fresh(host);
    dispatch(fresh, watchme("d", 101).c_str());
    daemon_slot &s = fresh.table[0];
    s.vsz_max = c.vsz_max, s.rss_max = c.rss_max, s.rss = 7;
    Inbox d("d");
    EXPECT_EQ(daemon_mem_chk(fresh, s), c.result);
    EXPECT_EQ(s.vsz, c.stored_vsz);
    EXPECT_EQ(s.rss, c.stored_rss);
    EXPECT_EQ(s.mem_failures, c.result == 0 ? 1 : 0);
    EXPECT_EQ(d.take(), c.result == 0 ? std::vector<std::string>{"cmd=restart"} : std::vector<std::string>{});
  }
  // A process that cannot be read is not tested.
  host.procs[101].exists = false;
  run({watchme("d", 101, "maxvsz=1")});
  EXPECT_EQ(daemon_mem_chk(st, st.table[0]), -1);
  EXPECT_EQ(st.table[0].mem_failures, 0);
}

// The free-memory check: who is killed for low memory, in which order, and when it stops.
// Every daemon here is over its limit except "ok"; each kill frees `freed` kB.
TEST_F(WardendCore, FreeMemoryCheck) {
  struct Case {
    const char *what;
    std::string meminfo;
    bool readable;
    long start_kb, freed;             // free memory at first, and what each kill gives back
    std::vector<int32_t> killed;      // in order
    std::string last_trace;           // the check's closing trace
  };
  const Case cases[] = {
      {"plenty: nothing to do", kPlenty, true, 501000, 0, {}, "mem: 501000 kb"},
      {"fixed by level 1", kLow, true, 2000, 4000, {101}, "Problem fixed mem: 6000 kb---(1)"},
      {"fixed by level 2", kLow, true, 2000, 1600, {101, 103}, "Problem fixed mem: 5200 kb---(2)"},
      {"nothing helps", kLow, true, 2000, 0, {101, 103, 104}, "Level 3+ failed, try reboot..."},
      {"meminfo unreadable counts as low", "", false, 0, 0, {101, 103, 104}, "Level 3+ failed, try reboot..."},
      {"empty meminfo counts as low", "", true, 0, 0, {101, 103, 104}, "Level 3+ failed, try reboot..."},
      {"no MemFree: not checked", "MemTotal: 999 kB\n", true, 0, 0, {}, "free memory not checked"},
      {"at the limit is low", "MemFree: 4000 kB\nCached: 1000 kB\n", true, 5000, 1, {101},
       "Problem fixed mem: 5001 kb---(1)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    host.signals.clear();
    for (auto &[pid, p] : host.procs) p = {};
    host.meminfo = c.meminfo;
    host.meminfo_readable = c.readable;
    long free_kb = c.start_kb;
    host.on_signal = [&](int32_t pid, int sig) {
      if (sig != SIGTERM) return;
      host.procs[pid].exists = false;
      if (c.freed == 0) return;
      free_kb += c.freed;
      host.meminfo = "MemFree: " + std::to_string(free_kb - 1000) + " kB\nCached: 1000 kB\n";
    };
    State fresh(host);
    fresh.debug = 1;
    for (const auto &m : {watchme("l1", 101, "maxrss=1"), watchme("ok", 102),
                          watchme("l2", 103, "maxrss=1&level=2"), watchme("l3", 104, "maxrss=1&level=3")})
      dispatch(fresh, m.c_str());
    std::string trace = traced([&] { totmemtest(fresh); });
    std::vector<int32_t> killed;
    for (auto &[pid, sig] : host.signals) {
      EXPECT_EQ(sig, SIGTERM);
      killed.push_back(pid);
    }
    EXPECT_EQ(killed, c.killed);
    EXPECT_NE(trace.find(c.last_trace), std::string::npos) << trace;
    // Killed daemons leave the table; the one within its limits stays whatever happens.
    EXPECT_NE(find_slot(fresh, "ok"), nullptr);
    for (int32_t pid : c.killed)
      for (const auto &s : fresh.table) EXPECT_FALSE(in_use(s) && s.pid == pid);
  }
}

// After a level's kills, free memory is read again once the killed daemons have ended, 2 s at
// most, whatever the tick: a daemon that takes its time to end is not followed by a needless
// kill of the next level (it was, when memory was read again a fifth of a tick after the kills).
TEST_F(WardendCore, LowMemoryWaitsForTheKilledToEnd) {
  struct Case {
    const char *what;
    int64_t ends_after;  // ms after its SIGTERM that the level-1 daemon ends; -1: never
    char how;            // 'Z' a zombie, 'G' gone, 'R' its pid taken by another process
    bool frees;          // its end brings memory back
    std::vector<int32_t> killed;
    int64_t waited;      // ms the check took
  };
  const Case cases[] = {
      {"ends at once", 0, 'Z', true, {101}, 0},
      {"ends after 300 ms", 300, 'G', true, {101}, 300},
      {"ends after 1.5 s", 1500, 'Z', true, {101}, 1500},
      {"pid taken by another process", 500, 'R', true, {101}, 500},
      {"ends, memory still low", 300, 'G', false, {101, 103, 104}, 300},
      {"never ends", -1, 'Z', true, {101, 103, 104}, 2000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    host.signals.clear();
    for (auto &[pid, p] : host.procs) p = {};
    host.meminfo = kLow;
    int64_t term_at = -1;
    auto end = [&](int32_t pid, char how) {
      if (how == 'Z') host.procs[pid].state = 'Z';
      if (how == 'G') host.procs[pid].exists = false;
      if (how == 'R') host.procs[pid].start = 777;
      if (pid == 101 && c.frees) host.meminfo = kPlenty;
    };
    // The other daemons end at once and free nothing.
    host.on_signal = [&](int32_t pid, int sig) {
      if (sig != SIGTERM) return;
      if (pid != 101) return end(pid, 'Z');
      term_at = clock.monotonic_ms();
      if (c.ends_after == 0) end(pid, c.how);
    };
    clock.on_advance = [&](int64_t now) {
      if (term_at >= 0 && c.ends_after > 0 && now >= term_at + c.ends_after) {
        end(101, c.how);
        term_at = -1;
      }
    };
    State fresh(host);
    fresh.tick_ms = 100;  // the component tests' tick
    for (const auto &m : {watchme("l1", 101, "maxrss=1"), watchme("ok", 102),
                          watchme("l2", 103, "maxrss=1&level=2"), watchme("l3", 104, "maxrss=1&level=3")})
      dispatch(fresh, m.c_str());
    int64_t start = clock.monotonic_ms();
    std::string trace = traced([&] { totmemtest(fresh); });
    EXPECT_EQ(clock.monotonic_ms() - start, c.waited);
    std::vector<int32_t> killed;
    for (auto &[pid, sig] : host.signals) killed.push_back(pid);
    EXPECT_EQ(killed, c.killed);
    EXPECT_EQ(trace.find("l1 (pid 101) still running 2000 ms after SIGTERM") != std::string::npos,
              c.ends_after < 0);
    clock.on_advance = nullptr;
  }
}

// A pid that no longer belongs to the registered process (its start time changed, or it is
// gone) is never signalled, neither by the free-memory check nor by the ping cycle.
TEST_F(WardendCore, ReusedPidIsNeverSignalled) {
  host.meminfo = kLow;
  run({watchme("a", 101, "maxrss=1"), watchme("b", 102, "maxrss=1")});
  host.procs[101].start = 9999;  // another process has the pid now
  host.procs[102].exists = false;
  std::string trace = traced([&] { totmemtest(st); });
  EXPECT_TRUE(host.signals.empty());
  EXPECT_NE(trace.find("pid 101 no longer belongs to a, not killed"), std::string::npos);
  EXPECT_EQ(kill_watched(st, st.table[0], SIGTERM), -1);
  EXPECT_TRUE(host.signals.empty());
}

// The tick: one daemon tested per tick, the ping cycle of a silent daemon up to its kill or its
// removal, the free-memory check once per pass, and the timed action.
TEST_F(WardendCore, TickDecisions) {
  Inbox a("a"), b("b");
  run({watchme("a", 101), watchme("b", 102)});
  // A pass over two daemons takes two ticks; the free-memory check ends each pass.
  std::vector<std::string> tested;
  for (int i = 0; i < 4; ++i) {
    int reads = host.meminfo_reads;
    tick(st);
    tested.push_back(std::to_string(st.cursor) + (host.meminfo_reads > reads ? "+mem" : ""));
    run({"cmd=reply&seq=" + std::to_string(st.table[st.cursor].seq)});
  }
  EXPECT_EQ(tested, (std::vector<std::string>{"1", "0+mem", "1", "0+mem"}));
  auto pings = b.take();
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_EQ(pings[0], "cmd=query&from=wardend&get=status&seq=1");
  EXPECT_EQ(pings[1], "cmd=query&from=wardend&get=status&seq=3");
  EXPECT_EQ(a.take().size(), 2u);

  // "b" stops answering: it is tested on every tick, pinged three times, then sent SIGTERM.
  std::vector<int> states;
  for (int i = 0; i < 4; ++i) {
    states.push_back(st.table[1].failed);
    tick(st);
  }
  EXPECT_EQ(states, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(b.take().size(), 3u);
  EXPECT_TRUE(a.take().empty());
  EXPECT_EQ(host.signals, (std::vector<std::pair<int32_t, int>>{{102, SIGTERM}}));
  EXPECT_EQ(find_slot(st, "b"), nullptr);
  EXPECT_EQ(st.failed_objs, 0);

  // A silent daemon whose kill fails: "Error state 4", then removed and counted.
  host.procs[101].exists = false;
  run({"cmd=debug&level=1"});
  std::string trace = traced([&] {
    for (int i = 0; i < 8 && find_slot(st, "a"); ++i) tick(st);
  });
  EXPECT_EQ(find_slot(st, "a"), nullptr);
  EXPECT_EQ(st.failed_objs, 1);
  EXPECT_EQ(host.signals.size(), 1u);  // the vanished process's pid was never signalled
  for (const char *t : {"Killing daemon [a] FAILED!", "Error state 4", "Error state 5 , removing obj."})
    EXPECT_NE(trace.find(t), std::string::npos) << t;

  // With an empty table every tick is a whole pass and checks memory.
  int reads = host.meminfo_reads;
  tick(st);
  tick(st);
  EXPECT_EQ(host.meminfo_reads, reads + 2);
}

// The timed action counts down 10 seconds per tick and runs once, on the first tick at which its
// time has run out; the same name never raises the time, another name replaces the task.
TEST_F(WardendCore, TimedAction) {
  struct Case {
    const char *what;
    std::vector<std::string> msgs;
    int runs_on_tick;  // 0: does not run within 5 ticks
    std::string command;
  };
  const Case cases[] = {
      {"25 s: third tick", {"cmd=que&add=t&time=25&do=echo a"}, 3, "echo a"},
      {"same name, larger time ignored", {"cmd=que&add=t&time=25&do=echo a", "cmd=que&add=t&time=100&do=x"}, 3, "echo a"},
      {"same name, smaller time taken", {"cmd=que&add=t&time=25&do=echo a", "cmd=que&add=t&time=5"}, 1, "echo a"},
      {"another name replaces", {"cmd=que&add=t&time=5&do=echo a", "cmd=que&add=u&time=40&do=echo b"}, 4, "echo b"},
      {"time in the past: next tick", {"cmd=que&add=t&time=-2147483648&do=echo a"}, 1, "echo a"},
      {"largest time", {"cmd=que&add=t&time=2147483647&do=echo a"}, 0, ""},
      {"deleted", {"cmd=que&add=t&time=5&do=echo a", "cmd=que&del=t"}, 0, ""},
      {"other name not deleted", {"cmd=que&add=t&time=5&do=echo a", "cmd=que&del=u"}, 1, "echo a"},
      {"missing time", {"cmd=que&add=t&do=echo a"}, 0, ""},
      {"missing do", {"cmd=que&add=t&time=5"}, 0, ""},
      {"time beyond 32 bits", {"cmd=que&add=t&time=2147483648&do=echo a"}, 0, ""},
      {"faulty add clears the task", {"cmd=que&add=t&time=5&do=echo a", "cmd=que&add=u&time=5"}, 0, ""},
      {"name over 30 characters", {"cmd=que&add=" + std::string(31, 'n') + "&time=5&do=echo a"}, 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    host.shells.clear();
    State fresh(host);
    for (const auto &m : c.msgs) dispatch(fresh, m.c_str());
    int ran_on = 0;
    for (int t = 1; t <= 5; ++t) {
      tick(fresh);
      if (!host.shells.empty() && ran_on == 0) ran_on = t;
    }
    EXPECT_EQ(ran_on, c.runs_on_tick);
    EXPECT_LE(host.shells.size(), 1u);
    if (c.runs_on_tick) {
      ASSERT_EQ(host.shells.size(), 1u);
      EXPECT_EQ(host.shells[0], c.command);
    }
    EXPECT_EQ(fresh.ticks, 5);
  }
}

// The loop on a manual clock: a tick every 10 s whatever the traffic, a silent daemon pinged on
// three ticks and killed on the fourth, no tick while the power level is below 1, and a message
// too long for the daemon dropped without losing the channel.
TEST_F(WardendCore, LoopTicksOnTheClock) {
  int fd = ipc_init("wardend");
  ASSERT_GT(fd, 0);
  Inbox mute("mute"), asker("asker");
  run({watchme("mute", 101)});
  Loop loop(st, fd);
  std::vector<int64_t> pings;
  int64_t killed = -1;
  for (int i = 0; i < 10 && killed < 0; ++i) {
    loop.step();
    for (size_t n = mute.take().size(); n > 0; --n) pings.push_back(clock.monotonic_ms());
    if (!host.signals.empty()) killed = clock.monotonic_ms();
  }
  EXPECT_EQ(pings, (std::vector<int64_t>{10000, 20000, 30000}));
  EXPECT_EQ(killed, 40000);
  EXPECT_EQ(st.ticks, 4);

  // Messages are handled at once; the time they take is taken from the wait, not added to it.
  ASSERT_GE(ipc_send_msg("wardend", "cmd=query&from=asker&get=status"), 0);
  loop.step();
  EXPECT_EQ(clock.monotonic_ms(), 40000);
  EXPECT_EQ(asker.take(), std::vector<std::string>{"cmd=reply&from=wardend&answer=OK"});
  clock.advance(3000);
  loop.step();
  EXPECT_EQ(clock.monotonic_ms(), 50000);
  EXPECT_EQ(st.ticks, 5);

  // Power level 0: time passes, no tick runs; raised again, the ticks go on.
  ASSERT_GE(ipc_send_msg("wardend", "cmd=debug&power=0"), 0);
  for (int i = 0; i < 3; ++i) loop.step();
  EXPECT_EQ(clock.monotonic_ms(), 70000);
  EXPECT_EQ(st.ticks, 5);
  ASSERT_GE(ipc_send_msg("wardend", "cmd=debug&power=1"), 0);
  loop.step();
  loop.step();
  EXPECT_EQ(clock.monotonic_ms(), 80000);
  EXPECT_EQ(st.ticks, 6);

  // An over-long message is dropped; the one behind it is still read.
  ASSERT_GE(ipc_send_msg("wardend", ("cmd=query&from=asker&get=id&x=" + std::string(3500, 'x')).c_str()), 0);
  ASSERT_GE(ipc_send_msg("wardend", "cmd=query&from=asker&get=status"), 0);
  std::string trace = traced([&] {
    loop.step();
    loop.step();
  });
  EXPECT_NE(trace.find("message longer than 3000 bytes dropped"), std::string::npos);
  EXPECT_EQ(asker.take(), std::vector<std::string>{"cmd=reply&from=wardend&answer=OK"});
  EXPECT_EQ(clock.monotonic_ms(), 80000);
  ipc_close("wardend");
}

}  // namespace
