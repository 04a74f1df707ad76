/*
 * Tests libstatus: the content of its two exported tables, lookup by code and by generic error
 * number, expansion of (source, code, message) into a full record, the one-line dump and the trace
 * modules. The tests compare exact strings, so a change to any table text or to the dump format
 * shows up here.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "status.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

TEST(Status, TablesCarryTheTextsAsWritten) {
  // The generic table repeats the status table; a few texts whose odd spelling peers rely on.
  for (int i = 0; i < LIBSTATUS_TABLE_SIZE; ++i) {
    const status_record &r = libstatus_status[i];
    EXPECT_STREQ(r.name, "libstatus");
    EXPECT_EQ(r.error_no, r.code);
    EXPECT_EQ(_generic_error[i].number, r.code);
    EXPECT_STREQ(_generic_error[i].text, r.message);
  }
  // These texts are compared character for character, including the trailing space and the
  // misspelling.
  EXPECT_STREQ(status_by_code(libstatus_status, 900)->message, "Unknown timeout waiting for server ");
  EXPECT_STREQ(status_by_code(libstatus_status, 925)->message, "Client has no conneciton");
  EXPECT_STREQ(status_by_code(libstatus_status, 901)->message, "Multicast video stream do not exist or has been lost");
  EXPECT_EQ(status_by_code(libstatus_status, 935)->severity, LIBSTATUS_INFO);
  EXPECT_EQ(status_by_code(libstatus_status, 928)->severity, LIBSTATUS_ERROR);
}

TEST(Status, LookupsStopAtTheEndOfTheTable) {
  // 999 is the exported table's last record; the table has no end mark after it.
  EXPECT_EQ(status_by_code(libstatus_status, 999), &libstatus_status[LIBSTATUS_TABLE_SIZE - 1]);
  const status_record *miss = status_by_code(libstatus_status, 4711);
  EXPECT_STREQ(miss->name, "libstatus");
  EXPECT_EQ(miss->code, 4711);
  EXPECT_STREQ(miss->message, "Unknown status");
  EXPECT_EQ(miss->error_no, 999);
  EXPECT_EQ(miss->severity, LIBSTATUS_ERROR);
  // A caller's table ends at its first empty name: 300 lies beyond it.
  status_record own[3] = {};
  std::strcpy(own[0].name, "app");
  own[0].code = 100;
  own[2] = own[0];
  own[2].code = 300;
  EXPECT_EQ(status_by_code(own, 100), &own[0]);
  EXPECT_EQ(status_by_code(own, 300)->code, 300);
  EXPECT_NE(status_by_code(own, 300), &own[2]);

  EXPECT_EQ(error_by_no(905)->number, 905);
  // The generic table has no 910, so the lookup falls back to number 999.
  EXPECT_EQ(error_by_no(910)->number, 999);
  EXPECT_STREQ(error_by_no(910)->text, "Use code to determine error");
}

TEST(Status, MissesOnOtherThreadsDoNotChangeARecordInUse) {
  // Misses on the other thread only overwrite that thread's own default record, so mine must still
  // read code 1.
  const status_record *mine = status_by_code(libstatus_status, 1);
  std::thread other([] {
    for (int i = 2; i < 1000; ++i) status_by_code(libstatus_status, 5000 + i);
  });
  other.join();
  EXPECT_EQ(mine->code, 1);
}

TEST(Status, Expansion) {
  // These cases show several rules. A source that is not known is shortened by dropping trailing
  // ":" parts: "other:libstatus" is not found, because only trailing parts are dropped. The name
  // is compared regardless of case. A hit uses the table's message and ignores the caller's. A
  // null or empty name becomes "INTERNAL" with error 920. A miss gives error 999 and CRITICAL and
  // keeps the caller's message. A null or empty message becomes "Unknown status".
  struct {
    const char *name;
    int code;
    const char *message;
    const char *want_name, *want_message;
    int want_error, want_severity;
  } cases[] = {
      // Found through the shortened name; the full name stays.
      {"libstatus:vod:rtsp", 905, "ignored", "libstatus:vod:rtsp",
       "The unicast video stream has been paused by server", 905, 1},
      {"LibStatus", 200, nullptr, "LibStatus", "Operation was OK", 200, 0},
      {nullptr, 905, "x", "INTERNAL", "x", 920, 1},
      {"", 905, nullptr, "INTERNAL", "Unknown status", 920, 1},
      {"other", 905, "lost", "other", "lost", 999, 2},
      {"other", 905, "", "other", "Unknown status", 999, 2},
      {"other:libstatus", 905, nullptr, "other:libstatus", "Unknown status", 999, 2},
      {"libstatus:x", 910, "gone", "libstatus:x", "gone", 999, 2},
  };
  for (const auto &c : cases) {
    status_record out;
    // The 0x55 filler makes any field that expand leaves unset fail its check, rather than pass by
    // being zero.
    std::memset(&out, 0x55, sizeof out);
    libstatus_expand(libstatus_status, &out, c.name, c.code, c.message);
    SCOPED_TRACE(c.name ? c.name : "(null)");
    EXPECT_STREQ(out.name, c.want_name);
    EXPECT_EQ(out.code, c.code);
    EXPECT_STREQ(out.message, c.want_message);
    EXPECT_EQ(out.error_no, c.want_error);
    EXPECT_EQ(out.severity, c.want_severity);
  }
}

TEST(Status, ExpansionOfLongAndAliasedInput) {
  status_record out;
  std::string name99(99, 'a'), name100(100, 'a');
  libstatus_expand(libstatus_status, &out, name99.c_str(), 1, nullptr);
  EXPECT_EQ(std::string(out.name), name99);
  libstatus_expand(libstatus_status, &out, name100.c_str(), 1, nullptr);
  // A 100-byte name leaves no room for the terminating NUL in the 100-byte field, so it is treated
  // like a missing name and becomes "INTERNAL".
  EXPECT_STREQ(out.name, "INTERNAL");
  // A message longer than the field is cut to fit.
  std::string long_message(300, 'm');
  libstatus_expand(libstatus_status, &out, "other", 1, long_message.c_str());
  // The 100-byte field holds 99 characters and the NUL.
  EXPECT_EQ(std::string(out.message), long_message.substr(0, 99));
  // Name and message taken from the output record itself.
  std::strcpy(out.name, "libstatus:vod");
  std::strcpy(out.message, "own");
  // Name and message point into out itself. "libstatus:vod" is found through "libstatus", so the
  // table text replaces "own".
  libstatus_expand(libstatus_status, &out, out.name, 906, out.message);
  EXPECT_STREQ(out.name, "libstatus:vod");
  EXPECT_STREQ(out.message, "The unicast video stream has reached the end");
  std::strcpy(out.name, "mine");
  // "mine" is not known, so the caller's message is kept. Through the aliasing, that message is
  // the 906 text left over from the previous call.
  libstatus_expand(libstatus_status, &out, out.name, 906, out.message);
  EXPECT_STREQ(out.name, "mine");
  EXPECT_STREQ(out.message, "The unicast video stream has reached the end");
}

TEST(Status, DumpLine) {
  // An error number that differs from the code makes the dump print the generic text for 913 in
  // place of the ditto mark '-"-'. Severity 7 is printed as UNKNOWN.
  status_record odd = libstatus_status[0];
  odd.error_no = 913;
  odd.severity = 7;
  struct {
    const status_record *record;
    const char *prefix;
    const char *line;
  } cases[] = {
      {status_by_code(libstatus_status, 905), "play",
       "*** play: STATUS{libstatus 905 'The unicast video stream has been paused by server' => 905 '-\"-' [ERROR]}"},
      {status_by_code(libstatus_status, 200), nullptr, "*** STATUS{libstatus 200 'Operation was OK' => 200 '-\"-' [INFO]}"},
      {status_by_code(libstatus_status, 999), "", "*** STATUS{libstatus 999 'Use code to determine error' => 999 '-\"-' [CRITICAL]}"},
      {&odd, "p", "*** p: STATUS{libstatus 200 'Operation was OK' => 913 'Unauthorized' [UNKNOWN]}"},
  };
  for (const auto &c : cases) {
    CaptureStderr();
    libstatus_dump(c.record, c.prefix);
    EXPECT_EQ(GetCapturedStderr(), std::string("libstatus:libstatus_dump: ") + c.line + "\n");
  }
}

TEST(Status, TraceModules) {
  // Init installs the master module, traced at level 0, and its debug slave. The debug level can
  // then be raised by name, and after uninit the old handle no longer traces and the master slot
  // is null.
  libstatus_trace_init();
  ASSERT_NE(libstatus_trace[0], nullptr);
  ASSERT_NE(libstatus_trace[1], nullptr);
  EXPECT_TRUE(trace_p(libstatus_trace[0], 0));
  EXPECT_EQ(trace_module("+libstatus.debug:2"), 0);
  EXPECT_TRUE(trace_p(libstatus_trace[1], 2));
  trace_handle debug = libstatus_trace[1];
  libstatus_trace_uninit();
  EXPECT_FALSE(trace_p(debug, 0));
  EXPECT_EQ(libstatus_trace[0], nullptr);
}

}  // namespace
