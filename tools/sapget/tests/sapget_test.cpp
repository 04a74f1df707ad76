// sapget: its announcement reading, and the program against a head-end on multicast loopback
// (the test runs in a private network namespace).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "announcement.hpp"
#include "sapget_wire.hpp"
#include "vela_test.hpp"

using namespace std::chrono_literals;
using vela::test::bin;
using vela::test::Process;
using vela::test::read_file;
using vela::test::run;
using vela::test::TempDir;
using vela::test::write_file;

namespace {

// ---- Announcements ----

sapget::announcement parse(const std::vector<uint8_t> &packet, bool &ok) {
  // Returns the announcement even when parsing fails, so a caller that only needs the verdict can
  // ignore the result; `ok` carries the verdict.
  sapget::announcement a;
  ok = sapget::parse_sap_packet(packet, a);
  return a;
}

// Mixes CRLF and LF line ends, puts a blank line after o=, adds words after s=, c= and the
// x-digest value, and includes every optional line (i, u, e, p, b, r, k, a=recvonly) before and
// after m=, so the parser must skip all of them to reach the carousel attributes.
const std::string full_sdp =
    "v=0\r\n"
    "o=- 42 7 IN IP4 10.0.0.1\r\n"
    "\r\n"
    "s=kernel.img trailing words\r\n"
    "i=info\nu=http://x\ne=a@b\np=+1\n"
    "c=IN IP4 224.9.8.7/16 more\n"
    "b=AS:100\n"
    "t=0 0\n"
    "r=1 2 3\n"
    "m=data 6000 udp carousel\n"
    "i=media\nc=IN IP4 224.1.1.1/1\nb=AS:1\nk=clear:x\n"
    "a=recvonly\n"
    "a=x-carousel:1400.33\n"
    "a=x-digest:0123abcd extra\n"
    "a=x-version:2.1\n"
    "junk after the version is never read\n";

// Each packet is built once without and once with the SAP payload-type field, so the SDP must be
// found in both layouts; the expectations show only the first word of s= and the address before
// '/' in c= are kept.
TEST(SapgetAnnouncement, ReadsEveryFieldThroughOptionalLines) {
  for (bool payload_type : {false, true}) {
    bool ok = false;
    auto a = parse(sapsim::sap_packet(full_sdp, payload_type), ok);
    ASSERT_TRUE(ok) << payload_type;
    EXPECT_EQ(a.origin, "- 42 7 IN IP4 10.0.0.1");
    EXPECT_EQ(a.id, 42u);
    EXPECT_EQ(a.version, 7u);
    EXPECT_EQ(a.session, "kernel.img");
    EXPECT_EQ(a.address, "224.9.8.7");
    EXPECT_EQ(a.port, 6000u);
    EXPECT_EQ(a.block_size, 1400u);
    EXPECT_EQ(a.block_count, 33u);
    EXPECT_EQ(a.digest, "0123abcd");
    EXPECT_EQ(a.version_text, "2.1");
  }
  // An origin of another form leaves id and version at 0 but is accepted.
  std::string other = full_sdp;
  other.replace(other.find("- 42 7"), 6, "user 42 7");
  bool ok = false;
  auto a = parse(sapsim::sap_packet(other), ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(a.id, 0u);
  EXPECT_EQ(a.version, 0u);
}

TEST(SapgetAnnouncement, RejectsMalformedPackets) {
  sapsim::file_announcement f;
  f.name = "file.bin";
  // Every edit below assumes the exact text sdp_text produces for a default announcement named
  // file.bin; if a searched text is absent, find returns npos and replace throws
  // std::out_of_range, failing the test.
  const std::string good = sapsim::sdp_text(f);
  auto edit = [&](const std::string &from, const std::string &to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    const char *what;
    std::string sdp;
  } sdp_cases[] = {
      {"x-version before x-carousel", edit("a=x-carousel:1024.1\na=x-digest:00000000000000000000000000000000\n",
                                           "a=x-digest:0\na=x-version:1.0\na=x-carousel:1024.1\n")},
      {"no x-version: the text ends incomplete", edit("a=x-version:1.0\n", "")},
      {"no digest", edit("a=x-digest:00000000000000000000000000000000\n", "")},
      {"s= before o=", edit("o=- 1 1 IN IP4 127.0.0.1\ns=file.bin\n", "s=file.bin\no=- 1 1 IN IP4 127.0.0.1\n")},
      {"c= without /", edit("224.1.1.1/1", "224.1.1.1")},
      {"c= not IN IP4", edit("c=IN IP4 ", "c=IN IP6 ")},
      {"t= other than 0 0", edit("t=0 0", "t=1 0")},
      {"port 0", edit("m=data 5000", "m=data 0")},
      {"port beyond 65535", edit("m=data 5000", "m=data 70000")},
      {"not a carousel", edit("udp carousel", "udp other")},
      {"block size 0", edit("x-carousel:1024.1", "x-carousel:0.1")},
      {"block count 0", edit("x-carousel:1024.1", "x-carousel:1024.0")},
      {"carousel without count", edit("x-carousel:1024.1", "x-carousel:1024")},
      {"foreign line among attributes", edit("a=x-digest", "z=1\na=x-digest")},
      {"no v=0", edit("v=0\n", "v=1\n")},
  };
  // `ok` starts true so that a parse leaving it untouched cannot pass as a rejection.
  for (const auto &c : sdp_cases) {
    bool ok = true;
    parse(sapsim::sap_packet(c.sdp), ok);
    EXPECT_FALSE(ok) << c.what;
  }
  // The unedited text must parse, or the rejections above would prove nothing.
  bool ok = false;
  parse(sapsim::sap_packet(good), ok);
  ASSERT_TRUE(ok);

  // Each case spoils one part of the SAP header: byte 0 holds the flag bits, byte 1 the
  // authentication length, bytes 2 and 3 the message hash, and byte 8 is the first byte after an
  // 8-byte header with an IPv4 origin.
  struct Header {
    const char *what;
    std::function<void(std::vector<uint8_t> &)> spoil;
  } header_cases[] = {
      {"address type bit", [](auto &p) { p[0] |= 0x10; }},
      {"encryption bit", [](auto &p) { p[0] |= 0x02; }},
      {"compression bit", [](auto &p) { p[0] |= 0x01; }},
      {"authentication data", [](auto &p) { p[1] = 1; }},
      {"message hash 0", [](auto &p) { p[2] = p[3] = 0; }},
      {"shorter than a header", [](auto &p) { p.resize(7); }},
      {"unknown payload type", [](auto &p) { p[8] = 'x'; }},
  };
  for (const auto &c : header_cases) {
    auto p = sapsim::sap_packet(good);
    c.spoil(p);
    parse(p, ok);
    EXPECT_FALSE(ok) << c.what;
  }
  // Version bits and bit 2 are not examined.
  auto p = sapsim::sap_packet(good);
  // 0xe4 sets the three version bits and 0x04 while the address type, encryption and compression
  // bits stay clear.
  p[0] = 0xe4;
  parse(p, ok);
  EXPECT_TRUE(ok);
}

// ---- The program against a head-end ----

const std::string sap_group = "224.2.127.254";
// The head-ends send file data to this group; sapget learns it only from the announcement's c=
// line.
const std::string data_group = "224.1.2.3";

// Seeded, so each test gets the same bytes on every run while different seeds keep the files
// distinct.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto &c : s) c = static_cast<char>(rng());
  return s;
}

int count_of(const std::string &text, const std::string &what) {
  int n = 0;
  // The search resumes one character after each hit, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Waits until `p`'s standard error holds `what` `count` times, doing `each` every 20 ms meanwhile
// (a carousel repeats what it sends).
bool wait_err(Process &p, const std::string &what, int count = 1, const std::function<void()> &each = {},
              std::chrono::milliseconds timeout = 15s) {
  // The output is checked before `each` runs, so a message already present returns at once without
  // sending anything more.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (count_of(p.err(), what) >= count) return true;
    // Once the process has ended its error output can no longer grow, so one last count decides
    // instead of waiting out the timeout.
    if (!p.running()) return count_of(p.err(), what) >= count;
    if (each) each();
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Files left in a folder, to show that nothing partial stays behind.
std::vector<std::string> listing(const std::string &dir) {
  std::vector<std::string> names;
  for (auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Sorted so the listing can be compared with an expected vector regardless of directory order.
  std::sort(names.begin(), names.end());
  return names;
}

// Each test uses ports of its own so that nothing of one test reaches the next.
class SapgetRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Shared by all SapgetRun tests in the process; the third test run gets SAP port 20020 and
    // data port 21020, leaving room for offsets such as the +1 of a second head-end.
    static unsigned next = 0;
    sap_port = 20000 + 10 * next;
    data_port = 21000 + 10 * next;
    ++next;
  }

  sapsim::file_announcement file(const std::string &name, const std::string &content, unsigned long block_size,
                                 uint64_t version = 1) const {
    sapsim::file_announcement a;
    a.name = name;
    a.version = version;
    a.block_size = block_size;
    // Only the content's size is used here; the bytes themselves are supplied again to send_block.
    a.block_count = sapsim::block_count(content.size(), block_size);
    a.address = data_group;
    a.port = data_port;
    return a;
  }

  void announce(const sapsim::file_announcement &a) const {
    // Sends a single announcement packet; callers repeat it through wait_err because a datagram
    // can be missed.
    net.send(sap_group, sap_port, sapsim::sap_packet(sapsim::sdp_text(a)));
  }

  void send_block(const sapsim::file_announcement &a, const std::string &content, uint32_t n, int flag = 0) const {
    // `flag` is passed into the data block; the tests pair flag 0 with file_id 0 and flag 1 with
    // file_id 1 in sapget's messages.
    net.send(a.address, a.port, sapsim::data_block(n, sapsim::block_payload(content, a.block_size, n), flag));
  }

  std::vector<std::string> sapget_args(const std::string &name, std::vector<std::string> extra = {}) const {
    // Extra options go before the file name, which stays the last argument.
    std::vector<std::string> argv = {bin("sapget"), "-c", sap_group, "-p", std::to_string(sap_port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(name);
    return argv;
  }

  std::vector<std::string> sender_args(const std::string &path, const std::string &name,
                                       std::vector<std::string> extra = {}, unsigned port_offset = 0) const {
    // `port_offset` moves only the data port, letting a second head-end share the SAP channel
    // while sending its blocks elsewhere.
    std::vector<std::string> argv = {bin("sapget_sender"), "--file", path, "--name", name,
                                     "--sap", sap_group + ":" + std::to_string(sap_port),
                                     "--data", data_group + ":" + std::to_string(data_port + port_offset),
                                     "--interval", "50"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  unsigned sap_port = 0, data_port = 0;
  sapsim::sender net;
  TempDir dir;
};

TEST_F(SapgetRun, FetchesShuffledCarouselWithDuplicatesBesideAnotherFile) {
  // Another file on the same SAP channel, with data of its own, announced all along.
  const std::string wanted = random_bytes(200 * 1000 + 123, 1), other = random_bytes(50 * 1000, 2);
  write_file(dir / "wanted", wanted);
  write_file(dir / "other", other);
  // The foreign head-end uses data port +1 and 500-byte blocks, so its data never matches the
  // wanted file's channel or size.
  Process foreign(sender_args(dir / "other", "other.bin", {"--block-size", "500"}, 1));

  // The download starts once sapget has seen the other file announced (a loaded machine may
  // otherwise finish it before the other head-end's first round).
  TempDir out;
  Process p(sapget_args("wanted.bin", {"-o", out / "file.bin", "-t", "30", "-T", "60"}));
  // Waiting for the foreign file's summary makes sure sapget has had to pass over an announcement
  // for another session.
  ASSERT_TRUE(wait_err(p, "Session: 'other.bin'")) << p.err();
  Process head(sender_args(dir / "wanted", "wanted.bin", {"--block-size", "1000", "--shuffle", "99"}));
  // The download's own time limit only ends a stuck run: a loaded machine may drop and repeat
  // many rounds of the carousel.
  EXPECT_EQ(p.wait(75s), 0) << p.err();
  // Compared through EXPECT_TRUE, so a mismatch reports a plain failure instead of printing both
  // 200 kB strings.
  EXPECT_TRUE(read_file(out / "file.bin") == wanted);
  // Only the finished file is left, with no partial or temporary file beside it.
  EXPECT_EQ(listing(out.path()), std::vector<std::string>{"file.bin"});
  const std::string err = p.err();
  EXPECT_NE(err.find("Completed save to output file " + out / "file.bin" + ", exiting with result 0."),
            std::string::npos);
}

TEST_F(SapgetRun, WritesToStandardOutputFromPayloadTypeAnnouncements) {
  // Block size divides the file: the last block is a full one.
  const std::string content = random_bytes(64 * 1024, 3);
  write_file(dir / "f", content);
  Process head(sender_args(dir / "f", "stdout.bin", {"--block-size", "1024", "--payload-type"}));
  // Empty standard input and a 30 s limit for the whole run; the -t 5 wait for an announcement
  // ends it sooner if nothing comes.
  auto r = run(sapget_args("stdout.bin", {"-t", "5"}), "", 30s);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == content) << r.out.size();
  EXPECT_NE(r.err.find("Save to      : <stdout>"), std::string::npos);
}

TEST_F(SapgetRun, RepeatedAnnouncementRestartsOnlyWithoutBlocks) {
  // 1037 bytes are not a multiple of 100, so the last block is short.
  const std::string content = random_bytes(10 * 100 + 37, 4);
  auto a = file("again.bin", content, 100);
  TempDir out;
  Process p(sapget_args("again.bin", {"-o", out / "again.bin", "-t", "5"}));
  ASSERT_TRUE(wait_err(p, "Valid announcement", 1, [&] { announce(a); })) << p.err();
  // No block yet: the same announcement sets the receive up again.
  ASSERT_TRUE(wait_err(p, "Valid announcement", 2, [&] { announce(a); })) << p.err();
  EXPECT_GE(count_of(p.err(), "haven't recievd any data, rejoining"), 1);
  EXPECT_GE(count_of(p.err(), "(Receive was already in progress, discarding it...)"), 1);

  ASSERT_TRUE(wait_err(p, "First data block received for file_id 0.", 1, [&] { send_block(a, content, 1); }));
  // With a block in, the announcement is ignored and the block kept: block 1 is never sent again.
  int valid = count_of(p.err(), "Valid announcement");
  announce(a);
  ASSERT_TRUE(wait_err(p, "Duplicate announcement received, discarding rx->blocks=1 ...")) << p.err();
  // A 3-byte datagram on the data channel must neither end nor disturb the receive.
  net.send(a.address, a.port, {1, 2, 3});  // too short to be a block: ignored
  // The rest are sent from the last block down to block 2, so sapget must place blocks out of
  // order; block 1 is already held.
  for (uint32_t n = a.block_count; n >= 2; --n) send_block(a, content, n);
  EXPECT_EQ(p.wait(15s), 0) << p.err();
  EXPECT_EQ(count_of(p.err(), "Valid announcement"), valid);
  EXPECT_TRUE(read_file(out / "again.bin") == content);
}

TEST_F(SapgetRun, FileIdFlagChangeDropsBlocksUntilTheNextAnnouncement) {
  // v1 is exactly three 256-byte blocks; v2 is 6 bytes shorter, so its third block is short.
  const std::string v1 = random_bytes(3 * 256, 5), v2 = random_bytes(3 * 256 - 6, 6);
  auto a1 = file("flag.bin", v1, 256, 1), a2 = file("flag.bin", v2, 256, 2);
  TempDir out;
  Process p(sapget_args("flag.bin", {"-o", out / "flag.bin", "-t", "5"}));
  ASSERT_TRUE(wait_err(p, "Valid announcement", 1, [&] { announce(a1); })) << p.err();
  ASSERT_TRUE(wait_err(p, "First data block received for file_id 0.", 1, [&] { send_block(a1, v1, 1, 0); }));
  // Block 2 arrives with flag 1 while the receive holds flag 0 blocks, which sapget takes as a new
  // file.
  send_block(a1, v1, 2, 1);
  ASSERT_TRUE(wait_err(p, "Data block id flag changed, indicating new file!")) << p.err();
  // The data channel is closed now: version 1 blocks no longer count.
  send_block(a1, v1, 3, 0);

  // Copies of version 1's announcement still queued may be taken up again meanwhile: wait for
  // version 2's own acceptance (its summary, then "Valid announcement").
  auto version2_valid = [&] {
    std::string err = p.err();
    // Searching for "Valid announcement" only after the version 2 summary keeps an earlier
    // acceptance of version 1 from counting.
    size_t at = err.find("  Version: 2\n");
    return at != std::string::npos && err.find("Valid announcement", at) != std::string::npos;
  };
  // Announces version 2 every 20 ms until it is accepted, sapget exits or 10 s pass.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !version2_valid() && p.running() && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(20ms))
    announce(a2);
  ASSERT_TRUE(version2_valid()) << p.err();
  // The first version 2 block is block 2 with flag 1, reported as file_id 1; blocks 1 and 3 then
  // complete the file out of order.
  ASSERT_TRUE(wait_err(p, "First data block received for file_id 1.", 1, [&] { send_block(a2, v2, 2, 1); }));
  send_block(a2, v2, 1, 1);
  send_block(a2, v2, 3, 1);
  EXPECT_EQ(p.wait(15s), 0) << p.err();
  EXPECT_TRUE(read_file(out / "flag.bin") == v2);
}

TEST_F(SapgetRun, OptionLimitsPrintTheUsage) {
  const std::string n64(64, 'n'), n65(65, 'n');
  // The cases bracket each limit: names of 2 and 65 characters, ports 1024 and 32768, -t and -T of
  // 0 and 1201, -m of 0 and 1025, a non-numeric port, an unknown option, two names and no name;
  // the next test runs the values just inside.
  const std::vector<std::vector<std::string>> invalid = {
      {"-p", "1025", "ab"},          {"-p", "1025", n65},          {"-o", "ab", "file"},
      {"-o", n65, "file"},           {"-p", "1024", "file"},       {"-p", "32768", "file"},
      {"-p", "12x", "file"},         {"-t", "0", "file"},          {"-t", "1201", "file"},
      {"-T", "0", "file"},           {"-T", "1201", "file"},       {"-m", "0", "file"},
      {"-m", "1025", "file"},        {"-x", "file"},               {"one", "two"},
      {},
  };
  for (const auto &args : invalid) {
    std::vector<std::string> argv = {bin("sapget")};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run(argv);
    std::string shown;
    for (auto &a : args) shown += a + " ";
    EXPECT_EQ(r.status, 1) << shown;
    EXPECT_NE(r.err.find("\nUsage:\n\tsapget [-o outfile]"), std::string::npos) << shown;
    EXPECT_NE(r.err.find("Missing or invalid parameter(s), exiting.\n\n"), std::string::npos) << shown;
    // The absence of "starting" shows the program stops at option checking, before any network
    // setup.
    EXPECT_EQ(r.err.find("starting"), std::string::npos) << shown;
  }
}

TEST_F(SapgetRun, ValuesAtTheLimitsRunAndTimeOutWithoutAnnouncement) {
  // Two runs at the limits side by side, each timing out after a second with nothing sent.
  // Neither touches a file already at its output path.
  write_file(dir / "old", "keep me");
  // Exactly 64 characters in all: the directory, a slash and enough 'o's to make up the rest.
  const std::string long_out = dir.path() + "/" + std::string(64 - dir.path().size() - 1, 'o');
  // Both runs go at once, so their one-second announcement timeouts overlap instead of adding up.
  auto low = std::async(std::launch::async, [&] {
    return run({bin("sapget"), "-o", dir / "old", "-t", "1", "-T", "1200", "-c", sap_group, "-p", "1025", "abc"});
  });
  auto high = std::async(std::launch::async, [&] {
    return run({bin("sapget"), "-o", long_out, "-t", "1", "-c", sap_group, "-p", "32767", std::string(64, 'f')});
  });
  for (auto *f : {&low, &high}) {
    auto r = f->get();
    // sapget reports result -1; the exit status keeps only its low 8 bits, giving 255.
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find("sapget: get_file timed out.\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("exiting with result -1."), std::string::npos) << r.err;
  }
  EXPECT_EQ(read_file(dir / "old"), "keep me");
  // The 64-character output path was never created, and the existing file was left as it was.
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"old"});
}

TEST_F(SapgetRun, DownloadAlarmEndsWithStatus2) {
  write_file(dir / "f", random_bytes(5000, 7));
  Process head(sender_args(dir / "f", "slow.bin", {"--no-data"}));
  TempDir out;
  // The head-end runs with --no-data, and the 1 s download limit (-T) must end the run well before
  // the 10 s announcement wait (-t) would.
  auto r = run(sapget_args("slow.bin", {"-o", out / "slow.bin", "-t", "10", "-T", "1"}), "", 20s);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("Valid announcement"), std::string::npos);
  EXPECT_NE(r.err.find("Timeout on download.  Giving up.\n"), std::string::npos);
  // A download that timed out leaves no file behind.
  EXPECT_TRUE(listing(out.path()).empty());
}

TEST_F(SapgetRun, SignalsEndWithStatus3AndLeaveNothing) {
  const std::string content = random_bytes(4 * 512, 8);
  auto a = file("part.bin", content, 512);
  for (int sig : {SIGINT, SIGTERM}) {
    TempDir out;
    // Only the SIGTERM round starts with an existing file, showing that an interrupted receive
    // leaves an earlier copy untouched.
    if (sig == SIGTERM) vela::test::write_file(out / "part.bin", "previous copy");  // kept as it is
    Process p(sapget_args("part.bin", {"-o", out / "part.bin", "-t", "30"}));
    ASSERT_TRUE(wait_err(p, "Valid announcement", 1, [&] { announce(a); })) << p.err();
    // Block 2 of 4 is sent, so the receive is under way but incomplete when the signal arrives.
    ASSERT_TRUE(wait_err(p, "First data block", 1, [&] { send_block(a, content, 2); }));
    EXPECT_EQ(p.stop(sig), 3) << p.err();
    EXPECT_NE(p.err().find("Non-alarm signal. Quitting.\n"), std::string::npos);
    // Nothing was written yet: the message does not claim to delete the output file it keeps.
    EXPECT_NE(p.err().find("Nothing written to " + out / "part.bin" + ", exiting with result 3."),
              std::string::npos);
    EXPECT_EQ(p.err().find("Deleting partial output file"), std::string::npos);
    if (sig == SIGTERM) {
      EXPECT_EQ(listing(out.path()), std::vector<std::string>{"part.bin"});
      EXPECT_EQ(vela::test::read_file(out / "part.bin"), "previous copy");
    } else {
      // Without an earlier copy, an interrupted receive leaves the folder empty.
      EXPECT_TRUE(listing(out.path()).empty());
    }
  }
}

TEST_F(SapgetRun, RefusesUnsoundAnnouncementsAndBlocks) {
  const std::string content = random_bytes(3 * 1000, 9);
  struct Case {
    const char *what;
    unsigned long block_size, block_count;
    std::vector<uint8_t> datagram;  // sent once the receive is set up; empty: none
    int status;
    const char *message;
  } cases[] = {
      {"file above the size limit", 1024, 1025, {}, 27, "exceeds the limit of 1048576 bytes"},
      {"block larger than a datagram", 16377, 1, {}, 22, "larger than a data packet carries"},
      {"short block", 1000, 3, sapsim::data_block(1, std::string(999, 'x')), 255,
       "rx->block_size (1000) != actual block size (999)!"},
      {"long block", 1000, 3, sapsim::data_block(1, std::string(1001, 'x')), 255,
       "rx->block_size (1000) != actual block size (1001)!"},
      {"last block above the block size", 1000, 3, sapsim::data_block(3, std::string(1001, 'x')), 255,
       "rx->block_size (1000) != actual block size (1001)!"},
      {"block number beyond the count", 1000, 3, sapsim::data_block(4, std::string(1000, 'x')), 255,
       "Block number (3) is >= block_count (3)!"},
      {"block number 0", 1000, 3, sapsim::data_block(0, std::string(1000, 'x')), 255, "is >= block_count (3)!"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto a = file("bad.bin", content, c.block_size);
    a.block_count = c.block_count;
    TempDir out;
    write_file(out / "bad.bin", "older");
    Process p(sapget_args("bad.bin", {"-o", out / "bad.bin", "-t", "5", "-m", "1"}));
    // A first good block, so that a faulty one ends a download already under way.
    auto first_good = [&] {
      announce(a);
      if (!c.datagram.empty()) send_block(a, content, 2);
    };
    // Cases without a datagram fail on the announcement itself, so their message is awaited
    // directly.
    ASSERT_TRUE(wait_err(p, c.datagram.empty() ? c.message : "First data block", 1, first_good)) << p.err();
    if (!c.datagram.empty()) {
      ASSERT_TRUE(wait_err(p, c.message, 1, [&] { net.send(a.address, a.port, c.datagram); })) << p.err();
    }
    EXPECT_EQ(p.wait(5s), c.status) << p.err();
    // Whichever way the run failed, the earlier file keeps its content and nothing else is left in
    // the folder.
    EXPECT_EQ(read_file(out / "bad.bin"), "older");
    EXPECT_EQ(listing(out.path()), std::vector<std::string>{"bad.bin"});
  }
}

}  // namespace
