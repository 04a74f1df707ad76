// pnxctl as a process: its command line, its messages and exit statuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vela_test.hpp"

namespace {

using vela::test::BoxEnv;
using vela::test::bin;
using vela::test::run;

struct tool_case {
  std::vector<std::string> args;
  int status;
  std::string out;  // exact standard output
  std::string err;  // a part of standard error ("" = none at all)
};

void check(const tool_case &c, const std::string &input = "") {
  std::vector<std::string> argv = {bin("pnxctl")};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  std::string line;
  for (const auto &a : c.args) line += a + " ";
  SCOPED_TRACE(line);
  auto r = run(argv, input, std::chrono::seconds(30));
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.out, c.out);
  if (c.err.empty())
    EXPECT_EQ(r.err, "");
  else
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
}

TEST(PnxctlNoChip, HelpOptionErrorsAndMissingBus) {
  BoxEnv box;  // no /dev/i2c-0 in it
  const std::string try_help = "Try `pnxctl --help' for more information.\n";
  const tool_case cases[] = {
      {{"-x"}, 1, "", try_help},
      {{"-s"}, 1, "", try_help},  // option without its argument
      {{"-f", "1"}, 1, "", "pnxctl:550: Assertion failed '0'\n"},
      {{"-e", "maybe"}, 1, "", "pnxctl: Option '-e': Invalid value 'maybe'\n" + try_help},
      {{"-r", "v1", "0x10"}, 1, "", "pnxctl: pnx8510_init() failed with error code -2\n"},
      {{"-i", "/dev/i2c-0123456789abcdef", "-t"}, 1, "", "pnxctl: pnx8510_init() failed with error code -1\n"},
  };
  for (const auto &c : cases) check(c);

  auto r = run({bin("pnxctl"), "--help", "-x"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("Usage:  pnxctl OPTION...\n  or:   pnxctl -w BANK OFFSET VALUE\n", 0), 0u) << r.out;
  const std::string tail = "  -i i2cdev\tSet i2c device, e.g. '/dev/i2c-1'\n\n(CVS: $Revision: 1.18 $)\n";
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

}  // namespace
