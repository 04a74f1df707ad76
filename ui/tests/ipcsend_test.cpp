// ipcsend as a process: both command-line forms, their errors, and the reply mode.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "ipc.h"
#include "vela_test.hpp"

namespace {

using vela::test::BoxEnv;

// Receives on "peer"; answers on "echo" with "cmd=reply&got=<message>".
class IpcsendTest : public ::testing::Test {
 protected:
  // Both channels belong to the test process: "peer" is read directly by received(), and "echo" is
  // served by a thread so that reply mode gets an answer.
  void SetUp() override {
    peer_fd_ = ipc_init("peer");
    ASSERT_GT(peer_fd_, 0);
    ASSERT_GT(ipc_init("echo"), 0);
    echo_ = std::thread([this] {
      char msg[IPC_MSG_MAX], from[64];
      // ipc_nrecv_msg blocks until a message arrives, so the loop ends only on a receive error or
      // on the "quit" that TearDown sends.
      while (ipc_nrecv_msg("echo", msg, sizeof msg) >= 0) {
        if (std::string(msg) == "quit") break;
        char reply[IPC_MSG_MAX] = "";
        // The reply starts empty and becomes "cmd=reply&got=...", with the whole request stored as
        // one encoded value. ReplyMode therefore sees it percent-encoded, for example
        // "cmd%3Dquery".
        cmd_arg_nput("cmd", "reply", reply, sizeof reply);
        cmd_arg_nput("got", msg, reply, sizeof reply);
        // A request gets an answer only if it carries a non-empty "from", and the answer goes to
        // the channel that field names.
        if (cmd_arg_nget("from", msg, from, sizeof from) > 0) ipc_send_msg(from, reply);
      }
    });
  }
  // "quit" must be sent first, because without it the thread stays blocked in ipc_nrecv_msg and
  // join never returns. The channels are closed only after the thread has ended.
  void TearDown() override {
    ipc_send_msg("echo", "quit");
    echo_.join();
    ipc_close("echo");
    ipc_close("peer");
  }
  // The message that reached "peer", or "" when none did.
  std::string received() {
    char buf[IPC_MSG_MAX];
    // MSG_DONTWAIT returns at once, so a case that sent nothing yields "" instead of hanging. Each
    // call takes at most one message, which leaves "peer" empty for the next case.
    ssize_t n = ::recv(peer_fd_, buf, sizeof buf - 1, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  vela::test::Result ipcsend(std::vector<std::string> args) {
    // The binary's path becomes argv[0], and the child gets empty standard input and at most 20
    // seconds.
    args.insert(args.begin(), vela::test::bin("ipcsend"));
    return vela::test::run(args, "", std::chrono::seconds(20));
  }
  BoxEnv box;
  int peer_fd_ = -1;
  std::thread echo_;
};

TEST_F(IpcsendTest, FormsAndErrors) {
  // These lengths sit on both sides of the limits the cases probe: a 511-character value passes
  // and 512 fails, a 99-character name passes and 100 fails.
  const std::string v511(511, 'v'), v512(512, 'v'), n99(99, 'n'), n100(100, 'n');
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string sent;   // message that reaches "peer" ("" for none)
    // It is checked only when non-empty, and only as a substring of standard error.
    std::string trace;  // text expected on standard error
  };
  // Empty pairs are dropped ("&&cmd=a&&b=c&" arrives as "cmd=a&b=c"). An empty command exits 0 and
  // sends nothing. An option followed directly by another gets an empty value. Option values have
  // "=", "%" and "&" encoded but keep spaces. A repeated "--channel" leaves no arguments, and an
  // extra positional argument prints the usage text.
  const Case cases[] = {
      {{"peer", "cmd=start&program=/bin/true"}, 0, "cmd=start&program=/bin/true", ""},
      {{"peer", "&&cmd=a&&b=c&"}, 0, "cmd=a&b=c", ""},
      {{"peer", "cmd=x&v=" + v511}, 0, "cmd=x&v=" + v511, ""},
      {{"peer", "cmd=x&v=" + v512}, 1, "", "ipcsend:get_name_value: buffer overflow: value too long: v="},
      {{"peer", n99 + "=1"}, 0, n99 + "=1", ""},
      {{"peer", n100 + "=1"}, 1, "", "ipcsend:get_name_value: buffer overflow: name too long: " + n100},
      {{"peer", "cmd"}, 1, "", "ipcsend:get_name_value: invalid input command: name with no value: cmd"},
      {{"peer", "cmd=a&b"}, 1, "", "name with no value: b"},
      {{"peer", ""}, 0, "", ""},
      {{"--channel", "peer", "--cmd", "debug", "--level", "2"}, 0, "cmd=debug&level=2", ""},
      {{"--channel", "peer", "--cmd", "--level", "2"}, 0, "cmd=&level=2", ""},
      {{"--cmd", "debug", "--channel", "peer", "--flag"}, 0, "cmd=debug&flag=", ""},
      // An option's value travels encoded and arrives whole, "&" and "=" included.
      {{"--channel", "peer", "--program", "a=b%c d"}, 0, "program=a%3Db%25c d", ""},
      {{"--channel", "peer", "--cmd", "x&y=z"}, 0, "cmd=x%26y%3Dz", ""},
      {{"--channel", "peer", "--cmd", "start", "--program", "prog 2>&1"}, 0, "cmd=start&program=prog 2>%261", ""},
      {{"--channel", "peer", "--v", v511}, 0, "v=" + v511, ""},
      {{"--channel", "peer", "--v", v512 + "&"}, 1, "", "ipcsend:get_name_value: buffer overflow: value too long: v"},
      {{"--channel", "peer", "--" + n100, "1"}, 1, "", "buffer overflow: name too long: " + n100},
      {{"--channel", "peer", "--a=b", "1"}, 1, "", "Oops, failed... not sending ipc"},
      {{"--channel", "peer", "cmd", "x"}, 1, "", "ipcsend:from_options: Oops, failed... command did not start with -- 'cmd'"},
      {{"--cmd", "x", "--level", "2"}, 1, "", "Oops, failed... no channel given"},
      {{"--cmd", "x", "--level", "--channel"}, 1, "", "Oops, failed... no channel given"},
      {{"--channel", "peer", "--channel", "peer"}, 1, "", "Oops, failed... no arguments given"},
      {{"--channel", "peer", "--", "x"}, 1, "", "Oops, failed... not sending ipc"},
      {{"--channel", std::string(100, 'c'), "--cmd", "x"}, 1, "", "channel name longer than 99"},
      {{}, 1, "", "ipcsend:usage: Usage: ipcsend <ipc-channel-name> \"<ipc-command>\""},
      {{"peer"}, 1, "", "   or: ipcsend --channel <ipc-channel-name> [--key value ...]"},
      {{"peer", "cmd=a", "x"}, 1, "", "Usage: ipcsend"},
      // Nobody owns the channel: a plain send still succeeds as far as ipcsend is concerned.
      {{"nobody", "cmd=a"}, 0, "", ""},
  };
  for (const auto &c : cases) {
    std::string label = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    auto r = ipcsend(c.args);
    EXPECT_EQ(r.status, c.status) << label << "\n" << r.err;
    // This runs for failing cases too, so an error must send nothing.
    EXPECT_EQ(received(), c.sent) << label;
    if (!c.trace.empty()) {
      EXPECT_NE(r.err.find(c.trace), std::string::npos) << label << "\n" << r.err;
    }
  }
}

TEST_F(IpcsendTest, ReplyMode) {
  // The colon after the channel name selects reply mode.
  auto r = ipcsend({"echo:", "cmd=query&from=x&get=id"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The request's "from" names ipcsend's private reply channel, and the reply is printed.
  auto at = r.err.find("ipcsend:send: ipcsend: reply: cmd=reply&got=cmd%3Dquery%26get%3Did%26from%3Drpc.");
  // The caller's "from=x" is dropped and ipcsend's own "from=rpc." is appended last, so the echoed
  // request ends with it.
  EXPECT_NE(at, std::string::npos) << r.err;

  // Text after the colon leaves the channel as "echo", and the option form works in reply mode
  // too.
  r = ipcsend({"--channel", "echo:anything", "--cmd", "query"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("reply: cmd=reply&got=cmd%3Dquery%26from"), std::string::npos) << r.err;

  // A plain send to "nobody" exits 0, but reply mode exits 1 when no one answers.
  r = ipcsend({"nobody:", "cmd=query"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ipcsend:send: ipcsend: rpc_call failed"), std::string::npos) << r.err;
}

}  // namespace
