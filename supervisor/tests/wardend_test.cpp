// wardend as a process in a scratch box: registration, queries, the ping cycle, memory limits,
// the low-memory sacrifice, the timed action, events and shell commands, and a flood.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <vector>
#include <climits>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "ipc.h"
#include "wardend_fixture.hpp"

using namespace wardend_test;
using vela::test::BoxEnv;
using vela::test::Process;

namespace {

const std::string kPlentyOfMemory = "MemTotal: 999999 kB\nMemFree: 500000 kB\nCached: 1000 kB\n";
const std::string kLowMemory = "MemTotal: 999999 kB\nMemFree: 1000 kB\nCached: 1000 kB\n";

std::string watchme(const std::string &from, int pid, const std::string &extra = "") {
  std::string m = "cmd=watchme&from=" + from + "&pid=" + std::to_string(pid);
  return extra.empty() ? m : m + "&" + extra;
}

// A box with a meminfo stand-in; wardend is started by each test with its own tick.
class WardendTest : public ::testing::Test {
 protected:
  WardendTest() {
    vela::test::write_file(box / "meminfo", kPlentyOfMemory);
    env["VELA_WARDEND_MEMINFO"] = "/meminfo";
  }
  // Sends `msg` and waits until wardend has handled it (a query sent after it is answered).
  void apply(Wardend &w, const std::string &msg) {
    send("wardend", msg);
    if (HasFatalFailure()) {
      // A send refused by a daemon just started: say whether it still runs and what it traced.
      ADD_FAILURE() << "wardend " << (w.proc().running() ? "runs" : "has ended") << "; its trace:\n"
                    << w.trace();
      return;
    }
    ASSERT_FALSE(w.query("status").empty());
  }
  BoxEnv box;
  std::map<std::string, std::string> env;
};

TEST_F(WardendTest, RegistrationKeepsSlotsAndForgets) {
  Wardend w(60000, env);
  int me = getpid();
  apply(w, watchme("a", me));
  apply(w, watchme("b", me, "level=2&maxvsz=700&maxrss=300"));
  EXPECT_EQ(value(w.query("stats"), "answer"), "parameters:header,a,b,");
  EXPECT_EQ(w.figures("b"), (std::vector<long>{me, 0, 700, 0, 300, 2, 0}));

  // Re-registration keeps the slot (a stays first) and resets figures and limits.
  apply(w, watchme("a", me, "level=3&maxvsz=900"));
  apply(w, watchme("b", me));
  EXPECT_EQ(value(w.query("stats"), "answer"), "parameters:header,a,b,");
  EXPECT_EQ(w.figures("a"), (std::vector<long>{me, 0, 900, 0, 0, 3, 0}));
  EXPECT_EQ(w.figures("b"), (std::vector<long>{me, 0, 0, 0, 0, 1, 0}));

  // Missing arguments and an over-long channel register nothing.
  apply(w, "cmd=watchme&from=c");
  apply(w, "cmd=watchme&pid=1");
  apply(w, watchme(std::string(51, 'x'), me));
  EXPECT_TRUE(w.wait_trace("Pid missing in add watch"));
  EXPECT_TRUE(w.wait_trace("chan missing in add watch"));
  EXPECT_EQ(value(w.query("stats"), "answer"), "parameters:header,a,b,");

  apply(w, "cmd=ignoreme&from=a");
  EXPECT_EQ(value(w.query("stats"), "answer"), "parameters:header,b,");
  apply(w, "cmd=ignoreme");
  EXPECT_TRUE(w.wait_trace("chan missing in ignore me"));
  apply(w, "cmd=disconnect&from=b");
  EXPECT_EQ(value(w.query("stats"), "answer"), "parameters:header,");
  // The freed first slot is taken again by the next daemon.
  apply(w, watchme("c", me));
  apply(w, watchme("d", me));
  EXPECT_EQ(value(w.query("stats"), "answer"), "parameters:header,c,d,");
}

TEST_F(WardendTest, TableHoldsTwentyAndStatsAnswersWholeEntries) {
  Wardend w(60000, env);
  auto name = [](int i) { return std::string(48, 'd') + (i < 10 ? "0" : "") + std::to_string(i); };
  // Large limits and levels make the figures long.
  for (int i = 0; i < 21; ++i)
    send("wardend", watchme(name(i), getpid(), "maxvsz=2000000000&maxrss=2000000000&level=-2000000000"));
  ASSERT_TRUE(w.wait_trace("err: Max num of daemons"));
  // Re-registering a watched daemon still works with the table full.
  apply(w, watchme(name(5), getpid(), "level=4"));
  EXPECT_EQ(w.count("err: Max num of daemons"), 1u);

  // Twenty 50-character names do not fit in one answer: as many whole daemons as fit are
  // listed, each with its figures, and "cut" says how many were left out.
  std::string stats = w.query("stats", "seq=77");
  EXPECT_EQ(stats.rfind("cmd=reply&from=wardend&seq=77&answer=parameters", 0), 0u);
  EXPECT_LT(stats.size(), size_t(IPC_REPLY_MAX));
  std::string listed = value(stats, "answer");
  int shown = 0;
  for (int i = 0; i < 20; ++i) {
    bool in_list = listed.find("," + name(i) + ",") != std::string::npos;
    EXPECT_EQ(in_list, !value(stats, name(i)).empty()) << name(i);
    if (in_list) {
      EXPECT_EQ(i, shown++) << "whole entries in table order";
    }
  }
  EXPECT_GE(shown, 12);
  EXPECT_EQ(value(stats, "cut"), std::to_string(20 - shown));
  EXPECT_EQ(value(stats, "header"), "pid,vsz/m,rss/m,level,failed");

  // The nested list of daemons is built in larger buffers, but its answer is bounded the same way.
  std::string list = w.query("parameters=daemons");
  EXPECT_EQ(list.rfind("cmd=reply&from=wardend", 0), 0u);
  // Twelve daemons with long names fit whole.
  for (int i = 12; i < 20; ++i) apply(w, "cmd=disconnect&from=" + name(i));
  stats = w.query("stats");
  for (int i = 0; i < 12; ++i) EXPECT_FALSE(value(stats, name(i)).empty()) << name(i);
  EXPECT_EQ(value(stats, "cut"), "");
  for (int i = 0; i < 12; ++i) apply(w, "cmd=disconnect&from=" + name(i));
  for (int i = 0; i < 20; ++i) send("wardend", watchme("n" + std::to_string(i), getpid()));
  std::string expect = "parameters:header,";
  for (int i = 0; i < 20; ++i) expect += "n" + std::to_string(i) + ",";
  EXPECT_EQ(value(w.query("stats"), "answer"), expect);
}

// Limits derived from the daemon's present sizes, read from /proc/<pid>/status.
TEST_F(WardendTest, RegistrationLimits) {
  Wardend w(60000, env);
  Watchee idle(box, "idle");
  // Figures are 32-bit kB: larger sizes (a sanitizer's shadow memory) count as the largest one.
  auto lim = [](long kb) { return std::min<long>(kb, INT32_MAX); };
  long vsz = lim(proc_kb(idle.pid(), "VmSize:")), rss = proc_kb(idle.pid(), "VmRSS:");
  ASSERT_GT(vsz, 0);
  struct Case {
    std::string args;
    long vsz_max, rss_max;  // rss_max -1: a tenth above the resident size at the registration
  };
  const Case cases[] = {
      {"memnow=99", 0, 0},
      {"memnow=150", lim(vsz * 150 / 100), lim(vsz * 150 / 100)},
      {"maxvsz=0", lim(vsz * 11 / 10), 0},
      {"maxrss=0", 0, -1},
      {"memnow=200&maxvsz=5000", 5000, lim(vsz * 2)},
      {"memnow=200&maxrss=6000", lim(vsz * 2), 6000},
  };
  ASSERT_GT(rss, 0);
  for (const auto &c : cases) {
    // wardend reads the resident size between these two looks. It moves while the daemon runs
    // code it has not run before, by up to the kernel's fault-around (16 pages) at a time.
    const long rss_before = proc_kb(idle.pid(), "VmRSS:");
    apply(w, watchme("idle", idle.pid(), c.args));
    const long rss_after = proc_kb(idle.pid(), "VmRSS:");
    auto f = w.figures("idle");
    ASSERT_EQ(f.size(), 7u) << c.args;
    EXPECT_EQ(f[2], c.vsz_max) << c.args;
    if (c.rss_max == -1) {
      EXPECT_GE(f[4], std::min(rss_before, rss_after) * 11 / 10 - 1) << c.args;
      EXPECT_LE(f[4], std::max(rss_before, rss_after) * 11 / 10 + 1) << c.args;
    } else {
      EXPECT_NEAR(f[4], c.rss_max, c.rss_max / 50 + 1) << c.args;
    }
  }
  EXPECT_TRUE(w.wait_trace("Mem now is to low"));
}

TEST_F(WardendTest, QueryAnswers) {
  Wardend w(60000, env);
  apply(w, watchme("a", 4242, "maxvsz=100&maxrss=50&level=2"));
  apply(w, watchme("b", 4343));
  auto put = [](const std::string &k, const std::string &v) {
    char buf[IPC_MSG_MAX] = "";
    cmd_arg_nput(k.c_str(), v.c_str(), buf, sizeof buf);
    return std::string(buf);
  };

  // Simple answers, with and without "seq".
  EXPECT_EQ(w.query("id", "seq=9"), "cmd=reply&from=wardend&seq=9&answer=$Revision: 1.3.6.1 $");
  EXPECT_EQ(w.query("status"), "cmd=reply&from=wardend&answer=OK");
  EXPECT_EQ(w.query("nonsense", "seq=1"), "cmd=reply&from=wardend&seq=1");
  EXPECT_EQ(w.query(""), "cmd=reply&from=wardend");

  std::string stats = w.query("stats");
  EXPECT_EQ(value(stats, "answer"), "parameters:header,a,b,");
  EXPECT_EQ(value(stats, "header"), "pid,vsz/m,rss/m,level,failed");
  EXPECT_EQ(value(stats, "a"), "4242,0/100,0/50,2,0\n");
  EXPECT_EQ(value(stats, "b"), "4343,0/0,0/0,1,0\n");

  // The nested browse: each "get" and the "get" value the answer carries back.
  struct Case {
    std::string get, answer_get;
  };
  const Case cases[] = {
      {"parameters", put("parameters", "daemons,")},
      {put("parameters", "daemons"), put("parameters", put("daemons", "a,b,"))},
      {put("parameters", put("daemons", "a")),
       put("parameters", put("daemons", put("a", "pid,vsz,vsz_max,rss,rss_max,level,failed,")))},
      {put("parameters", put("daemons", put("a", "pid"))),
       put("parameters", put("daemons", put("a", put("pid", "4242"))))},
      {put("parameters", put("daemons", put("a", "vsz_max"))),
       put("parameters", put("daemons", put("a", put("vsz_max", "100"))))},
      {put("parameters", put("daemons", put("a", "level"))),
       put("parameters", put("daemons", put("a", put("level", "2"))))},
      {put("parameters", put("daemons", put("a", "colour"))),
       put("parameters", put("daemons", put("a", put("colour", ""))))},
      // A daemon that is not watched has no figures.
      {put("parameters", put("daemons", "zz")), put("parameters", put("daemons", put("zz", "")))},
      {put("parameters", put("daemons", put("zz", "pid"))),
       put("parameters", put("daemons", put("zz", "")))},
      // A parameter name that cannot be read.
      {put("parameters", put("daemons", "a=")), put("parameters", put("daemons", put("a", "")))},
  };
  for (const auto &c : cases) {
    std::string reply = w.query(c.get, "seq=5");
    EXPECT_EQ(reply, "cmd=reply&from=wardend&seq=5&" + put("get", c.answer_get)) << c.get;
    // Each level reads back with the message service's own reader.
    std::string inner = value(value(reply, "get"), "parameters");
    EXPECT_EQ(inner, value(c.answer_get, "parameters")) << c.get;
  }
  EXPECT_TRUE(w.wait_trace("wardend:parameters_answer: daemon list"));
  EXPECT_TRUE(w.wait_trace("error - impossible state"));

  // "console" writes the answer to the trace; a query without "from" or with an over-long "seq"
  // is dropped.
  apply(w, "cmd=query&from=console&get=status&seq=3");
  EXPECT_TRUE(w.wait_trace("wardend:cmd_query: cmd=reply&from=wardend&seq=3&answer=OK"));
  ASSERT_GT(ipc_init("asker"), 0);
  apply(w, "cmd=query&get=id");
  apply(w, "cmd=query&from=asker&get=id&seq=" + std::string(30, '1'));
  apply(w, "cmd=query&from=asker&get=status&seq=" + std::string(29, '1'));
  char buf[IPC_MSG_MAX];
  ASSERT_GT(ipc_nrecv_msg("asker", buf, sizeof buf), 0);
  EXPECT_EQ(value(buf, "seq"), std::string(29, '1'));
  ipc_close("asker");
}

// One daemon alone in the table is tested at every tick: pinged while it answers; pinged on three
// ticks, then sent SIGTERM, once it stops.
TEST_F(WardendTest, PingCycleAndKill) {
  const long tick = 150;
  Wardend w(tick, env);
  Watchee d(box, "pinged", {"--register", "99"});
  ASSERT_TRUE(eventually([&] { return d.count("get=status") >= 3; }, 10s));
  auto f = w.figures("pinged");
  ASSERT_EQ(f.size(), 7u);
  EXPECT_LE(f[6], 1);  // answered pings reset the state
  EXPECT_GT(f[3], 0);  // the memory test read its resident size
  EXPECT_TRUE(d.proc().running());

  size_t before = d.count("get=status");
  send("pinged", "cmd=silent");
  ASSERT_EQ(d.proc().wait(10s), 143);
  auto log = d.log();
  std::vector<long> pings;
  for (auto &[t, m] : log)
    if (m.find("get=status") != std::string::npos) pings.push_back(t);
  ASSERT_GE(pings.size(), before + 2);
  // The silent phase: at most one ping was already answered, the last three went unanswered.
  std::vector<long> last(pings.end() - 3, pings.end());
  EXPECT_EQ(log.back().second, "TERM");
  for (size_t i = 1; i < last.size(); ++i) {
    EXPECT_GE(last[i] - last[i - 1], tick * 3 / 4);
    EXPECT_LE(last[i] - last[i - 1], tick * 6);
  }
  // Sequence numbers grow by one per ping.
  std::vector<long> seqs;
  for (auto &[t, m] : log)
    if (m.find("get=status") != std::string::npos) seqs.push_back(std::stol(value(m, "seq")));
  for (size_t i = 1; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], seqs[i - 1] + 1);
  EXPECT_TRUE(w.wait_trace("Killing daemon [pinged] DONE!"));
  EXPECT_TRUE(w.figures("pinged").empty());
}

