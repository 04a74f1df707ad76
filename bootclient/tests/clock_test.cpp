// The boot client's waits on a clock the test drives: the download's 300-second silence rule, the
// carousel searches' silence, the SAP search's time limit and the receive retries, each taking
// milliseconds. Datagrams are real (multicast on loopback in a private network namespace); the
// test sends them from the clock's hook, so they arrive at exactly the time it chooses.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "carousel_support.hpp"
#include "manual_clock.hpp"
#include "mcget.h"
#include "sdp.h"
#include "sdpget.hpp"
#include "sessionstream.hpp"
#include "vbc_search.h"

namespace {

using carousel_test::Sdp;
using vela::test::ManualClock;
namespace ss = vela::sessions;

const char kGroup[] = "239.192.7.1";
const uint16_t kPort = 4711;
const char kSapGroup[] = "239.255.255.250";
const uint16_t kSapPort = 4712;

headend::Endpoint endpoint(const char *group, uint16_t port) {
  return *headend::Endpoint::parse(std::string(group) + ":" + std::to_string(port));
}

// A carousel datagram of `size` bytes: version, index, block number, then `payload` repeated.
std::vector<uint8_t> block(uint32_t version, uint32_t index, uint32_t number, size_t size,
                           const std::string &payload = "") {
  std::vector<uint8_t> d(size, 0);
  ss::put_be32(&d[0], version);
  ss::put_be32(&d[4], index);
  ss::put_be32(&d[8], number);
  for (size_t i = 12; i < size && !payload.empty(); ++i) d[i] = static_cast<uint8_t>(payload[(i - 12) % payload.size()]);
  return d;
}

// Sends, whenever the clock moves, what the test has planned for that moment: `each` datagrams at
// every step, and `at[t]` once the clock reaches t.
struct Plan {
  headend::Sender tx;
  headend::Endpoint to;
  std::vector<std::vector<uint8_t>> each;
  std::multimap<int64_t, std::vector<uint8_t>> at;
  int64_t each_until = INT64_MAX;  // `each` stops after this time (a bound for a wrong rule)
  int sent = 0;

  explicit Plan(headend::Endpoint e) : to(e) {}
  void attach(ManualClock &clock) {
    clock.on_advance = [this](int64_t now) {
      for (auto it = at.begin(); it != at.end() && it->first <= now;) {
        tx.send(to, it->second);
        ++sent;
        it = at.erase(it);
      }
      for (const auto &d : each) {
        if (now > each_until) break;
        tx.send(to, d);
        ++sent;
      }
    };
  }
};

class ClockTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { libvbc_trace_init(); }
  void SetUp() override { vela::vbc::sap_forget_all(); }
};

// A three-block file (blocksize 112: 100 bytes of payload) announced as object 5, version 9.
struct Download {
  std::string content = std::string(250, 'x');
  vela::test::TempDir dir;
  std::string sdp_text() const {
    return "v=0\no=vbs 1 9 IN IP4 127.0.0.1\ns=file\nc=IN IP4 " + std::string(kGroup) +
           "/1\nt=0 0\nm=application " + std::to_string(kPort) +
           " udp X-velaboot-software\na=X-index:5\na=X-blocksize:112\na=X-size:250\na=X-MD5:" +
           headend::Object::from_bytes({content.begin(), content.end()})->md5() + "\n";
  }
  std::vector<uint8_t> good(uint32_t n) const {
    std::vector<uint8_t> d = block(9, 5, n, 112);
    for (size_t i = 0; i < 100 && (n - 1) * 100 + i < content.size(); ++i) d[12 + i] = 'x';
    return d;
  }
};

