// ptrsim as a process: the packets it writes into the pointer FIFO, byte for byte and in time,
// the mouse mode, "forcedclick", "cursor" forwarding and its query answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "ipc.h"
#include "vela/owner.hpp"
#include "vela_test.hpp"

namespace {

using namespace std::chrono_literals;
using bytes = std::vector<unsigned char>;
using clock_type = std::chrono::steady_clock;

// The channel "wardend" held by the test, so that ptrsim's registration is taken at once as on
// the box, where wardend runs first (without it, the registration is retried for some seconds
// before ptrsim serves its channel).
struct WardendStandIn {
  WardendStandIn() { EXPECT_GT(ipc_init("wardend"), 0); }
  ~WardendStandIn() { ipc_close("wardend"); }
};

struct stamped {
  bytes data;
  long ms;  // arrival after the command was sent
};

class PtrsimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(box / "dev");
    ASSERT_EQ(::mkfifo((box / "dev/gpmdata").c_str(), 0600), 0);
    fifo_.reset(::open((box / "dev/gpmdata").c_str(), O_RDONLY | O_NONBLOCK));
    ASSERT_TRUE(fifo_);
    ptrsim_ = std::make_unique<vela::test::Process>(std::vector<std::string>{vela::test::bin("ptrsim")});
    ASSERT_TRUE(ptrsim_->wait_for_channel("ptrsim"));
  }
  // Sends a command and collects the packets that follow: until `done` holds for them (waiting
  // up to 10 s, so that a loaded machine cannot cut the series short), then until `quiet` passes
  // without another one (so that extra packets show too).
  std::vector<stamped> command(const std::string &msg, const std::function<bool(const std::vector<stamped> &)> &done,
                               std::chrono::milliseconds quiet = 250ms) {
    auto t0 = clock_type::now();
    auto deadline = t0 + 10s;
    EXPECT_GE(ipc_send_msg("ptrsim", msg.c_str()), 0) << msg;
    std::vector<stamped> out;
    for (;;) {
      long wait = quiet.count();
      if (!done(out)) wait = std::max(0L, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count()));
      pollfd p{fifo_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(wait)) <= 0) break;
      unsigned char buf[4];
      ssize_t n = ::read(fifo_.get(), buf, sizeof buf);
      if (n <= 0) break;
      EXPECT_EQ(n, 4);
      out.push_back({bytes(buf, buf + n),
                     static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0).count())});
    }
    return out;
  }
  // As above, waiting for `want` packets.
  std::vector<stamped> command(const std::string &msg, size_t want) {
    return command(msg, [want](const std::vector<stamped> &out) { return out.size() >= want; });
  }
  std::vector<bytes> packets(const std::string &msg, size_t want) {
    std::vector<bytes> out;
    for (auto &s : command(msg, want)) out.push_back(s.data);
    return out;
  }
  vela::test::BoxEnv box;
  WardendStandIn wardend_;
  vela::unique_fd fifo_;
  std::unique_ptr<vela::test::Process> ptrsim_;
};

const bytes kStill{0x08, 0, 0, 0}, kPress{0x09, 0, 0, 0}, kRight{0x08, 0x02, 0, 0};