// A registered process that is gone (its pid may since belong to anyone) is never signalled:
// the kill counts as failed and the slot is removed two ticks later.
TEST_F(WardendTest, VanishedDaemonIsNotKilledButRemoved) {
  Process gone({"/bin/sleep", "30"});
  int pid = gone.pid();
  Wardend w(100, env);
  apply(w, "cmd=debug&power=0");
  apply(w, watchme("gone", pid));
  gone.stop(SIGKILL);
  apply(w, "cmd=debug&level=1&power=1");
  ASSERT_TRUE(w.wait_trace("Error state 5 , removing obj.", 10s));
  std::string t = w.trace();
  size_t a = t.find("[gone] test status 3"), b = t.find("no longer belongs to gone, not killed"),
         c = t.find("Killing daemon [gone] FAILED!"), d = t.find("[gone] test status 4"),
         e = t.find("Error state 4"), f = t.find("[gone] test status 5");
  ASSERT_NE(a, std::string::npos) << t;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_LT(c, d);
  EXPECT_LT(d, e);
  EXPECT_LT(e, f);
  EXPECT_EQ(t.find("testing kill -9"), std::string::npos);
  EXPECT_TRUE(w.figures("gone").empty());
  apply(w, "cmd=debug&print=all");
  EXPECT_TRUE(w.wait_trace("Failed obj  = 1"));
}

