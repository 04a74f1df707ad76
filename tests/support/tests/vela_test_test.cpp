// The test support's process handling: a program the tests start is always reaped before run()
// or Process::stop() returns, however long its end takes after the kill.
#include "vela_test.hpp"

#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using vela::test::run;

constexpr const char *kRole = "VELA_SUPPORT_TEST_ROLE";
constexpr int kNoTracing = 3;  // the machine does not let a process trace its parent

// The program the test starts, as this same executable with kRole set: a process whose end
// after SIGKILL comes late. A child of its own traces it (without stopping it) and holds on for
// `hold_ms` milliseconds without collecting it; a traced process that dies stays the tracer's
// until the tracer lets go, and only then can its parent reap it. So, once killed, it stays
// unreapable for that long, as a process caught in an uninterruptible wait does. It writes
// "traced" once the tracer holds it, then sleeps until killed.
[[noreturn]] void held_by_tracer(int hold_ms) {
  int go[2], ready[2];
  if (::pipe(go) != 0 || ::pipe(ready) != 0) ::_exit(2);
  pid_t tracer = ::fork();
  if (tracer < 0) ::_exit(2);
  if (tracer == 0) {
    char c;
    if (::read(go[0], &c, 1) != 1) ::_exit(2);
    const bool held = ::ptrace(PTRACE_SEIZE, ::getppid(), nullptr, nullptr) == 0;
    c = held ? 'y' : 'n';
    if (::write(ready[1], &c, 1) != 1 || !held) ::_exit(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
    ::_exit(0);  // the tracer's end lets go of the traced process
  }
  // Where a security module limits tracing to descendants, this process allows its tracer.
  ::prctl(PR_SET_PTRACER, tracer, 0, 0, 0);
  char c = 'g';
  if (::write(go[1], &c, 1) != 1 || ::read(ready[0], &c, 1) != 1) ::_exit(2);
  if (c != 'y') ::_exit(kNoTracing);
  if (::write(1, "traced\n", 7) != 7) ::_exit(2);
  for (;;) ::pause();
}

// Taken before main: when started in a role, this executable plays it instead of the tests.
const bool in_role = [] {
  if (const char *role = std::getenv(kRole)) held_by_tracer(std::atoi(role));
  return false;
}();

std::string self() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// No child of the test is left: neither running nor a zombie.
bool no_child_left() {
  errno = 0;
  return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

// Killed after 1 s and held until 11.5 s: longer than the fixed grace of 10 s that the wait after
// SIGKILL once had.
TEST(TestSupport, AProgramKilledAtItsTimeOutIsReapedHoweverLongItsEndTakes) {
  const std::string exe = self();
  ASSERT_FALSE(exe.empty());
  auto started = std::chrono::steady_clock::now();
  auto r = run({exe}, "", 1s, {{kRole, "11500"}});
  auto took = std::chrono::steady_clock::now() - started;
  if (r.status == kNoTracing) GTEST_SKIP() << "this machine does not let a process trace its parent";
  ASSERT_EQ(r.out, "traced\n") << r.err;
  EXPECT_EQ(r.status, 128 + SIGKILL) << r.err;
  EXPECT_NE(r.err.find("[killed after time-out]"), std::string::npos);
  EXPECT_GE(took, 11s);  // it waited for the real end
  EXPECT_TRUE(no_child_left());
}

// The traced program does not act on SIGTERM (its tracer holds it in a signal stop and never lets
// it go on), so stop() kills it after the grace and then waits for its end.
TEST(TestSupport, AStoppedProcessIsReapedHoweverLongItsEndTakes) {
  const std::string exe = self();
  ASSERT_FALSE(exe.empty());
  {
    vela::test::Process p({exe}, {{kRole, "11500"}});
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (p.out().empty() && p.running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    if (!p.running() && p.wait(0ms) == kNoTracing)
      GTEST_SKIP() << "this machine does not let a process trace its parent";
    ASSERT_EQ(p.out(), "traced\n") << p.err();
    const int status = p.stop(SIGTERM, 100ms);
    EXPECT_EQ(status, 128 + SIGKILL);
    // Once reaped, its pid is no longer the test's: nothing is sent to it again.
    EXPECT_EQ(p.stop(SIGTERM), status);
    EXPECT_FALSE(p.running());
  }
  EXPECT_TRUE(no_child_left());
}

}  // namespace
