// SAP announcement search against announcements sent from the test, in a private namespace.
#include <chrono>
#include <thread>
#include <string>

#include <gtest/gtest.h>

#include "carousel_support.hpp"
#include "mcget.h"
#include "sdp.h"
#include "sdpget.hpp"

namespace {

using carousel_test::Background;
using carousel_test::traced;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

const char kSapGroup[] = "239.255.255.250";
const headend::Endpoint kSap = *headend::Endpoint::parse("239.255.255.250:4000");

std::string description(const std::string &name, const std::string &format, const std::string &attributes = "") {
  return "v=0\no=vbs 1 1 IN IP4 127.0.0.1\n" + (name.empty() ? "" : "s=" + name + "\n") +
         "c=IN IP4 239.192.0.1/16\nt=0 0\nm=application 4001 udp " + format + "\n" + attributes;
}

// Announces each text every `interval`, all starting at once.
Background announcing(std::vector<std::string> texts, std::chrono::milliseconds interval = 100ms,
                      headend::SapOptions options = {}) {
  return Background([&](headend::Headend &h) {
    for (const auto &t : texts) h.announce(kSap, headend::sap_packet(t, options), interval);
  });
}

struct Found {
  sdp_packet *p;
  ~Found() { sdp_free_pkt(p); }
};

class SdpgetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { libvbc_trace_init(); }
  // Each case listens for itself: nothing heard by an earlier one answers it.
  void SetUp() override { vela::vbc::sap_forget_all(); }
};

TEST_F(SdpgetTest, CriteriaLetters) {
  auto bg = announcing({
      description("serials", "X-velaboot-serials-v2"),
      description("sessions-1", "X-velaboot-sessions", "a=X-offset:3\n"),
      description("sessions-only", "X-velaboot-sessions"),
      description("", "X-velaboot-config"),
      description("box.cfg", "X-velaboot-config", "a=X-index:7\n"),
  });
  struct Case {
    const char *format;
    const char *a1;
    const char *a2;
    const char *name;  // of the description found; null: none within the time limit
  } cases[] = {
      {"m", "X-velaboot-serials", nullptr, "serials"},  // the format is a prefix of the media's
      {"ma", "X-velaboot-sessions", "X-offset:3", "sessions-1"},
      {"ma", "X-velaboot-sessions", "X-off", "sessions-1"},
      {"sm", "box", "X-velaboot-config", "box.cfg"},  // the config without s= never matches
      {"a", "X-index:7", nullptr, "box.cfg"},
      {"ma", "X-velaboot-sessions", "X-offset:4", nullptr},
      {"m", "X-velaboot-software", nullptr, nullptr},
      {"mx", "X-velaboot-serials", "anything", nullptr},  // an unknown letter is never met
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.a1);
    std::string err;
    Found f{nullptr};
    err = traced([&] { f.p = sdpget(kSapGroup, 4000, 1, c.format, c.a1, c.a2, nullptr); }, 3);
    if (c.name) {
      ASSERT_NE(f.p, nullptr) << err;
      EXPECT_STREQ(f.p->name, c.name);
    } else {
      EXPECT_EQ(f.p, nullptr);
    }
    if (std::string(c.format) == "mx") {
      EXPECT_NE(err.find("libvbc:sdpget: Unrecognized format identifier - ignoring"), std::string::npos);
    }
  }
}

TEST_F(SdpgetTest, AnnouncementWithoutPayloadType) {
  headend::SapOptions bare;
  bare.payload_type = false;
  auto bg = announcing({description("serials", "X-velaboot-serials")}, 100ms, bare);
  Found f{sdpget(kSapGroup, 4000, 2, "m", "X-velaboot-serials", nullptr)};
  ASSERT_NE(f.p, nullptr);
}

// Non-matching and invalid announcements both end the search at its time limit.
TEST_F(SdpgetTest, TimeLimit) {
  headend::SapOptions v2;
  v2.first_byte = 0x40;
  struct Case {
    const char *what;
    headend::SapOptions options;
  } cases[] = {{"non-matching", {}}, {"invalid", v2}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto bg = announcing({description("other", "X-velaboot-config")}, 200ms, c.options);
    const auto begin = clock_type::now();
    std::string err = traced([&] { EXPECT_EQ(sdpget(kSapGroup, 4000, 2, "m", "X-velaboot-serials", nullptr), nullptr); }, 3);
    const auto took = clock_type::now() - begin;
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 4500ms);
    EXPECT_EQ(err.find("mcget() failed"), std::string::npos) << err;
  }
}

// Announcements heard by one search answer a later one while they are current: for as long as
// that search would wait (its time limit), and until a stage drops them as out of date.
TEST_F(SdpgetTest, AnnouncementsHeardAnswerLaterSearches) {
  auto busy = announcing({description("other", "X-velaboot-other")}, 100ms);  // never wanted
  {
    auto bg = announcing({description("serials", "X-velaboot-serials"),
                          description("box.cfg", "X-velaboot-config", "a=X-index:2\n")},
                         100ms);
    // A search for something never announced hears them all until its time limit.
    EXPECT_EQ(sdpget(kSapGroup, 4000, 1, "m", "X-velaboot-software", nullptr), nullptr);
  }
  // They are no longer sent; searches are answered from what was heard.
  Found serials{sdpget(kSapGroup, 4000, 3, "m", "X-velaboot-serials", nullptr)};
  ASSERT_NE(serials.p, nullptr);
  EXPECT_STREQ(serials.p->name, "serials");
  Found config{sdpget(kSapGroup, 4000, 3, "sm", "box", "X-velaboot-config", nullptr)};
  ASSERT_NE(config.p, nullptr);
  EXPECT_STREQ(sdp_getattribval(config.p, "X-index"), "2");
  // Dropped as out of date: the next search listens, and ends at its time limit.
  vela::vbc::sap_forget(config.p);
  EXPECT_EQ(sdpget(kSapGroup, 4000, 1, "sm", "box", "X-velaboot-config", nullptr), nullptr);
  // Heard longer ago than a search's time limit: not current for that search.
  std::this_thread::sleep_for(1200ms);
  std::string err = traced([&] {
    EXPECT_EQ(sdpget(kSapGroup, 4000, 1, "m", "X-velaboot-serials", nullptr), nullptr);
  }, 3);
  EXPECT_EQ(err.find("Answered from the announcement heard"), std::string::npos) << err;
  Found again{sdpget(kSapGroup, 4000, 10, "m", "X-velaboot-serials", nullptr)};
  EXPECT_NE(again.p, nullptr);
}

TEST_F(SdpgetTest, SilentGroupEndsAfterThreeReceiveFailures) {
  const auto begin = clock_type::now();
  std::string err = traced([&] { EXPECT_EQ(sdpget(kSapGroup, 4000, 60, "m", "X-velaboot-serials", nullptr), nullptr); }, 3);
  const auto took = clock_type::now() - begin;
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 20s);
  EXPECT_NE(err.find("libvbc:sdpget: mcget() failed - retrying"), std::string::npos);
  EXPECT_NE(err.find("libvbc:sdpget: mcget() failed - giving up"), std::string::npos);
}

}  // namespace
