/*
 * Tests the key=value message helpers cmd_arg_nput and cmd_arg_nget. Values survive a round trip
 * through percent escaping, whole messages nest as values, keys match only at pair boundaries, and
 * neither helper writes past its buffer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ipc.h"

namespace {

// Fills the output with 'X' so a missing terminator would show. Returns "<error>" on failure.
// Returns "<absent>" when nothing was read and the raw message holds no "key=", which tells an
// absent key from an empty value.
std::string get(const std::string &key, const std::string &msg, int size = IPC_MSG_MAX) {
  std::string out(static_cast<size_t>(size), 'X');
  int n = cmd_arg_nget(key.c_str(), msg.c_str(), out.data(), size);
  if (n < 0) return "<error>";
  if (n == 0 && out[0] == '\0' && msg.find(key + "=") == std::string::npos) return "<absent>";
  return out.c_str();
}

// Pads the message with NULs up to IPC_MSG_MAX so that cmd_arg_nput has room to append, and
// expects it to succeed. The returned string ends at the first NUL.
std::string put(std::string msg, const std::string &key, const std::string &value) {
  msg.resize(IPC_MSG_MAX, '\0');
  EXPECT_EQ(cmd_arg_nput(key.c_str(), value.c_str(), msg.data(), IPC_MSG_MAX), 0);
  return msg.c_str();
}

TEST(Encoding, ValuesSurviveRoundTrip) {
  const std::string values[] = {
      "plain", "", "a&b", "x=y=z", "100%", "%41 stays", "tab\there", "line\nbreak\r\x01\x1f",
      "trailing&", "=leading", "caf\xc3\xa9", "?q=1&r=2",
  };
  for (const auto &v : values) {
    // Each value follows a cmd pair, so escaping must keep characters like & and = in the value
    // from splitting or merging pairs.
    std::string m = put(put("", "cmd", "test"), "v", v);
    EXPECT_EQ(get("v", m), v) << "message: " << m;
    EXPECT_EQ(get("cmd", m), "test");
  }
}

// Each level stores a whole escaped message as a value, so its escapes are escaped again. One get
// per level peels one layer, and "12&3" comes back intact after three decodes.
TEST(Encoding, NestedMessagesThreeLevelsDeep) {
  std::string inner = put(put("", "name", "wardend"), "pid", "12&3");
  std::string middle = put(put("", "daemons", inner), "count", "1");
  std::string outer = put(put("", "cmd", "answer"), "parameters", middle);
  std::string top = put(put("", "get", outer), "from", "cgi");
  std::string o = get("get", top);
  EXPECT_EQ(o, outer);
  std::string m = get("parameters", o);
  EXPECT_EQ(m, middle);
  std::string i = get("daemons", m);
  EXPECT_EQ(i, inner);
  EXPECT_EQ(get("pid", i), "12&3");
  EXPECT_EQ(get("name", i), "wardend");
}

// The cases cover keys inside other keys, pairs without "=", and keys after "?". Undecodable
// escapes are copied through unchanged.
TEST(Encoding, KeyLookupRules) {
  struct Case {
    const char *msg, *key, *want;
  } cases[] = {
      {"cmdx=1&cmd=2", "cmd", "2"},         // a key that prefixes another
      {"xcmd=1&cmd=2", "cmd", "2"},         // a key that ends another
      {"cmd=1&cmdx=2", "cmdx", "2"},
      {"a=1&b=2", "c", "<absent>"},
      {"noequals&cmd=go", "cmd", "go"},     // a pair without "="
      {"cmd", "cmd", "<absent>"},
      {"=x&cmd=1", "cmd", "1"},             // empty key
      {"page.cgi?cmd=query&get=a", "cmd", "query"},  // keys after "?" of a link
      {"cmd=a=b", "cmd", "a=b"},            // raw "=" inside a value is kept
      {"cmd=%zz%4", "cmd", "%zz%4"},        // broken escapes stay as they are
      {"cmd=", "cmd", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(get(c.key, c.msg), c.want) << c.msg;
}

TEST(Encoding, BuffersAreNeverOverrun) {
  // get: a value that does not fit is reported, not cut.
  char out[8];
  std::memset(out, 'X', sizeof out);
  // Seven characters plus the terminator fill all 8 bytes. One more character gives -1 and an
  // emptied buffer.
  EXPECT_EQ(cmd_arg_nget("k", "k=1234567", out, 8), 7);
  EXPECT_STREQ(out, "1234567");
  EXPECT_EQ(cmd_arg_nget("k", "k=12345678", out, 8), -1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(cmd_arg_nget("k", "k=%41%41%41%41%41%41%41", out, 8), 7);  // decoded size counts
  // put: refused whole when it does not fit, buffer unchanged.
  char buf[16] = "cmd=go";
  EXPECT_EQ(cmd_arg_nput("v", "&&", buf, 16), 0);  // "&v=%26%26" -> 15 chars
  EXPECT_STREQ(buf, "cmd=go&v=%26%26");
  // Even an empty value needs "&w=", and 15 + 3 + 1 exceeds 16 bytes, so the call is refused and
  // the buffer is left as it was.
  EXPECT_EQ(cmd_arg_nput("w", "", buf, 16), -1);
  EXPECT_STREQ(buf, "cmd=go&v=%26%26");
  char empty[4] = "";
  // "a=b" plus its terminator fills the 4 bytes exactly.
  EXPECT_EQ(cmd_arg_nput("a", "b", empty, 4), 0);
  EXPECT_STREQ(empty, "a=b");
  EXPECT_EQ(cmd_arg_nput(nullptr, "b", empty, 4), -1);
  EXPECT_EQ(cmd_arg_nget("a", nullptr, out, 8), -1);
}

}  // namespace
