#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ipc.h"
#include "vela_test.hpp"

namespace {

using vela::test::BoxEnv;
using vela::test::Process;

std::string recv_one(const char *channel) {
  char buf[IPC_MSG_MAX];
  int n = ipc_nrecv_msg(channel, buf, sizeof buf);
  return n < 0 ? "<error>" : std::string(buf);
}

TEST(Ipc, ChannelLifecycleAndErrors) {
  BoxEnv box;
  // The channel folder does not exist yet: created with 0770.
  int fd = ipc_init("alpha");
  ASSERT_GT(fd, 0);
  struct stat st;
  ASSERT_EQ(stat(box.ipc_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0770u);
  EXPECT_EQ(ipc_init("alpha"), fd);  // already ours
  EXPECT_GT(ipc_send_msg("alpha", "cmd=hello&from=me"), 0);
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 1000), 1);  // usable in select/poll
  EXPECT_EQ(recv_one("alpha"), "cmd=hello&from=me");
  // Nobody owns "nobody": -1 at once.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ipc_send_msg("nobody", "cmd=x"), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));  // not the full-queue wait
  // Names that would leave the channel folder are refused.
  for (const char *bad : {"a/b", "..", ".", "", "../x", "sp ace"}) {
    EXPECT_EQ(ipc_init(bad), -1) << bad;
    EXPECT_EQ(ipc_send_msg(bad, "cmd=x"), -1) << bad;
  }
  EXPECT_EQ(ipc_init(std::string(IPC_CHANNEL_MAX + 1, 'c').c_str()), -1);
  // Over-long messages are refused, never cut.
  std::string big = "cmd=" + std::string(IPC_MSG_MAX, 'x');
  EXPECT_EQ(ipc_send_msg("alpha", big.c_str()), -1);
  std::string max = "cmd=" + std::string(IPC_MSG_MAX - 5, 'y');
  EXPECT_GT(ipc_send_msg("alpha", max.c_str()), 0);
  EXPECT_EQ(recv_one("alpha"), max);
  // A receiver buffer too small: the message is reported, not cut, and the next one still comes.
  EXPECT_GT(ipc_send_msg("alpha", "cmd=0123456789"), 0);
  EXPECT_GT(ipc_send_msg("alpha", "cmd=ok"), 0);
  char small[8];
  EXPECT_EQ(ipc_nrecv_msg("alpha", small, sizeof small), -1);
  EXPECT_EQ(ipc_nrecv_msg("alpha", small, sizeof small), 6);
  EXPECT_STREQ(small, "cmd=ok");
  EXPECT_EQ(ipc_nrecv_msg("unopened", small, sizeof small), -1);
  // Closing removes the socket file; sending then fails at once.
  EXPECT_EQ(ipc_close("alpha"), 0);
  EXPECT_FALSE(vela::test::exists(box.ipc_dir() + "/alpha"));
  EXPECT_EQ(ipc_send_msg("alpha", "cmd=x"), -1);
}

TEST(Ipc, ReceiverRestartAndStaleSocketTakeover) {
  BoxEnv box;
  ASSERT_GT(ipc_init("beta"), 0);
  EXPECT_GT(ipc_send_msg("beta", "n=1"), 0);  // caches a connection to the first socket
  EXPECT_EQ(recv_one("beta"), "n=1");
  ipc_close("beta");
  ASSERT_GT(ipc_init("beta"), 0);  // the receiver restarts
  EXPECT_GT(ipc_send_msg("beta", "n=2"), 0);
  EXPECT_EQ(recv_one("beta"), "n=2");
  ipc_close("beta");

  // A crashed owner leaves its socket file behind.
  std::string path = box.ipc_dir() + "/gamma";
  {
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    close(s);
  }
  ASSERT_TRUE(vela::test::exists(path));
  EXPECT_EQ(ipc_send_msg("gamma", "n=0"), -1);
  ASSERT_GT(ipc_init("gamma"), 0);
  EXPECT_GT(ipc_send_msg("gamma", "n=3"), 0);
  EXPECT_EQ(recv_one("gamma"), "n=3");
  ipc_close("gamma");
}

