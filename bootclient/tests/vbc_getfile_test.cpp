// The vbc_getfile program: usage, refused SDP files, and several downloads in one call.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "carousel_support.hpp"
#include "sdp.h"
#include "vela_test.hpp"

namespace {

using vela::test::bin;
using vela::test::Process;
using vela::test::read_file;
using vela::test::run;
using vela::test::TempDir;
using vela::test::write_file;
using carousel_test::Sdp;

TEST(VbcGetfile, UsageWithoutFiles) {
  for (auto argv : {std::vector<std::string>{bin("vbc_getfile")},
                    std::vector<std::string>{bin("vbc_getfile"), "+libvbc.debug:3"}}) {
    auto r = run(argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("VBC multicast file retrieval utility v0.2.0a\nUsage: vbc_getfile [file] | [files...]\n"),
              std::string::npos)
        << r.err;
  }
}

TEST(VbcGetfile, RefusedSdpFiles) {
  TempDir dir;
  write_file(dir / "big.sdp", std::string(1025, '\n'));
  write_file(dir / "junk.sdp", "t=0");
  struct Case {
    std::string file;
    const char *message;
  } cases[] = {
      {dir / "big.sdp", "SDP file '"},
      {dir / "missing.sdp", "lstat() failed\n"},
      {dir / "junk.sdp", "[vbc_getfile] Converting buffer to SDP... Failed! (not a valid SDP)\n"},
  };
  for (const auto &c : cases) {
    auto r = run({bin("vbc_getfile"), c.file});
    EXPECT_EQ(r.status, 1) << c.file;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_NE(run({bin("vbc_getfile"), dir / "big.sdp"}).err.find("is too big\n"), std::string::npos);
}

// Two carousels on their own groups, fetched in one call; the first SDP file is exactly 1024
// bytes long. A third file whose download fails stops the program with status 1.
TEST(VbcGetfile, SeveralFilesInOneCall) {
  TempDir dir;
  const std::string a = carousel_test::random_bytes(50000, 1), b = carousel_test::random_bytes(3000, 2);
  write_file(dir / "a.bin", a);
  write_file(dir / "b.bin", b);
  Process ha({bin("headend"), "--file", dir / "a.bin", "--group", "239.192.0.11:4011", "--no-sap", "--rate", "20000",
              "--sdp-out", dir / "a.gen"});
  Process hb({bin("headend"), "--file", dir / "b.bin", "--group", "239.192.0.12:4012", "--no-sap", "--rate", "20000",
              "--shuffle", "--sdp-out", dir / "b.sdp"});
  ASSERT_TRUE(ha.wait_for_file(dir / "a.gen"));
  ASSERT_TRUE(hb.wait_for_file(dir / "b.sdp"));
  std::string text = read_file(dir / "a.gen");
  text += "a=X-pad:" + std::string(1024 - text.size() - 9, 'p') + "\n";
  ASSERT_EQ(text.size(), 1024u);
  write_file(dir / "a.sdp", text);

  auto r = run({bin("vbc_getfile"), dir / "a.sdp", dir / "b.sdp"}, "", std::chrono::seconds(60));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(dir / "a") == a);
  EXPECT_TRUE(read_file(dir / "b") == b);
  EXPECT_NE(r.err.find("[vbc_getfile] Downloading file... Done\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[vbc_getfile] All done!\n"), std::string::npos);

  std::string wrong = read_file(dir / "b.sdp");
  wrong.replace(wrong.find("X-MD5:") + 6, 1, wrong[wrong.find("X-MD5:") + 6] == '0' ? "1" : "0");
  write_file(dir / "c.sdp", wrong);
  r = run({bin("vbc_getfile"), dir / "b.sdp", dir / "c.sdp"}, "", std::chrono::seconds(60));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("vbc_getfile:main: Failed to download file"), std::string::npos) << r.err;
  EXPECT_FALSE(vela::test::exists(dir / "c"));
}

