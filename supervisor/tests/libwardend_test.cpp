// libwardend: the messages it sends, its retries while wardend is away, and registration with a
// real wardend that starts late.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "ipc.h"
#include "wardend_client.h"
#include "wardend_fixture.hpp"

using namespace wardend_test;

namespace {

TEST(Libwardend, MessagesToWardend) {
  vela::test::BoxEnv box;
  ASSERT_GT(ipc_init("wardend"), 0);
  std::string pid = std::to_string(getpid());
  struct Case {
    std::function<int()> call;
    std::string msg;
  };
  const Case cases[] = {
      {[] { return watch_me("x", 99); }, "cmd=watchme&from=x&pid=" + pid},
      {[] { return watch_me("x", 100); }, "cmd=watchme&from=x&pid=" + pid + "&memnow=100"},
      {[] { return watch_me("remoted", 115); }, "cmd=watchme&from=remoted&pid=" + pid + "&memnow=115"},
      {[] { return ignore_me("x"); }, "cmd=ignoreme&from=x"},
  };
  char buf[IPC_MSG_MAX];
  for (const auto &c : cases) {
    EXPECT_GE(c.call(), 0) << c.msg;
    ASSERT_GT(ipc_nrecv_msg("wardend", buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), c.msg);
  }
  ipc_close("wardend");
}

// Without a supervisor each call makes five attempts one second apart (four pauses), then fails.
TEST(Libwardend, RetriesFiveTimesThenFails) {
  vela::test::BoxEnv box;
  auto timed = [](std::function<int()> call) {
    auto t0 = std::chrono::steady_clock::now();
    int r = call();
    return std::make_pair(r, std::chrono::steady_clock::now() - t0);
  };
  auto w = std::async(std::launch::async, timed, [] { return watch_me("x", 120); });
  auto i = std::async(std::launch::async, timed, [] { return ignore_me("x"); });
  for (auto *f : {&w, &i}) {
    auto [r, took] = f->get();
    EXPECT_EQ(r, -1);
    EXPECT_GE(took, 3900ms);
    EXPECT_LT(took, 4900ms);
  }
}

TEST(Libwardend, RegistersWithWardendStartingLate) {
  vela::test::BoxEnv box;
  auto call = std::async(std::launch::async, [] { return watch_me("late", 150); });
  std::this_thread::sleep_for(1500ms);
  Wardend w(60000);
  ASSERT_GE(call.get(), 0);
  auto f = w.figures("late");
  ASSERT_EQ(f.size(), 7u);
  EXPECT_EQ(f[0], getpid());
  EXPECT_GT(f[2], 0);  // memnow 150 set both limits
  EXPECT_EQ(f[2], f[4]);
}

}  // namespace