TEST_F(PtrsimTest, DirectionPackets) {
  struct Case {
    std::string direction;
    std::vector<bytes> out;
  };
  const Case cases[] = {
      {"up", {{0x08, 0x00, 0x02, 0x00}}},
      {"down", {{0x28, 0x00, 0xfe, 0x00}}},
      {"left", {{0x18, 0xfe, 0x00, 0x00}}},
      {"right", {kRight}},
      {"stop", {kStill}},
      {"sideways", {}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(packets("cmd=move&direction=" + c.direction, c.out.size()), c.out) << c.direction;
  EXPECT_EQ(packets("cmd=move", 0), std::vector<bytes>{});
  EXPECT_NE(ptrsim_->out().find("Ptr_sim => illigal cmd sideways ,ipcmsg= cmd=move&direction=sideways"),
            std::string::npos);

  // A click presses, releases 200 ms later, and sets the still packet.
  // (Measured from the command: a reader held up by the machine may take both at once.)
  auto clk = command("cmd=move&direction=click", 2);
  ASSERT_EQ(clk.size(), 2u);
  EXPECT_EQ(clk[0].data, kPress);
  EXPECT_EQ(clk[1].data, kStill);
  EXPECT_GE(clk[1].ms, 180);
  EXPECT_EQ(packets("cmd=move&direction=klick", 2).size(), 2u);
}

TEST_F(PtrsimTest, RepetitionCountAndInterval) {
  struct Case {
    int speed;
    size_t packets;
    long interval_ms;  // 210000 / (|speed| + 1) microseconds
  };
  for (const Case &c : {Case{9, 11, 21}, Case{-2, 4, 70}, Case{0, 2, 210}}) {
    auto out = command("cmd=move&speed=" + std::to_string(c.speed) + "&direction=right", c.packets);
    ASSERT_EQ(out.size(), c.packets) << c.speed;
    for (auto &p : out) EXPECT_EQ(p.data, kRight);
    // Not faster than the interval: the last packet comes no sooner than the intervals after
    // the command (a reader held up may take several packets at once, so the span between
    // arrivals can shrink; the time since the command cannot).
    long expected = c.interval_ms * static_cast<long>(c.packets - 1);
    EXPECT_GE(out.back().ms, expected * 9 / 10) << c.speed;
    // Not slower: the typical (median) gap between arrivals stays near the interval; one
    // stall of the machine stretches a single gap only.
    std::vector<long> gaps;
    for (size_t i = 1; i < out.size(); ++i) gaps.push_back(out[i].ms - out[i - 1].ms);
    std::sort(gaps.begin(), gaps.end());
    EXPECT_LE(gaps[gaps.size() / 2], c.interval_ms * 3 + 50) << c.speed;
  }

  // Speeds beyond the range are capped (no repetition interval is left): one packet, and the
  // daemon goes on.
  for (const char *speed : {"-9223372036854775808", "9223372036854775807", "-99999999999999999999", "-1000001"}) {
    auto out = command(std::string("cmd=move&speed=") + speed + "&direction=right", 1);
    ASSERT_EQ(out.size(), 1u) << speed;
    EXPECT_EQ(out[0].data, kRight);
  }

  // A click repeats its release at the rate set before; "stop" ends any repetition.
  auto clk = command("cmd=move&speed=1&direction=click", 4);
  ASSERT_EQ(clk.size(), 4u);
  EXPECT_EQ(clk[0].data, kPress);
  for (size_t i = 1; i < clk.size(); ++i) EXPECT_EQ(clk[i].data, kStill);
  ASSERT_GE(ipc_send_msg("ptrsim", "cmd=move&speed=3&direction=up"), 0);
  auto stop = command("cmd=move&direction=stop",
                      [](const std::vector<stamped> &out) { return !out.empty() && out.back().data == kStill; });
  ASSERT_FALSE(stop.empty());
  EXPECT_EQ(stop.back().data, kStill);
  EXPECT_LE(stop.size(), 5u);
}

TEST_F(PtrsimTest, MouseModeAndForcedClick) {
  EXPECT_TRUE(packets("cmd=forcedclick", 0).empty());  // mode on: nothing
  EXPECT_TRUE(packets("cmd=mouse&mode=off", 0).empty());
  EXPECT_TRUE(packets("cmd=move&direction=left", 0).empty());
  EXPECT_TRUE(packets("cmd=mouse", 0).empty());  // no "mode": still off
  EXPECT_TRUE(packets("cmd=move&direction=click", 0).empty());
  EXPECT_EQ(packets("cmd=forcedclick", 2), (std::vector<bytes>{kPress, kStill}));
  EXPECT_TRUE(packets("cmd=mouse&mode=on", 0).empty());
  EXPECT_EQ(packets("cmd=move&direction=right", 1), std::vector<bytes>{kRight});
}

TEST_F(PtrsimTest, CursorQueriesAndDebug) {
  ASSERT_GT(ipc_init("browser"), 0);
  const std::string cursor = "cmd=cursor&x=10&y=%3D20&from=remoted";
  ASSERT_GE(ipc_send_msg("ptrsim", cursor.c_str()), 0);
  char buf[IPC_MSG_MAX];
  ASSERT_GT(ipc_nrecv_msg("browser", buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), cursor);
  ipc_close("browser");

  struct Case {
    std::string query, reply;
  };
  const Case cases[] = {
      {"cmd=query&get=id&seq=4", "cmd=reply&seq=4&answer=$Revision: 1.4.16.1 $"},
      {"cmd=query&get=status", "cmd=reply&answer=OK"},
      {"cmd=query&get=stats&seq=x", "cmd=reply&seq=x&answer=parameters:none"},
      {"cmd=query&get=other", "cmd=reply"},
  };
  for (const auto &c : cases) {
    char reply[IPC_REPLY_MAX];
    ASSERT_GT(ipc_rpc_call_timeout("ptrsim", c.query.c_str(), reply, 5), 0) << c.query;
    EXPECT_EQ(std::string(reply), c.reply);
  }

  for (const char *msg : {"cmd=debug&level=2", "cmd=mouse&mode=off", "cmd=move&direction=up"})
    ASSERT_GE(ipc_send_msg("ptrsim", msg), 0) << msg;
  // The daemon takes its channel in order: its answer shows the three were handled.
  char reply[IPC_REPLY_MAX];
  ASSERT_GT(ipc_rpc_call_timeout("ptrsim", "cmd=query&get=status", reply, 10), 0);
  std::string out = ptrsim_->out();
  EXPECT_NE(out.find("PTR_SIM: Debug level = 2"), std::string::npos) << out;
  EXPECT_NE(out.find("PTR_SIM: ipc=cmd=move&direction=up"), std::string::npos) << out;
  EXPECT_NE(out.find("PTR_SIM: direction=up."), std::string::npos) << out;
  EXPECT_NE(out.find("PTR_SIM: Mouse mode = OFF -> Blocking."), std::string::npos) << out;
}

// Without a reader's FIFO in place ptrsim goes on, and writes once the FIFO can be opened.
TEST(Ptrsim, RegularFileAndMissingDevice) {
  vela::test::BoxEnv box;
  WardendStandIn wardend;
  vela::test::Process p({vela::test::bin("ptrsim")});
  ASSERT_TRUE(p.wait_for_channel("ptrsim"));
  ASSERT_GE(ipc_send_msg("ptrsim", "cmd=move&direction=left"), 0);
  char reply[IPC_REPLY_MAX];
  ASSERT_GT(ipc_rpc_call_timeout("ptrsim", "cmd=query&get=status", reply, 5), 0);
  std::filesystem::create_directories(box / "dev");
  vela::test::write_file(box / "dev/gpmdata", "");
  ASSERT_GE(ipc_send_msg("ptrsim", "cmd=move&direction=down"), 0);
  ASSERT_GT(ipc_rpc_call_timeout("ptrsim", "cmd=query&get=status", reply, 5), 0);
  EXPECT_EQ(vela::test::read_file(box / "dev/gpmdata"), std::string("\x28\x00\xfe\x00", 4));
  EXPECT_TRUE(p.running());
}

// ptrsim is watched by the supervisor: it registers with its pid, and answers every ping, so it
// stays in the table tick after tick instead of being killed as hung.
TEST(Ptrsim, WatchedByWardend) {
  vela::test::BoxEnv box;
  vela::test::Process wardend({vela::test::bin("wardend"), "+wardend:1"}, {{"VELA_WARDEND_TICK_MS", "50"}});
  ASSERT_TRUE(wardend.wait_for_channel("wardend")) << wardend.err();
  vela::test::Process p({vela::test::bin("ptrsim")});
  ASSERT_TRUE(p.wait_for_channel("ptrsim"));

  // "stats" lists each watched daemon with its figures: pid first.
  const auto figures = [] {
    char reply[IPC_REPLY_MAX] = "", line[256] = "";
    if (ipc_rpc_call_timeout("wardend", "cmd=query&get=stats", reply, 5) <= 0) return std::string();
    return cmd_arg_nget("ptrsim", reply, line, sizeof line) > 0 ? std::string(line) : std::string();
  };
  const auto eventually = [](const std::function<bool()> &probe) {
    for (auto end = clock_type::now() + 10s; clock_type::now() < end; std::this_thread::sleep_for(20ms))
      if (probe()) return true;
    return probe();
  };
  ASSERT_TRUE(eventually([&] { return figures().starts_with(std::to_string(p.pid()) + ","); }))
      << figures() << "\n" << wardend.err();
  // Pings answered, again and again: four missed ones in a row would have had it killed.
  const auto passed = [&] {
    const std::string trace = wardend.err(), pass = " = ptrsim , pass ping test";
    size_t n = 0;
    for (size_t at = trace.find(pass); at != std::string::npos; at = trace.find(pass, at + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return passed() >= 5; })) << wardend.err();
  EXPECT_TRUE(p.running());
  EXPECT_TRUE(figures().starts_with(std::to_string(p.pid()) + ",")) << wardend.err();
  // And it still serves its own channel.
  char reply[IPC_REPLY_MAX];
  ASSERT_GT(ipc_rpc_call_timeout("ptrsim", "cmd=query&get=id", reply, 5), 0);
  EXPECT_EQ(std::string(reply), "cmd=reply&answer=$Revision: 1.4.16.1 $");
}

}  // namespace