// The memory tests' tick. A watched daemon that leaves three of its ticks' pings unanswered is
// killed by the ping check; with 100 ms ticks, a busy watchee on one slow CPU (the MIPS VM) can
// miss that window and die of the ping check before the memory rule the test is about acts.
// Three ticks of this length are ample for an answer there.
constexpr long kMemoryTickMs = 400;

// Memory limits against a daemon whose memory grows: the test that fails sends "cmd=restart".
TEST_F(WardendTest, MemoryLimitFailureAsksForRestart) {
  struct Case {
    const char *key, *label, *trace;
  };
  for (const Case &c : {Case{"maxvsz", "VmSize:", "##vszMem failed"},
                        Case{"maxrss", "VmRSS:", "##rssMem failed"}}) {
    SCOPED_TRACE(c.key);
    // The watchee is busy touching its new memory while the memory test already sees it: on one
    // slow CPU that takes more than three 400 ms ticks, so the ping check would end it before it
    // reads the restart request. One-second ticks leave it three seconds.
    Wardend w(1000, env);
    Watchee d(box, std::string("grow") + c.key);
    long now = proc_kb(d.pid(), c.label);
    if (now + 4000 > INT32_MAX) continue;  // a sanitizer's shadow memory: beyond any 32-bit limit
    apply(w, watchme(d.channel, d.pid(), std::string(c.key) + "=" + std::to_string(now + 4000)));
    ASSERT_TRUE(eventually([&] { return d.count("get=status") >= 2; }));
    EXPECT_EQ(d.count("cmd=restart"), 0u);
    EXPECT_EQ(w.count(c.trace), 0u);
    // What the test waits on is the memory test's restart request, not the watchee's answer to
    // the growth (6000 kB: past the limit of 4000 kB more).
    send(d.channel, "cmd=grow&kb=6000");
    ASSERT_TRUE(eventually([&] { return d.count("cmd=restart") >= 1; }, 30s)) << w.trace();
    EXPECT_TRUE(w.wait_trace(c.trace));
    EXPECT_TRUE(w.wait_trace("Send kill to " + d.channel + "."));
    auto f = w.figures(d.channel);
    ASSERT_EQ(f.size(), 7u);
    EXPECT_GT(std::string(c.key) == "maxvsz" ? f[1] : f[3], now + 4000);
  }
}