TEST(Ipc, LiveOwnerKeepsItsChannel) {
  BoxEnv box;
  Process echo({IPC_PEER, "echo", "delta"});
  ASSERT_TRUE(echo.wait_for_channel("delta"));
  EXPECT_EQ(ipc_init("delta"), -1);
  ipc_send_msg("delta", "cmd=quit");
  EXPECT_EQ(echo.wait(std::chrono::seconds(10)), 0);
  EXPECT_FALSE(vela::test::exists(box.ipc_dir() + "/delta"));
}

TEST(Ipc, HundredThousandMessagesBetweenProcessesArriveIntact) {
  BoxEnv box;
  ASSERT_GT(ipc_init("sink"), 0);
  const int n = 100000;
  Process sender({IPC_PEER, "send", "sink", std::to_string(n)});
  std::vector<bool> seen(n, false);
  char buf[IPC_MSG_MAX];
  for (int i = 0; i < n; ++i) {
    ASSERT_GT(ipc_nrecv_msg("sink", buf, sizeof buf), 0);
    char num[32], body[64], cmd[16];
    ASSERT_GT(cmd_arg_nget("n", buf, num, sizeof num), 0);
    ASSERT_GT(cmd_arg_nget("body", buf, body, sizeof body), 0);
    ASSERT_GT(cmd_arg_nget("cmd", buf, cmd, sizeof cmd), 0);
    ASSERT_STREQ(body, "a&b=c%d");
    ASSERT_STREQ(cmd, "msg");
    int k = atoi(num);
    ASSERT_EQ(k, i) << "out of order or lost";
    ASSERT_FALSE(seen[k]) << "duplicate " << k;
    seen[k] = true;
  }
  EXPECT_EQ(sender.wait(std::chrono::seconds(30)), 0);
  pollfd p{ipc_init("sink"), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 100), 0) << "more messages than sent";
  ipc_close("sink");
}

TEST(Ipc, ManySendersToOneChannel) {
  BoxEnv box;
  ASSERT_GT(ipc_init("many"), 0);
  const int senders = 4, each = 5000;
  std::vector<std::unique_ptr<Process>> procs;
  for (int s = 0; s < senders; ++s)
    procs.push_back(std::make_unique<Process>(std::vector<std::string>{IPC_PEER, "send", "many", std::to_string(each)}));
  char buf[IPC_MSG_MAX];
  for (int i = 0; i < senders * each; ++i) ASSERT_GT(ipc_nrecv_msg("many", buf, sizeof buf), 0);
  for (auto &p : procs) EXPECT_EQ(p->wait(std::chrono::seconds(30)), 0);
  ipc_close("many");
}

TEST(Ipc, FullQueueOfAHungReceiverFailsWithinBound) {
  BoxEnv box;
  ASSERT_GT(ipc_init("hung"), 0);  // never reads
  int sent = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) {
    if (ipc_send_msg("hung", "cmd=ping") < 0) break;
    ++sent;
  }
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(sent, 1000);
  EXPECT_LT(took, std::chrono::milliseconds(IPC_SEND_TIMEOUT_MS + 1500));
  ipc_close("hung");
}

// A process started with standard input, output or error closed still gets channel and sender
// sockets above them: callers take 0 for failure, and writes to 1 or 2 must not reach a channel.
TEST(Ipc, ChannelsNeverTakeStandardDescriptors) {
  BoxEnv box;
  const std::vector<std::vector<int>> closed = {{0}, {1}, {2}, {0, 1, 2}};
  for (const auto &fds : closed) {
    EXPECT_EXIT(
        {
          for (int fd : fds) ::close(fd);
          int own = ipc_init("low");
          if (own <= 2) _exit(1);
          if (ipc_send_msg("low", "cmd=x") <= 0) _exit(2);  // the sender socket too
          char buf[16];
          if (ipc_nrecv_msg("low", buf, sizeof buf) != 5) _exit(3);
          for (int fd : fds)
            if (::fcntl(fd, F_GETFD) != -1) _exit(4);  // nothing was placed on them
          ipc_close("low");
          _exit(0);
        },
        testing::ExitedWithCode(0), "")
        << fds.size() << " closed, first " << fds[0];
  }
}

