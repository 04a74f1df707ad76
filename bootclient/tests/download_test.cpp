// Carousel downloads against the head-end simulator, inside a private network namespace.
#include <arpa/inet.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "carousel_support.hpp"
#include "mcget.h"
#include "sdp.h"
#include "vela_test.hpp"

namespace {

using carousel_test::Sdp;
using carousel_test::traced;
using vela::test::bin;
using vela::test::Process;
using vela::test::read_file;
using vela::test::TempDir;
using vela::test::write_file;

class DownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { libvbc_trace_init(); }

  // Starts the simulator on `data` with extra options; returns the SDP text it wrote.
  std::string start(const std::string &data, std::vector<std::string> options, const std::string &group = "239.192.0.1:4001") {
    // The old SDP output is removed first, so waiting for the file sees only what the new
    // simulator writes, not the previous case's.
    write_file(dir_ / "object.bin", data);
    std::remove((dir_ / "object.sdp.out").c_str());
    // With --no-sap the description is written to a file instead of announced, so the test reads
    // it from disk.
    std::vector<std::string> argv = {bin("headend"), "--file", dir_ / "object.bin", "--group", group,
                                     "--no-sap", "--sdp-out", dir_ / "object.sdp.out"};
    argv.insert(argv.end(), options.begin(), options.end());
    // Assigning replaces and destroys any simulator Process left from an earlier start.
    headend_ = std::make_unique<Process>(argv);
    EXPECT_TRUE(headend_->wait_for_file(dir_ / "object.sdp.out")) << headend_->err();
    return read_file(dir_ / "object.sdp.out");
  }

  TempDir dir_;
  std::unique_ptr<Process> headend_;
};