// Low memory: only daemons that failed a memory test are killed, level 1 first, then level 2,
// then the rest, and the check stops as soon as memory is back.
TEST_F(WardendTest, LowMemorySacrificeOrder) {
  vela::test::write_file(box / "meminfo", kLowMemory);
  for (bool fixed_by_level1 : {true, false}) {
    SCOPED_TRACE(fixed_by_level1 ? "fixed after level 1" : "nothing helps");
    vela::test::write_file(box / "meminfo", kLowMemory);
    Wardend w(kMemoryTickMs, env);
    // With an empty table each tick ends a pass and checks memory.
    ASSERT_TRUE(eventually([&] { return w.count("Warning memory low:2000") >= 2; }));
    apply(w, "cmd=debug&power=0");
    std::vector<std::string> fixer;
    if (fixed_by_level1) fixer = {"--on-term-meminfo", box / "meminfo"};
    Watchee l1(box, "l1", fixer), l1ok(box, "l1ok"), l2(box, "l2"), l3(box, "l3");
    apply(w, watchme("l1", l1.pid(), "maxrss=1"));
    apply(w, watchme("l1ok", l1ok.pid()));
    apply(w, watchme("l2", l2.pid(), "maxrss=1&level=2"));
    apply(w, watchme("l3", l3.pid(), "maxrss=1&level=3"));
    apply(w, "cmd=debug&level=1&power=1");
    // Each victim ends through the memory rule, not the ping check: its kill trace comes first.
    ASSERT_TRUE(w.wait_trace("killed l1 (pid ", 30s));
    ASSERT_EQ(l1.proc().wait(10s), 143);
    if (fixed_by_level1) {
      ASSERT_TRUE(w.wait_trace("Problem fixed mem: 901000 kb---(1)", 30s));
      EXPECT_TRUE(l2.proc().running());
      EXPECT_TRUE(l3.proc().running());
      std::string t = w.trace();
      EXPECT_EQ(t.find("Level 1 failed", t.find("killed l1 ")), std::string::npos);
    } else {
      ASSERT_TRUE(w.wait_trace("killed l2 (pid ", 30s));
      ASSERT_EQ(l2.proc().wait(10s), 143);
      ASSERT_TRUE(w.wait_trace("killed l3 (pid ", 30s));
      ASSERT_EQ(l3.proc().wait(10s), 143);
      ASSERT_TRUE(w.wait_trace("Level 3+ failed, try reboot...", 30s));
      std::string t = w.trace();
      // Each kill happens once; the stage traces are searched from the kill before them.
      size_t k1 = t.find("killed l1 "), f1 = t.find("Level 1 failed, testing level 2.", k1),
             k2 = t.find("killed l2 "), f2 = t.find("Level 2 failed, testing level 3+.", k2),
             k3 = t.find("killed l3 ");
      ASSERT_NE(k1, std::string::npos);
      EXPECT_LT(k1, f1);
      EXPECT_LT(f1, k2);
      EXPECT_LT(k2, f2);
      EXPECT_LT(f2, k3);
    }
    // l1ok never failed a memory test: the memory rule never picks it. (On one slow emulated CPU
    // the watchee can miss three pings in a row while the victims are ended and the ping check
    // ends it: then it is neither running nor watched, and that is the ping check's rule, tested
    // on its own. Anywhere else it must still run, watched, with its figures.)
    std::string t = w.trace();
    EXPECT_EQ(t.find("killed l1ok "), std::string::npos);
    if (t.find("Killing daemon [l1ok]") == std::string::npos) {
      EXPECT_TRUE(l1ok.proc().running());
      EXPECT_EQ(w.figures("l1ok").size(), 7u);
    }
    EXPECT_TRUE(w.figures("l1").empty());
  }
}