// The download ends after more than 300 s without a new block, counted from the last one;
// foreign datagrams (ten per two-second wait) do not keep it alive, nor do repeats of blocks
// already written (a carousel whose object under this index is now shorter than announced), and
// the clock is looked at once per 50 of them (every ten seconds here). Blocks that do come in
// time complete the file.
TEST_F(ClockTest, DownloadSilenceRule) {
  struct Case {
    const char *what;
    std::multimap<int64_t, uint32_t> useful;  // clock time -> block number sent then
    int result;
    int64_t ends_at_ms;
    std::vector<uint32_t> repeating = {};  // blocks sent at every step instead of foreign ones
  };
  const Case cases[] = {
      {"only foreign datagrams", {}, VBC_ERR_SILENCE, 310000},
      {"one useful block restarts the count", {{100000, 1}}, VBC_ERR_SILENCE, 410000},
      {"a useful block at the last moment", {{300000, 2}}, VBC_ERR_SILENCE, 610000},
      {"blocks spread over eight minutes", {{200000, 3}, {400000, 1}, {480000, 2}}, 0, 480000},
      {"only blocks 1 and 2, over and over", {}, VBC_ERR_SILENCE, 312000, {1, 2, 1, 2, 1, 2, 1, 2, 1, 2}},
      {"the last block after a long run of repeats", {{250000, 3}}, 0, 250000, {1, 2, 1, 2, 1, 2, 1, 2, 1, 2}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Download dl;
    Sdp s(dl.sdp_text());
    ASSERT_NE(s.p, nullptr);
    ManualClock clock;
    Plan plan(endpoint(kGroup, kPort));
    if (c.repeating.empty())
      for (int i = 0; i < 10; ++i) plan.each.push_back(block(9, 6, 1, 112));
    for (uint32_t n : c.repeating) plan.each.push_back(dl.good(n));
    plan.each_until = 900000;  // so that a download the repeats keep alive still ends
    for (const auto &[t, n] : c.useful) plan.at.emplace(t, dl.good(n));
    plan.attach(clock);
    const std::string out = dl.dir / "file";
    EXPECT_EQ(getfile(s.p, out.c_str(), "X-velaboot-software"), c.result);
    EXPECT_EQ(clock.monotonic_ms(), c.ends_at_ms);
    EXPECT_EQ(vela::test::read_file(out), c.result == 0 ? dl.content : "");
  }
}

// A silent carousel: three receive time-outs of two seconds with a two-second pause before each
// of the two re-openings, then the download gives up with the time-out's code.
TEST_F(ClockTest, DownloadGivesUpAfterThreeSilentWaits) {
  Download dl;
  Sdp s(dl.sdp_text());
  ManualClock clock;
  const std::string out = dl.dir / "file";
  EXPECT_EQ(getfile(s.p, out.c_str(), "X-velaboot-software"), VBC_ERR_SILENCE);
  EXPECT_EQ(clock.monotonic_ms(), 10000);
  EXPECT_EQ(clock.waits(), 5);  // three receive waits, two pauses
}

// The Serials and Sessions searches keep the same rule: foreign datagrams only end them after
// more than 300 s, at the first look at the clock after that.
TEST_F(ClockTest, CarouselSearchSilence) {
  const std::string serials_sdp = "v=0\no=vbs 1 3 IN IP4 127.0.0.1\ns=serials\nc=IN IP4 " +
                                  std::string(kGroup) + "/1\nt=0 0\nm=application " +
                                  std::to_string(kPort) +
                                  " udp X-velaboot-serials\na=X-index:1\na=X-blocksize:112\n";
  const std::string sessions_sdp = "v=0\no=vbs 1 3 IN IP4 127.0.0.1\ns=sessions\nc=IN IP4 " +
                                   std::string(kGroup) + "/1\nt=0 0\nm=application " +
                                   std::to_string(kPort) +
                                   " udp X-velaboot-sessions\na=X-index:2\na=X-blocksize:256\na=X-offset:0\n";
  boot_ctx ctx{};
  ctx.serialno = 12345;
  pdata pd{};
  for (const bool serials_search : {true, false}) {
    SCOPED_TRACE(serials_search ? "serials" : "sessions");
    Sdp s(serials_search ? serials_sdp : sessions_sdp);
    ASSERT_NE(s.p, nullptr);
    ManualClock clock;
    Plan plan(endpoint(kGroup, kPort));
    for (int i = 0; i < 10; ++i) plan.each.push_back(block(3, 7, 1, serials_search ? 112 : 256));
    plan.attach(clock);
    int offset = -1;
    const int rc = serials_search ? serials(s.p, &offset, &ctx) : sessions(s.p, &ctx, &pd);
    EXPECT_EQ(rc, VBC_ERR_SILENCE);
    EXPECT_EQ(clock.monotonic_ms(), 310000);
  }
}

std::vector<uint8_t> announcement(const std::string &name, const std::string &format) {
  return headend::sap_packet("v=0\no=vbs 1 1 IN IP4 127.0.0.1\ns=" + name + "\nc=IN IP4 " + kGroup +
                             "/1\nt=0 0\nm=application 4001 udp " + format + "\n");
}

// The SAP search's time limit, with one announcement arriving at the end of every two-second
// wait: a search ends on the first announcement that does not match and arrives more than
// `timeout` seconds after its start, or on an unusable one; a matching one ends it at once; a
// silent group ends it after three receive time-outs and two pauses, whatever the limit.
TEST_F(ClockTest, SapSearchTimeLimit) {
  struct Case {
    const char *what;
    int timeout;
    std::vector<uint8_t> each;       // sent at every step (empty: nothing)
    std::vector<uint8_t> at_4s;      // sent once at 4 s (empty: nothing)
    bool found;
    int64_t ends_at_ms;
  };
  const auto other = announcement("other", "X-velaboot-config");
  const auto wanted = announcement("serials", "X-velaboot-serials");
  const std::vector<uint8_t> invalid = {0x20, 0, 0, 0, 127, 0, 0, 1, 'x', 'y', 'z', 0};
  const Case cases[] = {
      {"others beyond the limit", 5, other, {}, false, 6000},
      {"others, a longer limit", 11, other, {}, false, 12000},
      {"others up to the limit exactly", 6, other, {}, false, 8000},
      {"unusable announcements", 5, invalid, {}, false, 6000},
      {"the wanted one among others", 30, other, wanted, true, 4000},
      {"a silent group", 60, {}, {}, false, 10000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    vela::vbc::sap_forget_all();
    ManualClock clock;
    Plan plan(endpoint(kSapGroup, kSapPort));
    if (!c.each.empty()) plan.each.push_back(c.each);
    if (!c.at_4s.empty()) plan.at.emplace(4000, c.at_4s);
    plan.attach(clock);
    sdp_packet *p = sdpget(kSapGroup, kSapPort, c.timeout, "m", "X-velaboot-serials", nullptr);
    EXPECT_EQ(p != nullptr, c.found);
    if (p) {
      EXPECT_STREQ(p->name, "serials");
    }
    sdp_free_pkt(p);
    EXPECT_EQ(clock.monotonic_ms(), c.ends_at_ms);
  }
}

}  // namespace
