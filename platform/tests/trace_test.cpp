/*
 * Exercises the trace registry through its public calls: how specifications set a module's status
 * word, which specifications are refused, how specifications given before install or on the
 * command line take effect, and what VELA_TRACE and the print calls produce. Every test in this
 * process shares one registry, so each test uses its own module names. The environment test forks
 * so that its VELA_TRACE and its redirected stderr stay in the child.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "trace.h"
#include "vela_test.hpp"

namespace {

TEST(Trace, SpecificationsSetTheStatusWord) {
  // A module installed with no parent starts enabled at level 0; a slave starts with a word of 0.
  trace_handle m = trace_install_master_module("tmaster", 2, 0);
  trace_handle s = trace_install_slave_module("debug", 2, m);
  ASSERT_NE(m, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(*m, TRACE_ENABLED);  // masters: on, level 0
  EXPECT_EQ(*s, 0u);             // slaves: off
  EXPECT_TRUE(trace_p(m, 0));
  EXPECT_FALSE(trace_p(m, 1));
  // The path is "master.slave". A '+' with a level sets the enabled bit and replaces the level,
  // giving TRACE_ENABLED | 3.
  EXPECT_EQ(trace_module("+tmaster.debug:3"), 0);
  EXPECT_EQ(*s, TRACE_ENABLED | 3u);
  EXPECT_TRUE(trace_p(s, 3));
  EXPECT_FALSE(trace_p(s, 4));
  // A '-' clears only the enabled bit. A later '+' with no level therefore finds level 3 still
  // there and keeps it, since level 1 is set only when the level is 0.
  EXPECT_EQ(trace_module("-tmaster.debug"), 0);
  EXPECT_FALSE(trace_p(s, 0));
  EXPECT_EQ(*s & TRACE_LEVEL_MASK, 3u);  // the level is kept while off
  EXPECT_EQ(trace_module("+tmaster.debug"), 0);
  EXPECT_TRUE(trace_p(s, 3));
  // The same name under the same parent is the same module.
  EXPECT_EQ(trace_install_master_module("debug", 2, m), s);
  // Uninstalling zeroes the word but leaves it addressable, so the old handle reads as a disabled
  // module.
  trace_uninstall_module(s);
  EXPECT_FALSE(trace_p(s, 0));
}

TEST(Trace, MalformedSpecificationsAreRefused) {
  // Refusals include "+a:256" (above 255), "+a:1234" (more than three digits), "-a:2" (a level
  // after '-'), a leading or trailing dot, and a space, which is not a name character.
  for (const char *bad : {"", "x", "+", "+a:", "+a:x", "+a:256", "-a:2", "+.a", "+a.", "+a b", "+a:1234"})
    EXPECT_EQ(trace_module(bad), -1) << bad;
  EXPECT_EQ(trace_module(nullptr), -1);
}

TEST(Trace, SpecificationsBeforeInstallAndFromArguments) {
  // The specification is stored and replayed when "later.debug" is installed below.
  EXPECT_EQ(trace_module("+later.debug:5"), 0);
  char a0[] = "prog", a1[] = "-k", a2[] = "+argmod:2";
  char *argv[] = {a0, a1, a2, nullptr};
  // Only arguments that begin with '+' are applied, so "-k" is skipped.
  trace_init(3, argv);
  trace_handle later = trace_install_master_module("later", 2, 0);
  trace_handle dbg = trace_install_slave_module("debug", 2, later);
  EXPECT_TRUE(trace_p(dbg, 5));
  trace_handle argmod = trace_install_master_module("argmod", 2, 0);
  // The master starts as TRACE_ENABLED, and the stored "+argmod:2" then sets level 2.
  EXPECT_EQ(*argmod, TRACE_ENABLED | 2u);
}

TEST(Trace, EnvironmentAndOutputLines) {
  // A child process reads VELA_TRACE at its first trace_init and writes one line per message.
  vela::test::TempDir dir;
  pid_t pid = fork();
  if (pid == 0) {
    FILE *f = freopen((dir / "err").c_str(), "w", stderr);
    if (!f) _exit(2);
    // Specifications are split at commas, spaces and tabs. "-envmod2" names a module that is never
    // installed.
    setenv("VELA_TRACE", "+envmod:4,-envmod2 +envmod.debug:1", 1);
    trace_init();
    trace_handle m = trace_install_master_module("envmod", 2, 0);
    trace_handle d = trace_install_slave_module("debug", 2, m);
    // trace_printf adds a newline only when one is missing. The two trace_printf_pre calls add
    // none, so together they form one line.
    trace_printf("prog:%s: level %d", "main", trace_p(m, 4));
    trace_printf("prog:%s: debug %d\n", "main", trace_p(d, 1));
    trace_printf_pre("no newline");
    trace_printf_pre(" here\n");
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A status of 0 means the child reached _exit(0); a failed freopen exits with 2.
  EXPECT_EQ(status, 0);
  EXPECT_EQ(vela::test::read_file(dir / "err"),
            "prog:main: level 1\nprog:main: debug 1\nno newline here\n");
}

}  // namespace
