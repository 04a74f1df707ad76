// The renderer in follow mode against the live supervisor: one call fetches its whole tree of
// watched daemons, and the script built from it runs in Node.js.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipc.h"
#include "qtext.h"
#include "qtext_support.hpp"
#include "vela_test.hpp"

using namespace qtext_test;

TEST(QtextWardend, FollowFetchesTheWholeTree) {
  vela::test::BoxEnv box;
  vela::test::Process wardend({vela::test::bin("wardend")});
  ASSERT_TRUE(wardend.wait_for_channel("wardend")) << wardend.err();
  // Watched daemons stood in for by sleeping processes (the test ends long before a missed ping
  // would get them killed).
  vela::test::Process remoted({"/bin/sleep", "300"});
  vela::test::Process ptrsim({"/bin/sleep", "300"});
  for (auto [name, pid] : {std::pair{"remoted", remoted.pid()}, std::pair{"ptrsim", ptrsim.pid()}}) {
    std::string watchme = "cmd=watchme&from=" + std::string(name) + "&pid=" + std::to_string(pid);
    ASSERT_GT(ipc_send_msg("wardend", watchme.c_str()), 0);
  }

  int fd = ipc_init("page");
  ASSERT_GT(fd, 0);
  ASSERT_GT(ipc_send_msg("wardend", "cmd=query&from=page&get=parameters"), 0);
  query_context c{};
  std::snprintf(c.own_channel, sizeof c.own_channel, "page");
  std::snprintf(c.target, sizeof c.target, "wardend");
  c.descriptor = fd;
  c.mode = QTEXT_MODE_JS;
  c.output = collect;
  c.follow = 1;
  g_out.clear();
  parse_query(&c);
  ipc_close("page");

  auto report = eval_js(g_out);
  ASSERT_FALSE(report.empty());
  // wardend lists each daemon's figures, the ping-failure count last; none has been measured
  // or pinged yet, so only the registration values are known: its pid and the default
  // sacrifice level 1.
  auto daemon = [](pid_t pid) {
    return "{\"pid\":" + std::to_string(pid) +
           ",\"vsz\":0,\"vsz_max\":0,\"rss\":0,\"rss_max\":0,\"level\":1,\"failed\":0}";
  };
  EXPECT_EQ(report[0], "tree {\"wardend\":{\"daemons\":{\"remoted\":" + daemon(remoted.pid()) +
                           ",\"ptrsim\":" + daemon(ptrsim.pid()) + "}}}")
      << g_out;
  std::vector<std::string> getters(report.begin() + 1, report.end());
  ASSERT_EQ(getters.size(), 14u) << g_out;
  EXPECT_EQ(getters[0], "getter wardend.daemons.remoted.getPid|wardend|getPid|true|pid|daemons=remoted=pid");
  EXPECT_EQ(getters[6], "getter wardend.daemons.remoted.getFailed|wardend|getFailed|true|failed|daemons=remoted=failed");
  EXPECT_EQ(getters[13], "getter wardend.daemons.ptrsim.getFailed|wardend|getFailed|true|failed|daemons=ptrsim=failed");
}

// The status page of one daemon links every one of its parameters.
TEST(QtextWardend, PageLinksEveryParameterOfADaemon) {
  vela::test::BoxEnv box;
  vela::test::Process wardend({vela::test::bin("wardend")});
  ASSERT_TRUE(wardend.wait_for_channel("wardend")) << wardend.err();
  vela::test::Process watched({"/bin/sleep", "300"});
  const std::string watchme = "cmd=watchme&from=remoted&pid=" + std::to_string(watched.pid());
  ASSERT_GT(ipc_send_msg("wardend", watchme.c_str()), 0);

  int fd = ipc_init("page");
  ASSERT_GT(fd, 0);
  char query[IPC_MSG_MAX] = "cmd=query&from=page";
  ASSERT_EQ(cmd_arg_nput("get", nest({"parameters", "daemons"}, "remoted").c_str(), query, sizeof query), 0);
  ASSERT_GT(ipc_send_msg("wardend", query), 0);
  query_context c{};
  std::snprintf(c.own_channel, sizeof c.own_channel, "page");
  std::snprintf(c.target, sizeof c.target, "wardend");
  c.descriptor = fd;
  c.mode = QTEXT_MODE_JS + 1;  // any other mode is HTML
  c.output = collect;
  g_out.clear();
  parse_query(&c);
  ipc_close("page");

  const std::string base = "wardend.cgi?cmd=query&amp;get=parameters=daemons=remoted";  // HTML-escaped
  for (const char *p : {"pid", "vsz", "vsz_max", "rss", "rss_max", "level", "failed"}) {
    const std::string link = "<a href=\"" + base + "=" + p + "\">" + p + "</a>, ";
    EXPECT_NE(g_out.find(link), std::string::npos) << p << "\n" << g_out;
  }
}