TEST_F(DownloadTest, FaultyCarouselsStillGiveTheExactFile) {
  struct Case {
    const char *what;
    size_t size;
    std::vector<std::string> options;
  } cases[] = {
      {"shuffled with duplicates", 100000, {"--shuffle", "--duplicate", "30", "--rate", "20000"}},
      {"foreign and wrong-size datagrams", 100000,
       {"--foreign", "30", "--wrong-size", "30", "--reorder", "7", "--rate", "20000"}},
      {"payload smaller than a block", 700, {"--blocksize", "13", "--loss", "20", "--rate", "20000"}},
      {"last block exactly full", 4 * 1024, {"--blocksize", "1036", "--shuffle", "--rate", "5000"}},
      {"large blocks", 500000, {"--blocksize", "4095", "--loss", "10", "--rate", "20000"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The size seeds the data, so each case gets different bytes yet the same ones on every run.
    const std::string data = carousel_test::random_bytes(c.size, static_cast<unsigned>(c.size));
    Sdp sdp(start(data, c.options));
    ASSERT_NE(sdp.p, nullptr);
    EXPECT_EQ(getfile(sdp.p, (dir_ / "out").c_str(), "X-velaboot-software"), 0);
    EXPECT_TRUE(read_file(dir_ / "out") == data);
    // The simulator stops before the next case, which uses the same group.
    headend_.reset();
  }
}

TEST_F(DownloadTest, FiftyMegabytesUnderTenPercentLoss) {
  // 50 MiB of random data, sent with loss, reordering and duplicates at once.
  const std::string data = carousel_test::random_bytes(50u << 20);
  Sdp sdp(start(data, {"--loss", "10", "--reorder", "64", "--duplicate", "2", "--rate", "100000"}));
  ASSERT_NE(sdp.p, nullptr);
  EXPECT_EQ(getfile(sdp.p, (dir_ / "big").c_str(), "X-velaboot-software"), 0);
  EXPECT_TRUE(read_file(dir_ / "big") == data);
}

TEST_F(DownloadTest, UpperCaseDigestMatchesAndIsLowered) {
  Sdp sdp(start(carousel_test::random_bytes(30000), {"--md5-upper", "--rate", "20000"}));
  ASSERT_NE(sdp.p, nullptr);
  std::string announced = sdp_getattribval(sdp.p, "X-MD5");
  ASSERT_NE(announced.find_first_of("ABCDEF"), std::string::npos);
  EXPECT_EQ(getfile(sdp.p, (dir_ / "out").c_str(), "X-velaboot-software"), 0);
  // getfile lowers the announced digest in place inside the description, so after the download the
  // attribute must equal the lowercase form.
  for (char &c : announced) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(std::string(sdp_getattribval(sdp.p, "X-MD5")), announced);
}

TEST_F(DownloadTest, NewObjectVersionAbortsTheDownload) {
  Sdp sdp(start(carousel_test::random_bytes(200000), {"--new-version-after", "50", "--rate", "2000"}));
  ASSERT_NE(sdp.p, nullptr);
  // The download must stop with -7 once the simulator announces a new object version after 50
  // blocks; traced returns the trace text written while it ran.
  std::string err = traced([&] { EXPECT_EQ(getfile(sdp.p, (dir_ / "out").c_str(), "X-velaboot-software"), -7); }, 3);
  EXPECT_NE(err.find("Aborting download (object has been updated)"), std::string::npos);
}

TEST_F(DownloadTest, WrongDigestDeletesTheFile) {
  Sdp sdp(start(carousel_test::random_bytes(30000), {"--wrong-md5", "--rate", "20000"}));
  ASSERT_NE(sdp.p, nullptr);
  // A digest mismatch after the download must return -8 and remove the written file.
  std::string err = traced([&] { EXPECT_EQ(getfile(sdp.p, (dir_ / "out").c_str(), "X-velaboot-software"), -8); }, 3);
  EXPECT_FALSE(vela::test::exists(dir_ / "out"));
  EXPECT_NE(err.find(" >> Download complete\n >> Checking MD5... Failed!\n"), std::string::npos) << err;
}

TEST_F(DownloadTest, SilenceEndsAfterThreeReceiveFailures) {
  // No sender uses this group, so every receive wait times out.
  Sdp sdp(
      "v=0\no=vbs 1 1 IN IP4 127.0.0.1\ns=x\nc=IN IP4 239.192.0.9/16\nt=0 0\n"
      "m=application 4009 udp X-velaboot-software\na=X-index:1\na=X-blocksize:1036\na=X-size:100\n"
      "a=X-MD5:00000000000000000000000000000000\n");
  ASSERT_NE(sdp.p, nullptr);
  const auto begin = std::chrono::steady_clock::now();
  std::string err = traced([&] { EXPECT_EQ(getfile(sdp.p, (dir_ / "out").c_str(), "X-velaboot-software"), -5); }, 3);
  const auto took = std::chrono::steady_clock::now() - begin;
  // Real time, so only a lower bound: 5 waits of 2 s is 10 s, and 9 s allows for timer slack.
  EXPECT_GE(took, std::chrono::seconds(9));  // three 2-second waits and two 2-second pauses
  size_t retries = 0;
  // Counts occurrences, resuming one character past each match.
  for (size_t at = 0; (at = err.find("libvbc:getfile: mcget() failed - retrying", at)) != std::string::npos; ++at)
    ++retries;
  // Three failed receives give two retries before giving up.
  EXPECT_EQ(retries, 2u) << err;
  EXPECT_NE(err.find("libvbc:mcget: select() timed out (2 seconds)"), std::string::npos);
  EXPECT_NE(err.find("mcget() failed - giving up"), std::string::npos);
}

// Blocks sent one by one from the test: any order, repeats, and datagrams to discard.
TEST_F(DownloadTest, HandMadeDatagrams) {
  // Blocksize 32 leaves 20 payload bytes, so 47 bytes are blocks of 20, 20 and 7.
  const std::string data = carousel_test::random_bytes(2 * 20 + 7);  // three blocks of 20 bytes
  const auto object = headend::Object::from_bytes({data.begin(), data.end()});
  const auto to = *headend::Endpoint::parse("239.192.0.2:4002");
  Sdp sdp(
      "v=0\no=vbs 1 4 IN IP4 127.0.0.1\ns=x\nc=IN IP4 239.192.0.2/16\nt=0 0\n"
      "m=application 4002 udp X-velaboot-software\na=X-index:9\na=X-blocksize:32\na=X-size:47\n"
      "a=X-MD5:" + object->md5() + "\n");
  ASSERT_NE(sdp.p, nullptr);
  // 1 marks "still running"; the sending loop stops once getfile has stored its 0 or error.
  int result = 1;
  std::thread receiver([&] { result = getfile(sdp.p, (dir_ / "out").c_str(), "X-velaboot-software"); });

  // The header is three big-endian 32-bit words, copied only up to `size` so short datagrams get a
  // cut header; unused bytes stay 0xee.
  auto block = [&](uint32_t version, uint32_t index, uint32_t number, size_t size = 32) {
    std::vector<uint8_t> d(size, 0xee);
    uint32_t h[3] = {htonl(version), htonl(index), htonl(number)};
    std::memcpy(d.data(), h, std::min<size_t>(size, 12));
    if (number >= 1 && number <= 3 && size > 12) {
      // For block 3: off = 40, n = min(20, 7, 20) = 7, so only 7 data bytes are copied and the
      // rest stays 0xee.
      size_t off = (number - 1) * 20, n = std::min<size_t>({20, data.size() - off, size - 12});
      std::memcpy(d.data() + 12, data.data() + off, n);
    }
    return d;
  };
  headend::Sender s;
  ASSERT_TRUE(s.ok()) << s.error();
  // Each entry from the first to the fifth is a datagram the receiver must discard; the last four
  // deliver every block, some twice.
  const std::vector<std::vector<uint8_t>> sequence = {
      block(4, 9, 4),         // beyond the count
      block(4, 9, 0),         // blocks count from 1
      block(4, 9, 2, 8),      // shorter than a header
      block(4, 9, 2, 31),     // one byte short
      block(5, 10, 2),        // another object (its version does not matter)
      block(4, 9, 3), block(4, 9, 1), block(4, 9, 3), block(4, 9, 2),
  };
  // The receiver may join late: the sequence repeats until it is done.
  for (int round = 0; round < 50 && result == 1; ++round) {
    for (const auto &d : sequence) s.send(to, d);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  receiver.join();
  EXPECT_EQ(result, 0);
  // Block 3 carries 20 payload bytes but only 7 belong to the file, so the written file is 47
  // bytes.
  EXPECT_TRUE(read_file(dir_ / "out") == data);  // the last block is cut to the file's size
}

TEST_F(DownloadTest, DescriptionsThatCannotBeDownloaded) {
  // A well-formed description head; each case below drops or breaks one part.
  const std::string head = "v=0\no=vbs 1 4 IN IP4 127.0.0.1\ns=x\nc=IN IP4 239.192.0.3/16\nt=0 0\n";
  const std::string media = "m=application 4003 udp X-velaboot-software\n";
  const std::string md5 = "a=X-MD5:00000000000000000000000000000000\n";
  const std::string good = "a=X-index:1\na=X-blocksize:1036\na=X-size:100\n";
  struct Case {
    std::string text;
    int result;
    const char *message;
  } cases[] = {
      {"v=0\ns=x\nc=IN IP4 239.192.0.3/16\n" + media + good + md5, -1,
       "libvbc:getfile: Trouble running strtoul() on version number - aborting"},
      {"v=0\no=vbs 1 4x IN IP4 127.0.0.1\n" + media + good + md5, -1, "Trouble running strtoul() on version"},
      {head + media + "a=X-blocksize:1036\na=X-size:100\n" + md5, -4, "Failed to locate index attribute"},
      {head + media + "a=X-index:1a\na=X-blocksize:1036\na=X-size:100\n" + md5, -1,
       "libvbc:getfile: Trouble running strtoul on index attribute"},
      {head + media + "a=X-index:1\na=X-size:100\n" + md5, -4, "Failed to locate blocksize attribute"},
      {head + media + "a=X-index:1\na=X-blocksize:12\na=X-size:100\n" + md5, -1,
       "libvbc:getfile: Trouble running strtoul on blocksize attribute"},
      {head + media + "a=X-index:1\na=X-blocksize:4096\na=X-size:100\n" + md5, -1,
       "libvbc:getfile: Trouble running strtoul on blocksize attribute"},
      {head + media + "a=X-index:1\na=X-blocksize:1036\n" + md5, -4, "libvbc:getfile: Failed to locate size attribute"},
      {head + media + "a=X-index:1\na=X-blocksize:1036\na=X-size:0\n" + md5, -1,
       "libvbc:getfile: Trouble running strtoul on size attribute"},
      {head + media + "a=X-index:1\na=X-blocksize:1036\na=X-size:99999999999\n" + md5, -1,
       "libvbc:getfile: Trouble running strtoul on size attribute"},
      {head + "m=application 4003 udp X-velaboot-config\n" + good + md5, -4,
       "libvbc:getfile: Failed to locate port number in SDP"},
      {head + "m=application 0 udp X-velaboot-software\n" + good + md5, -4, "Failed to locate port number in SDP"},
      {head + good + md5, -4, "Failed to locate port number in SDP"},
      {head + media + good, -4, "libvbc:getfile: Failed to locate MD5 attribute"},
      {head + media + good + md5, -3, "Error opening file '"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    Sdp sdp(c.text);
    ASSERT_NE(sdp.p, nullptr);
    // The -3 case writes into a directory that does not exist, so opening the output fails.
    const std::string out = c.result == -3 ? dir_ / "no/such/dir" : dir_ / "out";
    std::string err = traced([&] { EXPECT_EQ(getfile(sdp.p, out.c_str(), "X-velaboot-software"), c.result); }, 3);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

TEST(ChkMd5, ComparesInProcessAndLowersTheDigest) {
  TempDir dir;
  write_file(dir / "f", "hello\n");  // b1946ac92492d2347c6235b4d2611184
  char upper[] = "B1946AC92492D2347C6235B4D2611184";
  // An upper-case digest is accepted and rewritten in place to lowercase.
  EXPECT_EQ(chkmd5((dir / "f").c_str(), upper), 0);
  EXPECT_STREQ(upper, "b1946ac92492d2347c6235b4d2611184");
  struct Case {
    const char *file;
    const char *digest;
  } refused[] = {
      {"f", "b1946ac92492d2347c6235b4d2611185"},   // another sum
      {"f", "b1946ac92492d2347c6235b4d261118"},    // 31 digits
      {"f", "b1946ac92492d2347c6235b4d26111844"},  // 33 digits
      {"f", "b1946ac92492d2347c6235b4d261118g"},   // not hexadecimal
      {"f", "\"; touch pwned; echo \"0000000000"},  // text for a shell stays text
      {"f", ""},
      {"missing", "b1946ac92492d2347c6235b4d2611184"},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.digest);
    // Copied into a writable string, since chkmd5 may rewrite the digest it is given.
    std::string digest = c.digest;
    EXPECT_NE(chkmd5((dir / c.file).c_str(), digest.data()), 0);
  }
  // The shell-like digest must be compared as text; checked in the current directory, where a run
  // command would create it.
  EXPECT_FALSE(vela::test::exists("pwned"));
}

}  // namespace