// A daemon's sends to a peer that does not read cost it at most a few milliseconds each; once
// the peer reads again, messages get through again.
TEST(Ipc, DaemonSendsToAFullQueueGiveUpAtOnce) {
  BoxEnv box;
  ASSERT_GT(ipc_init("deaf"), 0);
  const int before = ipc_set_send_wait(IPC_DAEMON_SEND_WAIT_MS);
  EXPECT_EQ(before, IPC_SEND_TIMEOUT_MS);
  using clock = std::chrono::steady_clock;
  int sent = 0;
  auto slowest = clock::duration::zero();
  auto t0 = clock::now();
  for (int i = 0; i < 1000; ++i) {
    auto s0 = clock::now();
    if (ipc_send_msg("deaf", "cmd=reply&from=wardend") > 0) ++sent;
    slowest = std::max(slowest, clock::now() - s0);
  }
  auto took = clock::now() - t0;
  EXPECT_LT(sent, 1000);
  // Far below the ordinary one-second wait, with room for a loaded host or an emulator (a send
  // under qemu-mipsel on a busy machine was seen to take 61 ms).
  EXPECT_LT(slowest, std::chrono::milliseconds(IPC_SEND_TIMEOUT_MS / 4));
  EXPECT_LT(took, std::chrono::milliseconds(IPC_SEND_TIMEOUT_MS / 2));
  char buf[64];
  for (int i = 0; i < sent; ++i) ASSERT_GT(ipc_nrecv_msg("deaf", buf, sizeof buf), 0);
  EXPECT_GT(ipc_send_msg("deaf", "cmd=again"), 0);
  EXPECT_EQ(recv_one("deaf"), "cmd=again");
  ipc_set_send_wait(before);
  ipc_close("deaf");
}

TEST(Ipc, ConcurrentRpcCallersGetTheirOwnReplies) {
  BoxEnv box;
  Process echo({IPC_PEER, "echo", "echo"});
  ASSERT_TRUE(echo.wait_for_channel("echo"));
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &good] {
      for (int i = 0; i < 200; ++i) {
        std::string req = "cmd=query&from=spoofed&who=" + std::to_string(t) + "-" + std::to_string(i);
        char reply[IPC_REPLY_MAX];
        if (ipc_rpc_call_timeout("echo", req.c_str(), reply, 5) <= 0) continue;
        char echoed[IPC_MSG_MAX], who[64], from[64];
        cmd_arg_nget("echo", reply, echoed, sizeof echoed);
        cmd_arg_nget("who", echoed, who, sizeof who);
        cmd_arg_nget("from", echoed, from, sizeof from);
        if (std::string(who) == std::to_string(t) + "-" + std::to_string(i) &&
            std::string(from) != "spoofed")
          ++good;
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(good.load(), 800);
  // No reply channel is left behind.
  ipc_send_msg("echo", "cmd=quit");
  EXPECT_EQ(echo.wait(std::chrono::seconds(10)), 0);
  int left = 0;
  for (auto &e : std::filesystem::directory_iterator(box.ipc_dir())) (void)e, ++left;
  EXPECT_EQ(left, 0);
}

TEST(Ipc, RpcTimesOutAndFailsFast) {
  BoxEnv box;
  ASSERT_GT(ipc_init("silent"), 0);
  char reply[IPC_REPLY_MAX];
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ipc_rpc_call_timeout("silent", "cmd=query", reply, 1), -1);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  EXPECT_EQ(ipc_rpc_call_timeout("absent", "cmd=query", reply, 5), -1);
  ipc_close("silent");
}

}  // namespace