// The timed action runs once, on the first tick at which its time has run out.
TEST_F(WardendTest, TimedAction) {
  Wardend w(100, env);
  apply(w, "cmd=debug&level=1&power=0");
  size_t ticks = w.count("last test ok");
  std::string out = box / "action";
  apply(w, "cmd=que&add=t&time=25&do=" + std::string("echo $((6*7)) >> ") + out);
  apply(w, "cmd=que&add=t&time=100&do=echo no");  // same name: a larger time is not taken
  apply(w, "cmd=que&list");
  EXPECT_TRUE(w.wait_trace("WARDEND() t \t 25 \t echo $((6*7))"));
  apply(w, "cmd=debug&power=1");
  ASSERT_TRUE(w.wait_trace("Action (t) done @ " + std::to_string((ticks + 3) * 10) + "."));
  EXPECT_TRUE(eventually([&] { return vela::test::read_file(out) == "42\n"; }));
  EXPECT_EQ(w.count("Action (t) done"), 1u);

  // A different name replaces the task; "del" clears it; faulty adds clear it too.
  apply(w, "cmd=que&add=u&time=1000&do=true");
  apply(w, "cmd=que&add=v&time=1000&do=true");
  apply(w, "cmd=que&list");
  EXPECT_TRUE(w.wait_trace("WARDEND() v \t"));
  EXPECT_EQ(w.count("WARDEND() u \t"), 0u);
  apply(w, "cmd=que&del=v");
  apply(w, "cmd=que&add=w&do=true");
  apply(w, "cmd=que&add=x&time=5");
  apply(w, "cmd=que&add=" + std::string(31, 'n') + "&time=5&do=true");
  size_t listed = w.count("WARDEND() Name");
  apply(w, "cmd=que&list");
  ASSERT_TRUE(eventually([&] { return w.count("WARDEND() Name") == listed + 1; }));
  EXPECT_TRUE(w.wait_trace("Illigal time."));
  EXPECT_TRUE(w.wait_trace("Illigal task:Task=x DO="));
  std::string t = w.trace();
  EXPECT_EQ(t.substr(t.rfind("WARDEND() Name")).find("WARDEND() x"), std::string::npos);
}

std::string escaped_amps(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "%26";
  return out;
}

