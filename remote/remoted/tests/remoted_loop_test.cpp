// remoted's loop step driven by the manual clock with a stand-in receiver (a pipe whose read end
// is the receiver's descriptor): when makes and breaks come out, how failing reads close and
// re-open the receiver, how start-up retries the sample rate, all without waiting for real.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ipc.h"
#include "irencode.hpp"
#include "manual_clock.hpp"
#include "remoted.hpp"
#include "remoted_box.hpp"
#include "vela/owner.hpp"
#include "vela_test.hpp"
#include "velapath.h"

namespace {

using bytes = std::vector<unsigned char>;

// The stand-in receiver: samples written into `feed` are what the receiver reads.
int g_feed[2] = {-1, -1};
bool g_failing = false;     // reads give nothing although the descriptor stays readable
int g_baud_refusals = 0;    // setbaudrate refuses this many times first
bool g_open_fails = false;
std::vector<int64_t> g_opens;  // clock times of the opens

remoted::receiver stand_in() {
  remoted::receiver rx{};
  rx.open = [](const char *) {
    if (g_open_fails) return -1;
    g_opens.push_back(vela::clock().monotonic_ms());
    // A failing receiver stays readable whatever is read from it.
    return g_failing ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : ::fcntl(g_feed[0], F_DUPFD_CLOEXEC, 0);
  };
  rx.close = [](int fd) { return ::close(fd); };
  rx.setbaudrate = [](int, int rate) { return g_baud_refusals-- > 0 ? 0 : rate; };
  rx.read = [](int fd, unsigned char *buf, int size) {
    if (g_failing) return 0;
    ssize_t n = ::read(fd, buf, static_cast<size_t>(size));
    return n > 0 ? static_cast<int>(n) : 0;
  };
  rx.source_set = [](const char *) { return 0; };
  rx.leds_on = [] {};
  rx.leds_off = [] {};
  rx.leds_flash = [] {};
  return rx;
}

bytes rc5(int cmd, bool toggle) { return irsim::to_samples(irsim::rc5(0, cmd, toggle), 19230, 90000); }

struct record {
  int64_t at_ms;
  bytes data;
  bool operator==(const record &) const = default;
};
std::ostream &operator<<(std::ostream &o, const record &r) {
  o << r.at_ms << " ms:";
  for (unsigned char b : r.data) o << ' ' << std::hex << int(b) << std::dec;
  return o;
}

class Loop : public ::testing::Test {
 protected:
  void SetUp() override {
    remoted::test::prepare_box(box);
    ASSERT_EQ(::pipe2(g_feed, O_NONBLOCK | O_CLOEXEC), 0);
    g_failing = g_open_fails = false;
    g_baud_refusals = 0;
    g_opens.clear();
    vela::test::write_file(box / "etc/ir.conf",
                           vela::test::read_file(vela::test::source_dir() + "/remote/remoted/conf/ir-rc5.conf"));
    ASSERT_TRUE(conf.load(vela::path("/etc/ir.conf")));
    ASSERT_EQ(remoted::read_settings(s), 0);
    std::string remote = vela::path("/dev/irremote");
    ASSERT_EQ(::mkfifo(remote.c_str(), 0666), 0);
    reader.reset(::open(remote.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    d.rx = stand_in();
  }
  void TearDown() override {
    ::close(g_feed[0]);
    ::close(g_feed[1]);
  }
  static void feed(const bytes &b) { ASSERT_EQ(::write(g_feed[1], b.data(), b.size()), static_cast<ssize_t>(b.size())); }
  // Runs the loop until the clock reaches `until_ms`; the records of "/dev/irremote" with the
  // time each came out.
  std::vector<record> run_until(int64_t until_ms) {
    std::vector<record> out;
    for (int steps = 0; clock.monotonic_ms() < until_ms && steps < 10000; ++steps) {
      EXPECT_TRUE(remoted::step(d));
      unsigned char rec[4];
      while (::read(reader.get(), rec, 4) == 4) out.push_back({clock.monotonic_ms(), bytes(rec, rec + 4)});
    }
    return out;
  }
  vela::test::ManualClock clock;
  vela::test::BoxEnv box;
  remoted::conf_file conf;
  remoted::settings s;
  vela::unique_fd reader;
  remoted::daemon d;  // goes first: it closes the receiver and the channel
};

TEST_F(Loop, MakesAndBreaksOnTheClock) {
  const bytes noise = {0x03, 0xff, 0xff};  // a frame no protocol decodes
  struct {
    const char *name;
    std::vector<std::pair<int64_t, bytes>> feeds;  // samples arriving at a time
    std::vector<record> expected;
  } const cases[] = {
      {"one press: the break one time-out after the make", {{0, rc5(0x0c, false)}},
       {{0, {0x0c, 0, 0, 0}}, {300, {0x0c, 0, 0, 0x80}}}},
      {"a repeat that comes as the time-out runs out keeps the key down",
       {{0, rc5(0x0c, false)}, {300, rc5(0x0c, false)}},
       {{0, {0x0c, 0, 0, 0}}, {300, {0x0c, 0, 0, 0}}, {600, {0x0c, 0, 0, 0x80}}}},
      {"a frame that decodes to nothing waits twice the time-out for a key",
       {{0, noise}, {600, rc5(0x0d, false)}},
       {{600, {0x0d, 0, 0, 0}}, {900, {0x0d, 0, 0, 0x80}}}},
      {"after a release the loop sleeps until samples come",
       {{0, rc5(0x0c, false)}, {60300, rc5(0x0c, true)}},
       {{0, {0x0c, 0, 0, 0}}, {300, {0x0c, 0, 0, 0x80}}, {60300, {0x0c, 0, 0, 0}}, {60600, {0x0c, 0, 0, 0x80}}}},
  };
  ASSERT_EQ(remoted::start(d, s), 0);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    int64_t t0 = clock.monotonic_ms();
    size_t next = 0;
    auto due = [&](int64_t now) {
      for (; next < c.feeds.size() && t0 + c.feeds[next].first <= now; ++next) feed(c.feeds[next].second);
    };
    clock.on_advance = due;
    due(t0);
    std::vector<record> got = run_until(t0 + c.expected.back().at_ms + 1);
    for (auto &r : got) r.at_ms -= t0;
    EXPECT_EQ(got, c.expected);
    clock.on_advance = nullptr;
    run_until(clock.monotonic_ms() + 60000);  // an idle minute between cases
  }
}

TEST_F(Loop, FailingReadsCloseTheReceiverAndReopenItAfterAPauseThreeTimes) {
  ASSERT_EQ(remoted::start(d, s), 0);
  g_failing = true;
  feed(rc5(0x0c, false));  // readable, but every read gives nothing; re-opened it stays so
  run_until(100000);
  EXPECT_EQ(g_opens, (std::vector<int64_t>{0, 1000, 2000, 3000}));
  EXPECT_EQ(d.ir_fd, -1);
  // "enable" opens it again at once, and a read that gives samples resets the count.
  g_failing = false;
  ASSERT_GE(ipc_send_msg("remoted", "cmd=enable"), 0);
  int64_t now = clock.monotonic_ms();
  std::vector<record> got = run_until(now + 301);
  EXPECT_EQ(g_opens.size(), 5u);
  EXPECT_GE(d.ir_fd, 0);
  feed(rc5(0x0d, false));
  got = run_until(clock.monotonic_ms() + 301);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(d.reopen_tries, 0);
}

TEST_F(Loop, MessagesOfTheChannelAreHandledBetweenSamples) {
  ASSERT_EQ(remoted::start(d, s), 0);
  feed(rc5(0x0c, false));
  std::vector<record> got;
  clock.on_advance = [&](int64_t now) {
    if (now == 300) {
      EXPECT_GE(ipc_send_msg("remoted", "cmd=disable"), 0);
    }
  };
  // The disable comes with the time-out: the key is released once, the receiver closed.
  got = run_until(1000);
  EXPECT_EQ(got, (std::vector<record>{{0, {0x0c, 0, 0, 0}}, {300, {0x0c, 0, 0, 0x80}}}));
  EXPECT_EQ(d.ir_fd, -1);
}

TEST_F(Loop, StartUp) {
  struct {
    const char *name;
    int refusals;
    bool open_fails;
    const char *decoders;
    int result;
    int64_t clock_after;  // the sample rate is retried once a second
  } const cases[] = {
      {"the receiver takes the rate at once", 0, false, "rc5", 0, 0},
      {"refused twice, then taken", 2, false, "rc5", 0, 2000},
      {"the receiver cannot be opened", 0, true, "rc5", -1, 0},
      {"a decoder that cannot be loaded", 0, false, "rc5 nosuch", -1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    vela::test::ManualClock own;
    g_baud_refusals = c.refusals;
    g_open_fails = c.open_fails;
    remoted::settings cs = s;
    cs.decoders.clear();
    for (const char *n : {"rc5", "nosuch"})
      if (std::strstr(c.decoders, n)) cs.decoders.push_back(n);
    {
      remoted::daemon fresh;
      fresh.rx = stand_in();
      EXPECT_EQ(remoted::start(fresh, cs), c.result);
      EXPECT_EQ(own.monotonic_ms(), c.clock_after);
      EXPECT_EQ(fresh.ipc_fd > 0, c.result == 0);
    }
    // Whatever start-up got is released with the daemon record: the channel can be opened again.
    int fd = ipc_init("remoted");
    EXPECT_GT(fd, 0);
    ipc_close("remoted");
  }
}

}  // namespace