// The boot client writes the description it was announced; vbc_getfile downloads from exactly
// the port and with exactly the attributes announced, even when lines repeat (the last one
// counts) and the port carries a count.
TEST(VbcGetfile, DownloadsFromTheFileWrittenForAnAnnouncement) {
  TempDir dir;
  const std::string content = carousel_test::random_bytes(9000, 4);
  write_file(dir / "src.bin", content);
  Process h({bin("headend"), "--file", dir / "src.bin", "--group", "239.192.0.14:4014", "--no-sap",
             "--rate", "20000", "--sdp-out", dir / "src.gen"});
  ASSERT_TRUE(h.wait_for_file(dir / "src.gen"));
  std::string text = read_file(dir / "src.gen");
  // Decoys written first, the carousel's own lines after them.
  const std::size_t m = text.find("m=application 4014 ");
  ASSERT_NE(m, std::string::npos);
  text.replace(m, std::strlen("m=application 4014 "), "m=application 4099 udp X-velaboot-software\n"
                                                     "a=X-MD5:00000000000000000000000000000000\n"
                                                     "a=X-size:77\n"
                                                     "m=application 4014/2 ");
  Sdp announced(text);
  ASSERT_NE(announced.p, nullptr) << text;
  ASSERT_EQ(sdp2file((dir / "app.sdp").c_str(), announced.p), 0);
  auto r = run({bin("vbc_getfile"), dir / "app.sdp"}, "", std::chrono::seconds(30));
  ASSERT_EQ(r.status, 0) << r.err << read_file(dir / "app.sdp");
  EXPECT_TRUE(read_file(dir / "app") == content);
}

// A download that fails, whatever the reason, leaves the file of an earlier download as it was
// and no partial file beside it: the start scripts take a file that exists for a whole one.
TEST(VbcGetfile, AFailedDownloadKeepsThePreviousFile) {
  TempDir dir;
  const std::string good = carousel_test::random_bytes(20000, 3);
  write_file(dir / "src.bin", good);
  Process h({bin("headend"), "--file", dir / "src.bin", "--group", "239.192.0.13:4013", "--no-sap",
             "--rate", "20000", "--sdp-out", dir / "app.gen"});
  ASSERT_TRUE(h.wait_for_file(dir / "app.gen"));
  const std::string sdp = read_file(dir / "app.gen");
  write_file(dir / "app.sdp", sdp);
  auto r = run({bin("vbc_getfile"), dir / "app.sdp"}, "", std::chrono::seconds(60));
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(read_file(dir / "app") == good);

  std::string wrong_md5 = sdp;
  const std::size_t md5 = wrong_md5.find("X-MD5:") + 6;
  wrong_md5[md5] = wrong_md5[md5] == '0' ? '1' : '0';
  std::string silent = sdp;  // a group on which nothing is sent
  silent.replace(silent.find("239.192.0.13"), 12, "239.192.0.99");
  for (const std::string &text : {wrong_md5, silent}) {
    write_file(dir / "app.sdp", text);
    r = run({bin("vbc_getfile"), dir / "app.sdp"}, "", std::chrono::seconds(60));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(read_file(dir / "app") == good);
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"app", "app.gen", "app.sdp", "src.bin"}));
  }
}

// A download ended by SIGTERM or SIGINT leaves no partial file, and the program still ends by
// that signal. Nothing is sent on the group, so the download is waiting when the signal comes.
TEST(VbcGetfile, ASignalLeavesNoPartialFile) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    const std::string sdp = "v=0\no=vbs 1 1 IN IP4 127.0.0.1\ns=app\nc=IN IP4 239.192.0.98/1\nt=0 0\n"
                            "m=application 4098 udp X-velaboot-software\na=X-index:1\na=X-blocksize:1036\n"
                            "a=X-size:5000\na=X-MD5:00000000000000000000000000000000\n";
    write_file(dir / "app.sdp", sdp);
    Process p({bin("vbc_getfile"), dir / "app.sdp"});
    const auto names = [&] {
      std::vector<std::string> n;
      for (const auto &e : std::filesystem::directory_iterator(dir.path())) n.push_back(e.path().filename());
      std::sort(n.begin(), n.end());
      return n;
    };
    bool partial = false;
    for (int i = 0; i < 500 && !partial; ++i) {
      partial = names().size() > 1;
      if (!partial) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(partial) << p.err();
    EXPECT_EQ(p.stop(sig), 128 + sig);
    EXPECT_EQ(names(), std::vector<std::string>{"app.sdp"});
  }
}

}  // namespace