TEST_F(WardendTest, ErrorReportsBecomeEvents) {
  Wardend w(60000, env);
  ASSERT_GT(ipc_init("notify"), 0);
  struct Case {
    std::string report, event;  // event "" when nothing is sent
  };
  const Case cases[] = {
      {"from=irx&code=3&message=no signal", "cmd=event&event=943&from=irx&message=no signal"},
      {"from=irx&code=0&message=a%26b", "cmd=event&event=940&from=irx&message=a%26b"},
      {"from=irx&code=9", "cmd=event&event=949&from=irx&message=Msg missing!"},
      {"from=irx&code=25&message=x", "cmd=event&event=949&from=irx&message=x"},
      {"code=3&message=x", ""},
      {"from=irx&message=x", ""},
      // Codes that are no number or negative are forwarded; the event stays within 940..949.
      {"from=irx&code=three", "cmd=event&event=940&from=irx&message=Msg missing!"},
      {"from=irx&code=-5&message=x", "cmd=event&event=940&from=irx&message=x"},
      {"from=irx&code=" + std::to_string(LONG_MAX) + "&message=x", "cmd=event&event=949&from=irx&message=x"},
      {"from=irx&code=99999999999999999999999&message=x", "cmd=event&event=949&from=irx&message=x"},
      {"from=irx&code=-99999999999999999999999&message=x", "cmd=event&event=940&from=irx&message=x"},
      // A message within 1499 characters is forwarded even when escaping makes it three times longer.
      {"from=irx&code=2&message=" + escaped_amps(900), "cmd=event&event=942&from=irx&message=" + escaped_amps(900)},
      {"from=irx&code=2&message=" + std::string(1499, 'm'), "cmd=event&event=942&from=irx&message=" + std::string(1499, 'm')},
      {"from=" + std::string(50, 'f') + "&code=1", ""},
      {"from=irx&code=1&message=" + std::string(1500, 'm'), ""},
  };
  char buf[IPC_MSG_MAX];
  for (const auto &c : cases) {
    apply(w, "cmd=reporterr&" + c.report);
    if (c.event.empty()) continue;
    ASSERT_GT(ipc_nrecv_msg("notify", buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), c.event);
  }
  // A final valid report is the next message: none of the refused ones sent anything.
  apply(w, "cmd=reporterr&from=last&code=1");
  ASSERT_GT(ipc_nrecv_msg("notify", buf, sizeof buf), 0);
  EXPECT_EQ(value(buf, "from"), "last");
  ipc_close("notify");
}

// Without the stand-in, free memory comes from the real /proc/meminfo, never from under VELA_ROOT.
TEST_F(WardendTest, RealMeminfoByDefault) {
  env.erase("VELA_WARDEND_MEMINFO");
  Wardend w(60000, env);
  apply(w, "cmd=debug&print=mem");
  ASSERT_TRUE(w.wait_trace("Cached       : "));
  EXPECT_TRUE(w.wait_trace("Freemem limit: 5000 kb"));
  EXPECT_EQ(w.count("Error accessing meminfo"), 0u);
}

