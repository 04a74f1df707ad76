// The head-end's faults as a simulated box starts them: the bootserver program with one fault,
// the boot client booting against it inside this private network namespace (unicast through
// lighttpd on port 80 of loopback), and what the boot client itself reports. Also what a
// bootserver that cannot serve does: it says why at once and exits with status 1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vela_test.hpp"

namespace {

using vela::test::bin;
using vela::test::exists;
using vela::test::read_file;
using vela::test::TempDir;
using vela::test::write_file;
using namespace std::chrono_literals;

const std::string kSerial = "VO01-0000012345";

// One box provisioned at offset 3, and the two software files of the simulated box.
TempDir *g_headend = nullptr;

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

// A receiver on a multicast group, joined before the server starts.
int listen_on(const char *group, int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, group, &a.sin_addr);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ip_mreq m{};
  m.imr_multiaddr = a.sin_addr;
  EXPECT_EQ(setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0);
  return fd;
}

class Headend : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_headend = new TempDir;
    auto r = vela::test::run({bin("bootserver"), "provision", "--db", *g_headend / "boxes.db", "--keys",
                              g_headend->path(), kSerial + ":3"});
    ASSERT_EQ(r.status, 0) << r.err;
    write_file(*g_headend / "portal.bin", std::string(150000, 'p'));
    write_file(*g_headend / "skin.css", "body { color: white; }\n");
  }
  static void TearDownTestSuite() {
    delete g_headend;
    g_headend = nullptr;
  }

  void SetUp() override {
    old_ = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(box_.path().c_str()), 0);
  }
  void TearDown() override {
    if (chdir(old_) != 0) ADD_FAILURE();
    free(old_);
  }

  // bootserver serve as the simulated box starts it, with `more` options.
  std::vector<std::string> server_args(std::vector<std::string> more) const {
    std::vector<std::string> a = {bin("bootserver"), "serve", "--db", *g_headend / "boxes.db",
                                  "--sap-interval", "200", "--rate", "20000", "--extra-serials", "200",
                                  "--software", "apps/portal.bin=" + *g_headend / "portal.bin",
                                  "--software", "skin.css=" + *g_headend / "skin.css",
                                  "--www", www_.path(), "--ready", ready()};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  std::unique_ptr<vela::test::Process> serve(std::vector<std::string> more) {
    auto p = std::make_unique<vela::test::Process>(server_args(std::move(more)));
    EXPECT_TRUE(p->wait_for_file(ready(), 20s)) << p->err();
    return p;
  }
  std::string ready() const { return run_ / "headend.ready"; }

  // The boot client as the box's start script runs it, with a shorter SDP search.
  vela::test::Result boot(std::vector<std::string> more = {}) {
    std::vector<std::string> a = {bin("vbc"), "-mc", "239.255.0.1:4000", "-s", kSerial, "-k",
                                  *g_headend / (kSerial + ".key"), "-st", "3", "-t", "+libvbc.debug:2"};
    a.insert(a.end(), more.begin(), more.end());
    return vela::test::run(a, "", 90s);
  }

  // lighttpd serving the unicast entries on port 80 of loopback, where `vbc -uc 127.0.0.1` asks.
  std::unique_ptr<vela::test::Process> web() {
    const std::string conf = run_ / "lighttpd.conf";
    write_file(conf, "server.document-root = \"" + www_.path() + "\"\nserver.bind = \"127.0.0.1\"\n"
                     "server.port = 80\nserver.errorlog = \"" + run_ / "lighttpd.log" + "\"\n");
    auto p = std::make_unique<vela::test::Process>(std::vector<std::string>{"/usr/sbin/lighttpd", "-D", "-f", conf});
    for (int i = 0; i < 250 && !accepts(80) && p->running(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(accepts(80)) << p->err() << read_file(run_ / "lighttpd.log");
    return p;
  }

  TempDir box_, www_, run_;
  char *old_ = nullptr;
};

// Each fault of the simulated box's head-end, one boot each: the boot client's exit code and its
// own lines.
TEST_F(Headend, EachFaultEndsTheBootAsTheBoxReportsIt) {
  enum Web { kNone, kUp, kDown };  // no unicast address; lighttpd serving; nothing on port 80
  struct Case {
    const char *fault;
    std::vector<std::string> options;
    Web web;
    int code;
    std::vector<std::string> lines;
    const char *pdata;  // in pdata.vbc after a success; null: no run state kept
  };
  const Case cases[] = {
      {"silent", {"--silent"}, kNone, -4, {"[VBC::SERIALS] Failed to find Serials SDP"}, nullptr},
      {"no-serials", {"--unannounced", "serials"}, kNone, -4, {"[VBC::SERIALS] Failed to find Serials SDP"}, nullptr},
      {"no-serials, unicast",
       {"--unannounced", "serials"},
       kUp,
       0,
       {"[VBC::SERIALS] Unicast fallback activated", "[VBC::UNICAST] Sessionentry successfully parsed"},
       nullptr},
      {"http-down", {"--unannounced", "serials"}, kDown, -1, {"[VBC::UNICAST] Unicast request failed"}, nullptr},
      {"wrong-md5", {"--wrong-md5", "config"}, kNone, -8, {"[VBC::CONFIG] Failed to download configuration file"}, nullptr},
      {"update-midway",
       {"--update-midway", "config"},
       kNone,
       0,
       {"[VBC::CONFIG] Object update during download detected - restarting CONFIG"},
       "SESSIONS=1\nCONFIG=2\n"},
      {"update-midway, Sessions",
       {"--update-midway", "sessions:3"},
       kNone,
       0,
       {"[VBC::SESSIONS] Object update during download detected - restarting SESSIONS"},
       "SESSIONS=2\nCONFIG=1\n"},
      {"no-software-sdp",
       {"--unannounced", "apps/portal.bin"},
       kNone,
       -4,
       {"[VBC::SOFTWARE] Searching for software SDPs", "[Software] Unable to find a matching SDP description"},
       nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fault);
    for (const char *f : {"pdata.vbc", "config.xml", "apps!portal.bin.sdp", "skin.css.sdp"}) unlink(f);
    auto server = serve(c.options);
    std::unique_ptr<vela::test::Process> http;
    if (c.web == kUp) http = web();
    auto r = boot(c.web == kNone ? std::vector<std::string>{} : std::vector<std::string>{"-uc", "127.0.0.1"});
    EXPECT_EQ(r.status, c.code & 0xff) << r.err;
    for (const auto &line : c.lines) EXPECT_NE(r.err.find(line + "\n"), std::string::npos) << line << "\n" << r.err;
    if (c.code == 0) {
      EXPECT_NE(r.err.find("*** VBC COMPLETED ***"), std::string::npos) << r.err;
      EXPECT_TRUE(exists("config.xml"));
      EXPECT_TRUE(exists("apps!portal.bin.sdp"));
      EXPECT_EQ(exists("pdata.vbc"), c.pdata != nullptr);
      if (c.pdata) {
        EXPECT_NE(read_file("pdata.vbc").find(c.pdata), std::string::npos) << read_file("pdata.vbc");
      }
    } else {
      EXPECT_NE(r.err.find("*** VBC FAILED >> EXIT CODE " + std::to_string(c.code) + " ***"), std::string::npos)
          << r.err;
    }
    // A server ended by SIGTERM takes its ready file with it.
    EXPECT_EQ(server->stop(SIGTERM), 0) << server->err();
    EXPECT_FALSE(exists(ready()));
  }
}

// Object names that the server does not have, and bad values, are refused before anything is
// written, with one line that names the objects it has; a ready file of an earlier server goes.
TEST_F(Headend, UnknownObjectsAndBadValuesAreRefusedAtOnce) {
  const std::string objects = "the objects are serials, sessions:3, config, apps/portal.bin, skin.css\n";
  const struct {
    std::vector<std::string> options;
    std::string says;
  } cases[] = {
      {{"--version", "portal.bin=2"}, "--version portal.bin: no such object (did you mean apps/portal.bin?"},
      {{"--bump", "portal.bin:100"}, "--bump portal.bin: no such object (did you mean apps/portal.bin?"},
      {{"--unannounced", "apps/skin.css"}, "--unannounced apps/skin.css: no such object (did you mean skin.css?"},
      {{"--update-midway", "sessions"}, "--update-midway sessions: no such object (did you mean sessions:3?)"},
      {{"--unannounced", "sessions:4"}, "--unannounced sessions:4: no such object (did you mean sessions:3?)"},
      {{"--wrong-md5", "cfg"}, "--wrong-md5 cfg: no such object; " + objects},
      {{"--wrong-md5", "serials"}, "the objects it checks are config, apps/portal.bin, skin.css\n"},
      {{"--bump", "config:soon"}, "--bump takes OBJECT:N"},
      {{"--rate", "fast"}, "--rate takes a whole number from 0 to 4294967295: fast\n"},
      {{"--port", "65536"}, "--port takes a whole number from 1 to 65535: 65536\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.options[0] + " " + c.options[1]);
    write_file(ready(), "ready\n");
    const auto start = std::chrono::steady_clock::now();
    auto r = vela::test::run(server_args(c.options), "", 10s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("bootserver: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    if (c.says.find("no such object") != std::string::npos) {
      EXPECT_NE(r.err.find("; " + objects), std::string::npos) << r.err;
    }
    EXPECT_FALSE(exists(ready()));
    EXPECT_FALSE(exists(www_ / "BoxAdmin"));
  }
}

std::uint64_t datagrams_sent() {
  const std::string snmp = read_file("/proc/net/snmp");
  const auto head = snmp.find("Udp: "), values = snmp.find("Udp: ", head + 1);
  std::istringstream names(snmp.substr(head, snmp.find('\n', head) - head)),
      numbers(snmp.substr(values, snmp.find('\n', values) - values));
  std::string name, number;
  while (names >> name && numbers >> number)
    if (name == "OutDatagrams") return std::stoull(number);
  return 0;
}

// Datagrams this namespace sends during `d`.
std::uint64_t sent_during(std::chrono::milliseconds d) {
  const auto before = datagrams_sent();
  std::this_thread::sleep_for(d);
  return datagrams_sent() - before;
}

// As a multicast router sends a group only where a host joined it, the head-end sends a carousel
// only while a receiver in its namespace has it (bound to the group, or to the port with the
// group joined); the announcements always go out. --send-always is the reference that does not.
TEST_F(Headend, ACarouselIsSentOnlyWhileSomeoneReceivesIt) {
  auto server = serve({});
  // Announcements only: seven objects five times a second, where the carousels would be 140000.
  EXPECT_LT(sent_during(1000ms), 200u);

  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(5000);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ip_mreq m{};
  inet_pton(AF_INET, "239.255.1.1", &m.imr_multiaddr);
  ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0);
  char buf[2048];
  bool got = false;
  for (int i = 0; i < 100 && !got; ++i) {
    std::this_thread::sleep_for(10ms);
    got = recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0;
  }
  EXPECT_TRUE(got) << "the Serials carousel was not sent to a receiver that joined its group";
  close(fd);
  std::this_thread::sleep_for(200ms);  // the server's next look finds nobody
  EXPECT_LT(sent_during(1000ms), 200u);
  EXPECT_EQ(server->stop(SIGTERM), 0);

  auto always = serve({"--send-always"});
  EXPECT_GT(sent_during(500ms), 5000u);
  EXPECT_EQ(always->stop(SIGTERM), 0);
}

// A bootserver that cannot send, or that would mix its carousels into those of another one, ends
// at once with its reason and without a ready file; the one that runs goes on, and its ready file
// meant that its announcements and carousels were already on their way.
TEST_F(Headend, AServerThatCannotServeSaysWhyAndIsNeverReady) {
  const int sap = listen_on("239.255.0.1", 4000), serials = listen_on("239.255.1.1", 5000);
  auto first = serve({});
  char buf[2048];
  EXPECT_GT(recv(sap, buf, sizeof buf, MSG_DONTWAIT), 0) << "no announcement before ready";
  EXPECT_GT(recv(serials, buf, sizeof buf, MSG_DONTWAIT), 0) << "no carousel datagram before ready";
  close(sap);
  close(serials);

  // Another server on the same groups in this namespace.
  const std::string other = run_ / "other.ready";
  auto a = server_args({});
  a.back() = other;  // its own ready file
  auto r = vela::test::run(a, "", 10s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "bootserver: another bootserver already sends to 239.255.0.1:4000 in this network namespace\n");
  EXPECT_FALSE(exists(other));
  EXPECT_TRUE(first->running());
  EXPECT_TRUE(exists(ready()));
  EXPECT_EQ(first->stop(SIGTERM), 0);

  // A network namespace of its own, whose loopback is down: nothing can be sent.
  a.insert(a.begin(), {"/usr/bin/unshare", "--net", "--"});
  r = vela::test::run(a, "", 10s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("bootserver: setsockopt IP_MULTICAST_IF: ", 0), 0u) << r.err;
  EXPECT_FALSE(exists(other));
}

}  // namespace
