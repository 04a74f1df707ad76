// A box booting against the boot server simulator, inside a private network namespace: first
// and unchanged boots, changed objects, updates in the middle of a search, loss, the unicast
// fallback through a real HTTP server on loopback, and the failures a box must report.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bootserver.hpp"
#include "vela_test.hpp"

namespace {

using vela::test::bin;
using vela::test::exists;
using vela::test::read_file;
using vela::test::TempDir;
using vela::test::write_file;
using namespace std::chrono_literals;

// Boxes provisioned once for all tests: offsets 1 and 12 (their Sessions attributes share a
// prefix) and 3.
struct Provisioned {
  TempDir dir;
  std::vector<bootserver::Box> boxes;
  std::string key(std::size_t i) const { return dir / (boxes[i].serial + ".key"); }
};
Provisioned *g_boxes = nullptr;

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

class Boot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_boxes = new Provisioned;
    const std::pair<const char *, int> boxes[] = {
        {"VO01-0000012345", 1}, {"VO01-0000054321", 12}, {"VO01-0000000777", 3}};
    for (const auto &[serial, offset] : boxes) {
      bootserver::Box box;
      std::string error;
      ASSERT_TRUE(bootserver::provision(serial, offset, g_boxes->dir / (std::string(serial) + ".key"),
                                        box, error))
          << error;
      g_boxes->boxes.push_back(box);
    }
  }
  static void TearDownTestSuite() {
    delete g_boxes;
    g_boxes = nullptr;
  }

  void SetUp() override {
    old_ = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(box_.path().c_str()), 0);
    write_file(files_ / "app.bin", std::string(30000, 'x') + "application");
    write_file(files_ / "lib.so", "library bytes");
    opt_.sap_interval = 100ms;
    opt_.rate = 20000;
    opt_.software = {{"bin/app.bin", files_ / "app.bin"}, {"lib.so", files_ / "lib.so"}};
    opt_.www = www_.path();
  }
  void TearDown() override {
    if (server_) server_->stop();
    if (chdir(old_) != 0) ADD_FAILURE();
    free(old_);
  }

  bootserver::Server &serve() {
    server_ = std::make_unique<bootserver::Server>(opt_, g_boxes->boxes);
    std::string error;
    EXPECT_TRUE(server_->build(error)) << error;
    server_->start();
    return *server_;
  }

  std::vector<std::string> args(std::size_t box, std::vector<std::string> more = {}) const {
    std::vector<std::string> a = {bin("vbc"), "-mc", "239.255.0.1:4000", "-s",
                                  g_boxes->boxes[box].serial, "-k", g_boxes->key(box), "-st", "3",
                                  "-t", "+libvbc.debug:3"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  vela::test::Result boot(std::size_t box = 0, std::vector<std::string> more = {}) {
    auto r = vela::test::run(args(box, more), "", 60s);
    last_err_ = r.err;
    return r;
  }
  // The exit status of a run ending with `code`.
  static int status(int code) { return code & 0xff; }
  bool traced(const std::string &text) const { return last_err_.find(text) != std::string::npos; }

  // A real HTTP server for the unicast entries, ended by its pid: Python's on a development host,
  // busybox's httpd on the MIPS VM, which has no Python.
  std::unique_ptr<vela::test::Process> http(int &port) {
    port = free_port();
    std::vector<std::string> cmd;
    if (access("/usr/bin/python3", X_OK) == 0)
      cmd = {"/usr/bin/python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1",
             "--directory", www_.path()};
    else
      cmd = {"/bin/busybox", "httpd", "-f", "-p", "127.0.0.1:" + std::to_string(port), "-h", www_.path()};
    auto p = std::make_unique<vela::test::Process>(cmd);
    for (int i = 0; i < 200 && !accepts(port); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(accepts(port));
    return p;
  }

  TempDir box_, files_, www_;
  bootserver::Options opt_;
  std::unique_ptr<bootserver::Server> server_;
  std::string last_err_;
  char *old_ = nullptr;
};

TEST_F(Boot, FirstBootThenUnchangedBootDownloadsNothing) {
  opt_.extra_serials = 100000;  // many Serials blocks before this box's serial
  opt_.extra_entries = 40;      // entries of other boxes crossing Sessions blocks
  auto &server = serve();
  auto r = boot();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file("config.xml"), server.config_xml());
  EXPECT_TRUE(exists("bin!app.bin.sdp"));
  EXPECT_TRUE(exists("lib.so.sdp"));
  EXPECT_FALSE(exists("config.enc"));
  const std::string pdata = read_file("pdata.vbc");
  EXPECT_NE(pdata.find("OFFSET=1\nSESSIONS=1\nCONFIG=1\nCFGNAME=cfg-velaone\n"), std::string::npos)
      << pdata;

  // Nothing changed: three searches, no carousel read, the same run state rewritten.
  const auto config_mtime = [] {
    struct stat st {};
    stat("config.xml", &st);
    return st.st_mtim.tv_nsec + st.st_mtim.tv_sec * 1000000000LL;
  };
  const auto before = config_mtime();
  r = boot();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(traced("[VBC::SERIALS] Object has not changed since last session"));
  EXPECT_TRUE(traced("[VBC::SESSIONS] Object has not changed since last session"));
  EXPECT_TRUE(traced("[VBC::CONFIG] Configuration object has not changed"));
  EXPECT_FALSE(traced("Searching SERIALS carousel"));
  EXPECT_FALSE(traced("Searching SESSIONS carousel"));
  EXPECT_FALSE(traced("Downloading configuration file"));
  EXPECT_EQ(read_file("pdata.vbc"), pdata);
  EXPECT_EQ(config_mtime(), before);

  // The software now comes from its carousel through the SDP file that the boot wrote.
  auto g = vela::test::run({bin("vbc_getfile"), "bin!app.bin.sdp"}, "", 60s);
  ASSERT_EQ(g.status, 0) << g.err;
  EXPECT_EQ(read_file("bin!app.bin"), read_file(files_ / "app.bin"));
}

TEST_F(Boot, ObjectVersionsOverTheWhole32BitRange) {
  // Versions at and above 2^31 are versions like any other: a full boot, then an unchanged boot
  // that downloads nothing, then a change that wraps the highest version round to 0.
  for (const std::uint32_t v : {0x7fffffffu, 0x80000000u, 0xffffffffu}) {
    SCOPED_TRACE(v);
    if (server_) server_->stop();
    opt_.first_version = v;
    auto &server = serve();
    unlink("pdata.vbc");
    ASSERT_EQ(boot().status, 0) << last_err_;
    const std::string n = std::to_string(v);
    EXPECT_EQ(read_file("pdata.vbc").rfind("SERIALS=" + n + "\nOFFSET=1\nSESSIONS=" + n + "\nCONFIG=" + n + "\n", 0),
              0u);
    EXPECT_EQ(read_file("config.xml"), server.config_xml());
    ASSERT_EQ(boot().status, 0) << last_err_;
    EXPECT_TRUE(traced("[VBC::CONFIG] Configuration object has not changed"));
    EXPECT_FALSE(traced("Searching SERIALS carousel"));
    EXPECT_FALSE(traced("Searching SESSIONS carousel"));
    EXPECT_FALSE(traced("Downloading configuration file"));
    server.bump("config");
    ASSERT_EQ(boot().status, 0) << last_err_;
    EXPECT_TRUE(traced("Downloading configuration file"));
    EXPECT_NE(read_file("pdata.vbc").find("CONFIG=" + std::to_string(server.version("config")) + "\n"),
              std::string::npos);
  }
}

// A head-end started again with the same database (its secret) and the same start versions
// sends the same objects: the box's second boot is an unchanged one, its software files still
// come with the descriptions of its first boot, and a later change of the configuration is
// opened with the key the box kept from its first boot.
TEST_F(Boot, ARestartedServerSendsTheSameObjects) {
  opt_.secret = "VO01-0000012345 1 ...";
  opt_.versions = {{"config", 7}, {"sessions:1", 3}, {"lib.so", 5}};
  serve();
  ASSERT_EQ(boot().status, 0) << last_err_;
  const std::string pdata = read_file("pdata.vbc");
  EXPECT_EQ(pdata.rfind("SERIALS=1\nOFFSET=1\nSESSIONS=3\nCONFIG=7\n", 0), 0u) << pdata;

  server_->stop();
  auto &again = serve();
  EXPECT_EQ(again.version("config"), 7u);
  EXPECT_EQ(again.version("lib.so"), 5u);
  EXPECT_EQ(again.version("serials"), 1u);
  ASSERT_EQ(boot().status, 0) << last_err_;
  EXPECT_TRUE(traced("[VBC::SERIALS] Object has not changed since last session"));
  EXPECT_TRUE(traced("[VBC::SESSIONS] Object has not changed since last session"));
  EXPECT_TRUE(traced("[VBC::CONFIG] Configuration object has not changed"));
  EXPECT_EQ(read_file("pdata.vbc"), pdata);
  auto g = vela::test::run({bin("vbc_getfile"), "lib.so.sdp"}, "", 60s);
  ASSERT_EQ(g.status, 0) << g.err;
  EXPECT_EQ(read_file("lib.so"), "library bytes");

  again.bump("config");
  ASSERT_EQ(boot().status, 0) << last_err_;
  EXPECT_FALSE(traced("Searching SESSIONS carousel"));
  EXPECT_TRUE(traced("Downloading configuration file"));
  EXPECT_EQ(read_file("config.xml"), again.config_xml());

  // A start version for an object the server does not have is refused.
  opt_.versions = {{"sessions:9", 2}};
  bootserver::Server wrong(opt_, g_boxes->boxes);
  std::string error;
  EXPECT_FALSE(wrong.build(error));
  EXPECT_NE(error.find("sessions:9"), std::string::npos) << error;
}

TEST_F(Boot, ChangedObjectsAreFetchedAgain) {
  auto &server = serve();
  ASSERT_EQ(boot().status, 0) << last_err_;
  struct Step {
    const char *object;
    bool serials, sessions, config;  // carousels read by the next boot
  };
  const Step steps[] = {{"config", false, false, true},
                        {"sessions:1", false, true, true},
                        {"serials", true, true, true}};
  for (const Step &s : steps) {
    server.bump(s.object);
    ASSERT_EQ(boot().status, 0) << s.object << "\n" << last_err_;
    EXPECT_EQ(traced("Searching SERIALS carousel"), s.serials) << s.object;
    EXPECT_EQ(traced("Searching SESSIONS carousel"), s.sessions) << s.object;
    EXPECT_EQ(traced("Downloading configuration file"), s.config) << s.object;
    EXPECT_EQ(read_file("config.xml"), server.config_xml());
    EXPECT_NE(read_file("pdata.vbc").find("CONFIG=" + std::to_string(server.version("config"))),
              std::string::npos);
  }
}

TEST_F(Boot, UpdateInTheMiddleOfEachSearchRestartsTheStage) {
  // Slow carousels so that the update lands while the box reads.
  opt_.rate = 400;
  opt_.extra_serials = 20000;
  opt_.extra_entries = 300;
  opt_.config_blocksize = 60;
  // A configuration of a few hundred milliseconds' blocks, so that the update also lands while
  // a box on one slow CPU (the MIPS VM) reads it.
  for (int i = 0; i < 120; ++i) opt_.parameters.push_back({"P" + std::to_string(i), "value"});
  auto &server = serve();
  struct Case {
    const char *object, *searching, *restart;
  };
  const Case cases[] = {
      {"serials", "Searching SERIALS carousel", "restarting SERIALS"},
      {"sessions:1", "Searching SESSIONS carousel", "restarting SESSIONS"},
      {"config", "Downloading configuration file", "restarting CONFIG"}};
  for (const Case &c : cases) {
    // The update must land while the box reads; a box that happened to finish first is booted
    // again.
    bool restarted = false;
    for (int attempt = 0; attempt < 5 && !restarted; ++attempt) {
      unlink("pdata.vbc");
      vela::test::Process vbc(args(0));
      bool bumped = false;
      for (int i = 0; i < 3000 && !bumped && vbc.running(); ++i) {
        if (vbc.err().find(c.searching) != std::string::npos) {
          server.bump(c.object);
          bumped = true;
        }
        std::this_thread::sleep_for(2ms);
      }
      EXPECT_EQ(vbc.wait(60s), 0) << vbc.err();
      if (!bumped) continue;  // the box was through before the update could land
      restarted = vbc.err().find(c.restart) != std::string::npos;
      EXPECT_EQ(read_file("config.xml"), server.config_xml());
    }
    EXPECT_TRUE(restarted) << c.object;
  }
}

TEST_F(Boot, LossInsideTheSessionsListAndSmallSplittingBlocks) {
  // Small blocks cut the entries at changing positions; a lost block drops the list read so far
  // and the box reads it again from the next start block.
  opt_.extra_entries = 6;
  opt_.sessions_blocksize = 97;
  opt_.sessions_faults.loss = 0.02;
  opt_.sessions_faults.seed = 7;
  serve();
  ASSERT_EQ(boot().status, 0) << last_err_;
  EXPECT_TRUE(traced("Encrypted AES key retrieved"));
}

TEST_F(Boot, SessionsOfALongerOffsetAreNotTaken) {
  // Boxes at offsets 1 and 12; the server announces X-offset:12 before X-offset:1 in every
  // round, so a prefix match would hand the first box the wrong Sessions object.
  serve();
  for (std::size_t box : {0u, 1u}) {
    unlink("pdata.vbc");
    ASSERT_EQ(boot(box).status, 0) << last_err_;
    EXPECT_FALSE(traced("Failed to find a matching sessionentry"));
  }
}

TEST_F(Boot, BoxMissingFromTheCarousels) {
  int port = 0;
  auto web = http(port);
  const std::string uc = "127.0.0.1:" + std::to_string(port);
  struct Case {
    bool in_serials, in_sessions, unicast;
    int code;
    const char *trace;
  };
  const Case cases[] = {{false, true, false, -6, "Failed to find a matching serial"},
                        {true, false, false, -6, "Failed to find a matching sessionentry"},
                        {false, true, true, 0, "Unicast fallback triggered"},
                        {true, false, true, 0, "Unicast fallback enabled"}};
  for (const Case &c : cases) {
    opt_.not_in_serials.clear();
    opt_.not_in_sessions.clear();
    if (!c.in_serials) opt_.not_in_serials.insert(g_boxes->boxes[2].serialno);
    if (!c.in_sessions) opt_.not_in_sessions.insert(g_boxes->boxes[2].serialno);
    if (server_) server_->stop();
    auto &server = serve();
    unlink("pdata.vbc");
    unlink("config.xml");
    auto r = boot(2, c.unicast ? std::vector<std::string>{"-uc", uc} : std::vector<std::string>{});
    EXPECT_EQ(r.status, status(c.code)) << r.err;
    EXPECT_TRUE(traced(c.trace)) << r.err;
    if (c.code == 0) {
      EXPECT_EQ(read_file("config.xml"), server.config_xml());
      EXPECT_FALSE(exists("pdata.vbc"));  // a unicast boot keeps no run state
      EXPECT_FALSE(exists("entry.tmp"));
    }
  }
}

TEST_F(Boot, UnicastFailuresAndBadKeys) {
  int port = 0;
  auto web = http(port);
  auto &server = serve();
  const std::string uc = "127.0.0.1:" + std::to_string(port);
  const std::string entry = www_ / "BoxAdmin/" + g_boxes->boxes[0].serial + ".uni";
  const std::string saved = read_file(entry);

  // No entry on the server (404): the request fails.
  unlink(entry.c_str());
  auto r = boot(0, {"-f", "-uc", uc});
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_TRUE(traced("[VBC::UNICAST] Unicast request failed"));
  EXPECT_TRUE(traced("HTTP status 404")) << last_err_;
  EXPECT_FALSE(exists("entry.tmp"));

  // A redirect is not followed (the server sends one for a folder named without its final slash); an
  // answer past 228 bytes is refused by its size, however long it is.
  mkdir(entry.c_str(), 0755);
  r = boot(0, {"-f", "-uc", uc});
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_TRUE(traced("HTTP status 30")) << last_err_;  // 301, or 302 from busybox httpd
  EXPECT_FALSE(exists("entry.tmp"));
  rmdir(entry.c_str());
  for (const std::size_t size : {229, 1 << 20}) {
    write_file(entry, std::string(size, 'e'));
    r = boot(0, {"-f", "-uc", uc});
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_TRUE(traced("[VBC::UNICAST] Sessionentry is too big (229 > 228)")) << last_err_;
    EXPECT_FALSE(exists("entry.tmp"));
  }

  // Another box's entry under this box's name.
  write_file(entry, read_file(www_ / "BoxAdmin/" + g_boxes->boxes[1].serial + ".uni"));
  r = boot(0, {"-f", "-uc", uc});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(traced("does not belong to this box"));

  // The right entry: a unicast boot without run state.
  write_file(entry, saved);
  r = boot(0, {"-f", "-uc", uc});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file("config.xml"), server.config_xml());
  EXPECT_FALSE(exists("pdata.vbc"));

  // A key file that does not belong to the box: decryption fails.
  std::string key = read_file(g_boxes->key(0));
  key[10] = key[10] == 'A' ? 'B' : 'A';
  write_file(box_ / "bad.key", key);
  auto a = args(0, {"-f", "-uc", uc});
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] == "-k") a[i + 1] = box_ / "bad.key";
  r = vela::test::run(a, "", 60s);
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_NE(r.err.find("[VBC::DECRYPT] Unscrambling private RSA key... "), std::string::npos);
  EXPECT_EQ(r.err.find("[VBC::DECRYPT] AES:"), std::string::npos);
}

TEST_F(Boot, ConfigurationContents) {
  // An empty file list ends the run after the configuration.
  opt_.software.clear();
  serve();
  ASSERT_EQ(boot().status, 0) << last_err_;
  EXPECT_TRUE(traced("[VBC::SOFTWARE] All software SDPs retrieved and written to disk"));

  // A software file that is never announced.
  opt_.software = {{"lib.so", files_ / "lib.so"}};
  opt_.unannounced = {"lib.so"};
  server_->stop();
  serve();
  unlink("pdata.vbc");
  EXPECT_EQ(boot().status, status(-4)) << last_err_;
  EXPECT_TRUE(traced("[Software] Unable to find a matching SDP description"));

  // A software name that would leave the working directory.
  opt_.software = {{"../escape", files_ / "lib.so"}};
  opt_.unannounced.clear();
  server_->stop();
  serve();
  unlink("pdata.vbc");
  EXPECT_EQ(boot().status, status(-3)) << last_err_;
  EXPECT_FALSE(exists(box_.path() + "/../escape.sdp"));
}

}  // namespace
