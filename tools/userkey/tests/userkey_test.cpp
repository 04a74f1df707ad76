// userkey against keys computed by Python's hashlib and base64, and its Base64 buffer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base64.h"
#include "vela_test.hpp"

using vela::test::bin;
using vela::test::run;

namespace {

// Keys of (user, secret) pairs as an independent implementation computes them, one per line.
std::vector<std::string> python_keys(const std::vector<std::pair<std::string, std::string>> &pairs) {
  // With -c, sys.argv[1:] holds the pairs as alternating user, secret. Each key is the MD5 digest
  // of user followed by secret, in Base64 with '=' stripped.
  std::vector<std::string> argv = {"/usr/bin/env", "python3", "-c",
                                   "import sys,hashlib,base64\n"
                                   "a=sys.argv[1:]\n"
                                   "for u,s in zip(a[0::2],a[1::2]):\n"
                                   " d=hashlib.md5((u+s).encode()).digest()\n"
                                   " print(base64.b64encode(d).decode().rstrip('='))\n"};
  for (auto &[user, secret] : pairs) {
    argv.push_back(user);
    argv.push_back(secret);
  }
  auto r = run(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> keys;
  // Each key keeps its newline (nl - at + 1), matching userkey's output line. Text after the last
  // newline is dropped.
  for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
    keys.push_back(r.out.substr(at, nl - at + 1));
  return keys;
}

// userkey takes the secret first and the user second, the reverse of the pairs given to
// python_keys.
std::string userkey(const std::string &secret, const std::string &user) {
  auto r = run({bin("userkey"), secret, user});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

}  // namespace

TEST(Userkey, MatchesIndependentDigestForVariousInputs) {
  struct Case {
    std::string secret, user;
  } cases[] = {
      {"s3cret", "alice"},
      {"s3cret", ""},                                  // empty user: key of the secret alone
      {"", "bob"},
      {"x", std::string(78, 'u')},                     // 79 characters: the most the text holds
      {"with space & symbols +/=", "user@example.net"},
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  // Pairs are stored as (user, secret) because that is the order the text is hashed in.
  for (const auto &c : cases) pairs.emplace_back(c.user, c.secret);
  auto expected = python_keys(pairs);
  // Fatal here, so that expected[i] below is always in range.
  ASSERT_EQ(expected.size(), pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    const auto &c = cases[i];
    SCOPED_TRACE(c.user + "|" + c.secret);
    std::string key = userkey(c.secret, c.user);
    EXPECT_EQ(key, expected[i]);
    // 16 digest bytes give 24 Base64 characters ending in "=="; 22 remain once the padding is
    // dropped.
    EXPECT_EQ(key.size(), 23u);  // 22 characters and a newline
    EXPECT_EQ(key.find('='), std::string::npos);
  }
}

TEST(Userkey, ArgumentOrderMatters) {
  // The text is user name then secret: swapping the arguments changes the key.
  std::string key = userkey("alpha", "beta");
  EXPECT_NE(key, userkey("beta", "alpha"));
  // userkey("alpha", "beta") has user "beta" and secret "alpha", so it hashes "betaalpha".
  EXPECT_EQ(python_keys({{"beta", "alpha"}}), std::vector<std::string>{key});
}

TEST(Userkey, RefusesTextLongerThan79Characters) {
  // 40 + 40 = 80 characters, one more than the 79 allowed.
  auto r = run({bin("userkey"), std::string(40, 's'), std::string(40, 'u')});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("at most 79"), std::string::npos) << r.err;
  // A single overlong argument is refused as well, wherever it sits.
  EXPECT_EQ(run({bin("userkey"), std::string(200, 's'), "u"}).status, 1);
  EXPECT_EQ(run({bin("userkey"), "s", std::string(200, 'u')}).status, 1);
}

TEST(Userkey, WrongArgumentCountPrintsUsage) {
  // Zero, one and three arguments after the program name.
  for (auto argv : {std::vector<std::string>{bin("userkey")},
                    std::vector<std::string>{bin("userkey"), "secret"},
                    std::vector<std::string>{bin("userkey"), "a", "b", "c"}}) {
    auto r = run(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, bin("userkey") + " <globalsecret> <username>\n");
  }
}

TEST(Base64, LongInputWrapsAt72AndGrowsTheBuffer) {
  // 600 bytes give 800 characters in 12 lines: past the first 512 bytes and the first growth.
  std::string data;
  // The bytes wrap modulo 256, which the Python generator reproduces with &255.
  for (int i = 0; i < 600; ++i) data.push_back(static_cast<char>(i * 7 + 3));
  std::unique_ptr<buffer, decltype(&buffer_free)> buf(buffer_new(), buffer_free);
  ASSERT_TRUE(buf);
  // A character already in the buffer shows that the encoding appends, and that n counts only what
  // the encoder added.
  ASSERT_EQ(buffer_add(buf.get(), '>'), 0);  // encoding appends to what is there
  int n = base64_encode(buf.get(), reinterpret_cast<const unsigned char *>(data.data()), data.size());

  auto r = run({"/usr/bin/env", "python3", "-c",
                "import sys,base64;d=bytes((i*7+3)&255 for i in range(600));e=base64.b64encode(d).decode();"
                "sys.stdout.write(''.join(e[i:i+72]+'\\n' for i in range(0,len(e),72)))"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::string(buf->data, buf->length), ">" + r.out);
  EXPECT_EQ(n, static_cast<int>(r.out.size()));
  EXPECT_EQ(buf->data[buf->length], '\0');
  // The buffer must keep a byte for the NUL after the text.
  EXPECT_GE(buf->size, buf->length + 1);
}

TEST(Base64, PaddingAndLineEndForShortInputs) {
  struct Case {
    std::string in, out;
  } cases[] = {{"", ""}, {"f", "Zg==\n"}, {"fo", "Zm8=\n"}, {"foo", "Zm9v\n"}, {"foobar", "Zm9vYmFy\n"}};
  for (const auto &c : cases) {
    std::unique_ptr<buffer, decltype(&buffer_free)> buf(buffer_new(), buffer_free);
    // The cases cover 1, 2 and 3 bytes in the last group, and empty input, which adds no newline.
    base64_encode(buf.get(), reinterpret_cast<const unsigned char *>(c.in.data()), c.in.size());
    EXPECT_EQ(std::string(buf->data, buf->length), c.out) << c.in;
  }
}