// Commands that reach outside: the boot application, the shell, the flash script, the reboot
// command (harmless stand-ins under VELA_ROOT), and "kill".
TEST_F(WardendTest, ShellAndOutsideCommands) {
  namespace fs = std::filesystem;
  fs::create_directories(box / "etc");
  fs::create_directories(box / "sbin");
  vela::test::write_file(box / "etc/updateflash.sh", "#!/bin/sh\necho flashed > \"$VELA_ROOT/flash.out\"\n");
  vela::test::write_file(box / "sbin/init", "#!/bin/sh\necho \"$1\" > \"$VELA_ROOT/init.out\"\n");
  fs::permissions(box / "etc/updateflash.sh", fs::perms::owner_all);
  fs::permissions(box / "sbin/init", fs::perms::owner_all);
  Wardend w(60000, env);

  ASSERT_GT(ipc_init("bootapp"), 0);
  apply(w, "cmd=updatecfg");
  char buf[IPC_MSG_MAX];
  ASSERT_GT(ipc_nrecv_msg("bootapp", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "cmd=config&from=wardend");
  ipc_close("bootapp");

  // "start" returns at once and leaves no zombie behind, even for a program still running.
  auto started = std::chrono::steady_clock::now();
  apply(w, "cmd=start&program=sh -c 'sleep 2; echo late > " + (box / "late.out") + "'");
  apply(w, "cmd=start&program=echo $((2+3)) > " + (box / "start.out"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  apply(w, "cmd=start&program=" + std::string(500, ' ') + "touch " + (box / "never"));
  apply(w, "cmd=flashcfg");
  ASSERT_TRUE(eventually([&] { return vela::test::read_file(box / "start.out") == "5\n"; }));
  ASSERT_TRUE(eventually([&] { return vela::test::read_file(box / "flash.out") == "flashed\n"; }));
  EXPECT_TRUE(w.wait_trace("WARDEND(1)->Flash updated"));
  apply(w, "cmd=reboot");  // in the background, like every shell command
  EXPECT_TRUE(eventually([&] { return vela::test::read_file(box / "init.out") == "6\n"; }));
  EXPECT_TRUE(w.wait_trace("###WARDEND-> Rebooting system.###"));
  EXPECT_FALSE(vela::test::exists(box / "never"));

  auto zombies = [&] {
    int n = 0;
    for (auto &e : fs::directory_iterator("/proc")) {
      std::ifstream f(e.path() / "stat");
      std::string s;
      if (!std::getline(f, s)) continue;
      auto p = s.rfind(')');
      if (p == std::string::npos) continue;
      std::istringstream in(s.substr(p + 2));
      char state;
      int ppid;
      if (in >> state >> ppid && ppid == w.proc().pid() && state == 'Z') ++n;
    }
    return n;
  };
  // A shell that has just ended is a zombie until wardend's loop wakes on SIGCHLD and reaps it.
  EXPECT_TRUE(eventually([&] { return zombies() == 0; }));

  Process victim({"/bin/sleep", "30"});
  apply(w, "cmd=kill&pid=" + std::to_string(victim.pid()) + "&sig=15");
  EXPECT_EQ(victim.wait(5s), 128 + SIGTERM);
  apply(w, "cmd=kill&pid=0&sig=9");
  EXPECT_TRUE(w.wait_trace("kill msg = 0 , errno = Success"));
}

// Random messages from several senders while daemons are watched: wardend keeps answering and
// pinging, and its memory stays flat.
TEST_F(WardendTest, FloodOfRandomMessages) {
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  env["ASAN_OPTIONS"] = asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=1";
  // Ticks slow enough that a daemon whose answers meet the flood in wardend's queue for a while
  // is not taken for dead (four pings in a row must go unanswered for that).
  Wardend w(250, env);
  Watchee a(box, "fa", {"--register", "150"}), b(box, "fb", {"--register", "99"});
  ASSERT_TRUE(eventually([&] { return w.figures("fa").size() == 7 && w.figures("fb").size() == 7; }));

  const char *keys[] = {"cmd", "from", "seq", "get", "pid", "sig", "program", "level", "print",
                        "add", "time", "do", "code", "message", "daemons", "parameters", "x"};
  const char *cmds[] = {"query", "reply", "disconnect", "ignoreme", "updatecfg", "reporterr", "zz"};
  // Commands that act on processes or the shell are never sent: random bytes must not reach them.
  const char *unsafe[] = {"kill", "start", "reboot", "flashcfg", "que", "debug", "watchme"};
  auto flood = [&](unsigned seed, int n) {
    std::mt19937 rng(seed);
    auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int i = 0; i < n; ++i) {
      std::string m;
      int pairs = rnd(0, 6);
      if (rnd(0, 3)) m = std::string("cmd=") + cmds[rnd(0, 6)];
      for (int p = 0; p < pairs; ++p) {
        if (!m.empty()) m += '&';
        m += keys[rnd(0, 16)];
        m += '=';
        int len = rnd(0, rnd(0, 9) == 0 ? 3500 : 40);
        for (int k = 0; k < len; ++k) m += static_cast<char>(rnd(1, 255));
      }
      char cmd[20];
      if (cmd_arg_nget("cmd", m.c_str(), cmd, sizeof cmd) > 0 &&
          std::any_of(std::begin(unsafe), std::end(unsafe), [&](const char *u) { return std::strcmp(u, cmd) == 0; }))
        continue;
      ipc_send_msg("wardend", m.c_str());
    }
  };
  auto hwm = [&] { return proc_kb(w.proc().pid(), "VmHWM:"); };
  flood(1, 10000);  // warm-up: buffers and caches reach their working size
  ASSERT_FALSE(w.query("status").empty());
  long before = hwm();
  size_t pings_before = a.count("get=status") + b.count("get=status");
  std::vector<std::thread> senders;
  for (unsigned s = 0; s < 4; ++s) senders.emplace_back(flood, 100 + s, 25000);
  std::atomic<int> answered{0};
  for (int i = 0; i < 20; ++i) {
    if (w.query("id") == "cmd=reply&from=wardend&answer=$Revision: 1.3.6.1 $") ++answered;
    std::this_thread::sleep_for(20ms);
  }
  for (auto &t : senders) t.join();
  long after = hwm();
  std::printf("wardend peak RSS before the flood: %ld kB, after 100000 messages: %ld kB\n", before, after);
  RecordProperty("peak_rss_before_kb", static_cast<int>(before));
  RecordProperty("peak_rss_after_kb", static_cast<int>(after));
  EXPECT_GE(answered.load(), 15);
  EXPECT_EQ(w.query("status"), "cmd=reply&from=wardend&answer=OK");
#if defined(__SANITIZE_ADDRESS__)
  const long slack = 3072;  // the sanitizer's allocator caches and its 1 MB quarantine
#else
  const long slack = 512;
#endif
  EXPECT_LE(after, before + slack);
  EXPECT_TRUE(w.proc().running());
  // Both daemons are still watched and were pinged during the flood.
  EXPECT_EQ(w.figures("fa").size(), 7u);
  EXPECT_EQ(w.figures("fb").size(), 7u);
  EXPECT_GT(a.count("get=status") + b.count("get=status"), pings_before);
  EXPECT_TRUE(a.proc().running());
  EXPECT_TRUE(b.proc().running());
}

// Started with standard input closed (as "wardend <&-"), wardend still gets its channel: it
// runs and answers.
TEST_F(WardendTest, RunsWithStandardInputClosed) {
  env["VELA_WARDEND_TICK_MS"] = "60000";
  Process w({"/bin/sh", "-c", "exec \"$0\" <&-", vela::test::bin("wardend")}, env);
  ASSERT_TRUE(w.wait_for_channel("wardend")) << w.err();
  EXPECT_EQ(rpc("wardend", "cmd=query&get=status"), "cmd=reply&from=wardend&answer=OK");
  EXPECT_TRUE(w.running()) << w.err();
}

// Answers to a channel whose owner never reads: wardend drops them (with a trace) instead of
// waiting, still answers others at once and keeps its ticks.
TEST_F(WardendTest, PeerThatDoesNotReadNeverStallsIt) {
  Wardend w(100, env);
  apply(w, "cmd=debug&level=1");
  ASSERT_GT(ipc_init("dead"), 0);  // bound, never read
  size_t ticks = w.count("last test ok");
  using clock = std::chrono::steady_clock;
  auto t0 = clock::now();
  std::atomic<bool> done{false};
  std::thread flood([&] {
    for (int i = 0; i < 1000; ++i) ipc_send_msg("wardend", "cmd=query&from=dead&get=status");
    done = true;
  });
  std::vector<clock::duration> answers;
  while (!done || answers.size() < 5) {
    auto q0 = clock::now();
    EXPECT_EQ(rpc("wardend", "cmd=query&get=id"), "cmd=reply&from=wardend&answer=$Revision: 1.3.6.1 $");
    answers.push_back(clock::now() - q0);
    std::this_thread::sleep_for(10ms);
  }
  flood.join();
  // A stalled loop costs a second and more per blocked answer; the scheduler of a loaded host
  // may hold one answer back for a while, so the typical answer is held to 100 ms and the
  // slowest to well under one stalled send.
  std::sort(answers.begin(), answers.end());
  auto ms = [](clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  EXPECT_LT(answers[answers.size() / 2], 100ms) << ms(answers[answers.size() / 2]) << " ms";
  EXPECT_LT(answers.back(), 500ms) << ms(answers.back()) << " ms";
  ASSERT_TRUE(w.wait_trace("dead not reachable"));
  // Ticks went on: a stalled loop makes none; a loaded host may delay some, so at least half
  // of one per 100 ms since the flood began.
  std::this_thread::sleep_for(500ms);
  long expected = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t0).count() / 100;
  EXPECT_GE(static_cast<long>(w.count("last test ok") - ticks), expected / 2);
  ipc_close("dead");
}

// A timed action that runs longer than a tick runs in the background: the ticks keep their
// spacing (never two pings at once) and a silent daemon is still killed only on the fourth tick.
TEST_F(WardendTest, LongTimedActionDoesNotShiftTheTicks) {
  const long tick = 1000;
  Wardend w(tick, env);
  apply(w, "cmd=debug&power=0");
  std::string out = box / "slow.out";
  apply(w, "cmd=que&add=slow&time=10&do=sleep 2.5; echo done > " + out);
  auto started = std::chrono::steady_clock::now();
  Watchee d(box, "mute", {"--register", "99", "--silent"});
  ASSERT_TRUE(eventually([&] { return w.figures("mute").size() == 7; }));
  apply(w, "cmd=debug&power=1");
  ASSERT_EQ(d.proc().wait(15s), 143);
  long killed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  std::vector<long> pings;
  for (auto &[t, m] : d.log())
    if (m.find("get=status") != std::string::npos) pings.push_back(t);
  ASSERT_EQ(pings.size(), 3u);
  for (size_t i = 1; i < pings.size(); ++i) EXPECT_GE(pings[i] - pings[i - 1], tick * 3 / 4);
  EXPECT_GE(killed - pings[0], 3 * tick * 3 / 4);
  EXPECT_TRUE(eventually([&] { return vela::test::read_file(out) == "done\n"; }));
  // The shell that ran the action was reaped: wardend has no zombie child.
  EXPECT_TRUE(eventually([&] {
    for (const auto &e : std::filesystem::directory_iterator("/proc")) {
      std::ifstream f(e.path() / "stat");
      std::string line;
      if (!std::getline(f, line)) continue;
      size_t p = line.rfind(')');
      if (p == std::string::npos) continue;
      std::istringstream rest(line.substr(p + 2));
      char state;
      int ppid;
      if (rest >> state >> ppid && ppid == w.proc().pid() && state == 'Z') return false;
    }
    return true;
  }, 3s));
}

// Timed-action times at the ends of the 32-bit range: a time in the past runs at the next tick,
// the largest one counts down without wrapping, and one beyond the range is refused.
TEST_F(WardendTest, TimedActionTimesAtTheExtremes) {
  Wardend w(100, env);
  struct Case {
    std::string time;
    bool runs;
  } cases[] = {
      {std::to_string(INT32_MIN), true}, {"-1", true}, {"0", true}, {std::to_string(INT32_MAX), false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case &c = cases[i];
    std::string out = box / ("t" + std::to_string(i));
    apply(w, "cmd=que&add=t" + std::to_string(i) + "&time=" + c.time + "&do=touch " + out);
    bool ran = eventually([&] { return vela::test::exists(out); }, 1s);
    EXPECT_EQ(ran, c.runs) << c.time;
  }
  apply(w, "cmd=que&list");
  ASSERT_TRUE(w.wait_trace("WARDEND() t3 \t"));
  std::string t = w.trace();
  long left = std::stol(t.substr(t.rfind("WARDEND() t3 \t") + 14));
  EXPECT_GT(left, INT32_MAX - 1000L);
  EXPECT_LT(left, long(INT32_MAX));
  apply(w, "cmd=que&add=big&time=2147483648&do=true");
  EXPECT_TRUE(w.wait_trace("Illigal time."));
}

}  // namespace
