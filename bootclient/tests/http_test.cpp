// The unicast request's HTTP client against a scripted server on loopback: what it takes, what it
// refuses, and that only a complete 2xx answer leaves a file. The waits that run out do so on the
// manual clock, so a 20-second deadline costs nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "manual_clock.hpp"
#include "vbc_http.hpp"
#include "vela/io.hpp"
#include "vela/owner.hpp"
#include "vela_test.hpp"

namespace {

using vela::test::exists;
using vela::test::read_file;
using vela::test::write_file;

// One connection on a loopback port: takes the request, answers with the pieces it is given.
class Server {
 public:
  Server() : listen_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listen_.get(), reinterpret_cast<sockaddr *>(&a), len), 0);
    EXPECT_EQ(::listen(listen_.get(), 4), 0);
    ::getsockname(listen_.get(), reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  std::string url(const std::string &host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + "/BoxAdmin/VO01-0000012345.uni";
  }
  // Takes the connection and reads its request to the empty line (all of it, so that closing
  // afterwards is an orderly end and not a reset). Without `wait`, takes only what has already
  // arrived and tells whether the request is whole.
  bool accept_request(bool wait = true) {
    if (!conn_) {
      pollfd p{listen_.get(), POLLIN, 0};
      if (!wait && ::poll(&p, 1, 0) != 1) return false;
      conn_.reset(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
    char c;
    while (request_.find("\r\n\r\n") == std::string::npos &&
           ::recv(conn_.get(), &c, 1, wait ? 0 : MSG_DONTWAIT) == 1)
      request_ += c;
    return request_.find("\r\n\r\n") != std::string::npos;
  }
  void send(const std::string &bytes) { vela::io::send_full(conn_.get(), bytes.data(), bytes.size()); }
  void close() { conn_.reset(); }
  const std::string &request() const { return request_; }

 private:
  vela::unique_fd listen_;
  vela::unique_fd conn_;
  int port_ = 0;
  std::string request_;
};

struct Fetch {
  int rc;
  std::string error;
};

Fetch fetch(const std::string &url, const std::string &path, long timeout_s = 10) {
  Fetch f{};
  f.rc = vela::vbc::http_fetch(url, path, 228, timeout_s, f.error);
  return f;
}

// Answers on the real clock, each sent in the pieces given and then closed. An earlier file at
// the path must be replaced by a good answer and removed by a failed one.
TEST(HttpFetch, AnswersTakenAndRefused) {
  const std::string big(1000, 'b');
  struct Case {
    const char *name;
    std::vector<std::string> pieces;
    int rc;
    const char *result;  // the file's contents when rc is 0, else a part of the error
    const char *host = "127.0.0.1";
  };
  const Case cases[] = {
      {"content-length", {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nentry"}, 0, "entry"},
      {"host name", {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nentry"}, 0, "entry", "localhost"},
      {"read to close", {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\nentry", " more"}, 0, "entry more"},
      {"split anywhere, bare LF, any case",
       {"HT", "TP/1.1 203 Fine\ncontent-LENGTH:  7 \n", "\n", "ent", "ry!!"}, 0, "entry!!"},
      {"empty body", {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"}, 0, ""},
      {"repeated equal lengths", {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nab"}, 0, "ab"},
      {"bytes past the length", {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabcdef"}, 0, "abc"},
      // Too big: cut one byte past the limit and kept, for the caller's size check.
      {"too big by length", {"HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n" + big}, 0, nullptr},
      {"too big to close", {"HTTP/1.0 200 OK\r\n\r\n" + big}, 0, nullptr},
      {"redirect", {"HTTP/1.1 301 Moved Permanently\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n"}, -1, "HTTP status 301"},
      {"not found", {"HTTP/1.0 404 Not Found\r\n\r\nno such entry"}, -1, "HTTP status 404"},
      {"closed mid-body", {"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nentr"}, -1, "after 4 of 10 bytes"},
      {"too big but cut short", {"HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n" + big.substr(0, 100)}, -1, "after 100 of 1000"},
      {"closed before an answer", {}, -1, "after 0 bytes of the header"},
      {"closed mid-header", {"HTTP/1.0 200 OK\r\nContent-Le"}, -1, "bytes of the header"},
      {"non-numeric length", {"HTTP/1.0 200 OK\r\nContent-Length: 12abc\r\n\r\nentry"}, -1, "Content-Length"},
      {"negative length", {"HTTP/1.0 200 OK\r\nContent-Length: -1\r\n\r\nentry"}, -1, "Content-Length"},
      {"empty length", {"HTTP/1.0 200 OK\r\nContent-Length:\r\n\r\nentry"}, -1, "Content-Length"},
      {"overflowing length", {"HTTP/1.0 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nentry"}, -1, "Content-Length"},
      {"conflicting lengths", {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nentry!"}, -1, "Content-Length"},
      {"chunked", {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nentry\r\n0\r\n\r\n"}, -1, "Transfer-Encoding"},
      {"no status line", {"entry\r\n\r\n"}, -1, "malformed status line"},
      {"another protocol", {"HTTP/2 200 OK\r\n\r\nentry"}, -1, "malformed status line"},
      {"four-digit status", {"HTTP/1.0 2000 OK\r\n\r\nentry"}, -1, "malformed status line"},
      {"field without a colon", {"HTTP/1.0 200 OK\r\nContent-Length 5\r\n\r\nentry"}, -1, "malformed header field"},
      {"folded field", {"HTTP/1.0 200 OK\r\nX-A: 1\r\n  continued\r\n\r\nentry"}, -1, "malformed header field"},
      {"status line too long", {"HTTP/1.0 200 " + std::string(9000, 'k') + "\r\n\r\nentry"}, -1, "header longer than 8192"},
      {"endless header", {"HTTP/1.0 200 OK\r\n" + std::string(20000, 'h')}, -1, "header longer than 8192"},
      {"header block too long",
       {"HTTP/1.0 200 OK\r\n" + [] {
          std::string h;
          for (int i = 0; i < 600; ++i) h += "X-Field-" + std::to_string(i) + ": value\r\n";
          return h;
        }() + "\r\nentry"},
       -1, "header longer than 8192"},
  };
  vela::test::TempDir dir;
  const std::string path = dir / "entry.tmp";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, "an earlier file");
    Server server;
    std::thread t([&] {
      server.accept_request();
      for (const auto &p : c.pieces) server.send(p);
      server.close();
    });
    const Fetch f = fetch(server.url(c.host), path);
    t.join();
    EXPECT_EQ(server.request().rfind("GET /BoxAdmin/VO01-0000012345.uni HTTP/1.0\r\n", 0), 0u) << server.request();
    EXPECT_NE(server.request().find("\r\nHost: " + std::string(c.host) + ":"), std::string::npos);
    EXPECT_NE(server.request().find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_EQ(f.rc, c.rc) << f.error;
    if (c.rc != 0) {
      EXPECT_NE(f.error.find(c.result), std::string::npos) << f.error;
      EXPECT_FALSE(exists(path));
    } else {
      EXPECT_EQ(read_file(path), c.result ? std::string(c.result) : big.substr(0, 229));
    }
    EXPECT_EQ(vela::test::entries(dir.path()).size(), c.rc == 0 ? 1u : 0u);  // no temporary left
  }
}

// A server that accepts and then stalls, or trickles: the whole request has one deadline, so a
// byte now and then does not keep it alive. The server is played by the clock: each time the
// client waits, time jumps and the server may send its next piece.
TEST(HttpFetch, DeadlineForTheWholeRequest) {
  struct Case {
    const char *name;
    std::string first;  // sent at the first wait
    std::string each;   // sent at every wait after that
  };
  const Case cases[] = {
      {"says nothing", "", ""},
      {"stalls mid-header", "HTTP/1.0 200 OK\r\nContent-Len", ""},
      {"stalls mid-body", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nent", ""},
      {"trickles the header", "HTTP/1.0 200 OK\r\n", "X"},
      {"trickles the body", "HTTP/1.0 200 OK\r\n\r\n", "e"},
  };
  vela::test::TempDir dir;
  const std::string path = dir / "entry.tmp";
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, "an earlier file");
    Server server;
    vela::test::ManualClock clock;
    bool answered = false;
    clock.on_advance = [&](int64_t) {
      if (!server.accept_request(false)) return;
      server.send(answered ? c.each : c.first);
      answered = true;
    };
    const Fetch f = fetch(server.url(), path, 20);
    EXPECT_EQ(f.rc, -1);
    EXPECT_NE(f.error.find("timed out"), std::string::npos) << f.error;
    EXPECT_TRUE(answered);  // the time ran out waiting for the answer, not for the connection
    EXPECT_EQ(clock.monotonic_ms(), 20000);
    EXPECT_FALSE(exists(path));
    EXPECT_TRUE(vela::test::entries(dir.path()).empty());
  }
}

// Failures before any answer: nothing listening, URLs that are not a plain http:// request (a
// blank or line break would add to the request).
TEST(HttpFetch, NoServerAndBadUrls) {
  vela::test::TempDir dir;
  const std::string path = dir / "entry.tmp";
  // A port that is bound but not listening refuses connections.
  vela::unique_fd bound(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(bound.get(), reinterpret_cast<sockaddr *>(&a), len), 0);
  ::getsockname(bound.get(), reinterpret_cast<sockaddr *>(&a), &len);
  const std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x.uni";
  const std::pair<std::string, const char *> cases[] = {
      {refused, "Connection refused"},
      {"https://127.0.0.1/x.uni", "not an http:// URL"},
      {"http://127.0.0.1:0/x.uni", "bad server address"},
      {"http://127.0.0.1:65536/x.uni", "bad server address"},
      {"http://127.0.0.1:80x/x.uni", "bad server address"},
      {"http:///x.uni", "bad server address"},
      {"http://127.0.0.1/x.uni HTTP/1.0\r\nX-Injected: 1", "control character"},
      {"http://127.0.0.1/a b.uni", "blank"},
  };
  for (const auto &[url, error] : cases) {
    SCOPED_TRACE(url);
    write_file(path, "an earlier file");
    const Fetch f = fetch(url, path);
    EXPECT_EQ(f.rc, -1);
    EXPECT_NE(f.error.find(error), std::string::npos) << f.error;
    EXPECT_FALSE(exists(path));
  }
}

}  // namespace
