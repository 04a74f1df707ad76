// The unicast fallback's HTTP request: one GET of one small file over a TCP connection of our
// own. A general HTTP library would bring its TLS, LDAP, SSH and other dependencies into every
// start of the boot client for a request that needs none of them.
//
// The request is HTTP/1.0 with Host and "Connection: close", so a server answers with a
// Content-Length or ends the body by closing, never with chunks; an answer that names a
// Transfer-Encoding anyway is refused rather than misread. Redirects are not followed: a 3xx is a
// failure like any other status outside 2xx. Every wait runs on the clock seam against one
// deadline for the whole request, so a server that trickles bytes cannot hold the boot.
#include "vbc_http.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "staged_file.hpp"
#include "vela/clock.hpp"
#include "vela/io.hpp"
#include "vela/owner.hpp"

namespace vela::vbc {

namespace {

// Status line and header fields together, with the empty line that ends them.
constexpr std::size_t kHeadMax = 8192;

class Deadline {
 public:
  explicit Deadline(int64_t end_ms) : end_(end_ms) {}
  int64_t end_ms() const { return end_; }
  // Milliseconds left, 0 once it has passed.
  int left() const {
    const int64_t l = end_ - vela::clock().monotonic_ms();
    return l <= 0 ? 0 : l > INT_MAX ? INT_MAX : static_cast<int>(l);
  }

 private:
  int64_t end_;
};

// Waits until `fd` is ready for `events`: 1, 0 when the deadline passed first, -1 on an error.
int wait_for(int fd, short events, const Deadline &deadline) {
  if (deadline.left() == 0) return 0;
  pollfd p{fd, events, 0};
  const int n = vela::io::poll_until(&p, 1, deadline.end_ms());
  return n > 0 ? 1 : n;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

struct Url {
  std::string authority;  // host[:port], also the Host field
  std::string host, port, target;
};

// http://HOST[:PORT][/PATH]; nothing that could break the request line or add a header field.
bool parse_url(std::string_view url, Url &u, std::string &error) {
  constexpr std::string_view scheme = "http://";
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      error = "blank or control character in the URL";
      return false;
    }
  if (url.substr(0, scheme.size()) != scheme) {
    error = "not an http:// URL: " + std::string(url);
    return false;
  }
  url.remove_prefix(scheme.size());
  const std::size_t slash = url.find('/');
  u.authority = std::string(url.substr(0, slash));
  u.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  const std::size_t colon = u.authority.rfind(':');
  u.host = u.authority.substr(0, colon);
  u.port = colon == std::string::npos ? "80" : u.authority.substr(colon + 1);
  const bool port_ok = all_digits(u.port) && u.port.size() <= 5 && std::stoul(u.port) >= 1 &&
                       std::stoul(u.port) <= 65535;
  if (u.host.empty() || !port_ok) {
    error = "bad server address in the URL: " + u.authority;
    return false;
  }
  return true;
}

// A connected socket (non-blocking) to the first address of `u` that accepts, or none with the
// reason in `error`.
vela::unique_fd connect_to(const Url &u, const Deadline &deadline, std::string &error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo *found = nullptr;
  if (const int rc = getaddrinfo(u.host.c_str(), u.port.c_str(), &hints, &found); rc != 0) {
    error = "cannot resolve " + u.host + ": " + gai_strerror(rc);
    return {};
  }
  vela::owner<addrinfo *, freeaddrinfo, nullptr> list(found);
  error = "cannot connect to " + u.authority;
  for (const addrinfo *a = list.get(); a; a = a->ai_next) {
    vela::unique_fd s(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                               a->ai_protocol));
    if (!s) {
      error = std::string("cannot open a socket: ") + std::strerror(errno);
      continue;
    }
    // A connect that a signal interrupts goes on in the background, like one in progress.
    if (::connect(s.get(), a->ai_addr, a->ai_addrlen) == 0) return s;
    // eintr: not retried (a second connect would fail), waited for below.
    if (errno != EINPROGRESS && errno != EINTR) {
      error = "cannot connect to " + u.authority + ": " + std::strerror(errno);
      continue;
    }
    const int ready = wait_for(s.get(), POLLOUT, deadline);
    if (ready == 0) {
      error = "timed out connecting to " + u.authority;
      return {};
    }
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (ready < 0 || ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
    if (so_error == 0) return s;
    error = "cannot connect to " + u.authority + ": " + std::strerror(so_error);
  }
  return {};
}

bool send_request(int fd, std::string_view request, const Deadline &deadline, std::string &error) {
  while (!request.empty()) {
    const ssize_t n = vela::io::retry(
        [&] { return ::send(fd, request.data(), request.size(), MSG_NOSIGNAL); });
    if (n > 0) {
      request.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      error = std::string("cannot send the request: ") + std::strerror(errno);
      return false;
    }
    if (wait_for(fd, POLLOUT, deadline) <= 0) {
      error = "timed out sending the request";
      return false;
    }
  }
  return true;
}

// One read of what has arrived: the count, 0 at the end of the answer, -1 with `error` set (the
// deadline passed, or the connection failed).
ssize_t receive(int fd, char *buf, std::size_t size, const Deadline &deadline, const char *what,
                std::string &error) {
  for (;;) {
    const ssize_t n = vela::io::retry([&] { return ::recv(fd, buf, size, 0); });
    if (n >= 0) return n;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      error = std::string("connection failed while ") + what + ": " + std::strerror(errno);
      return -1;
    }
    const int ready = wait_for(fd, POLLIN, deadline);
    if (ready <= 0) {
      error = ready == 0 ? std::string("timed out ") + what
                         : std::string("connection failed while ") + what;
      return -1;
    }
  }
}

// The end of the header block in `head` (just past its empty line), or npos while it is not all
// there. Lines end with CRLF or a bare LF.
std::size_t head_end(std::string_view head) {
  std::size_t pos = 0;
  for (;;) {
    const std::size_t nl = head.find('\n', pos);
    if (nl == std::string_view::npos) return std::string_view::npos;
    if (nl == pos || (nl == pos + 1 && head[pos] == '\r')) return nl + 1;
    pos = nl + 1;
  }
}

struct Head {
  int status = 0;
  bool has_length = false;
  uint64_t length = 0;
};

// The status line and the fields the body's framing depends on; false with `error` when the
// header block is not one this client can read safely.
bool parse_head(std::string_view head, Head &h, std::string &error) {
  std::size_t pos = 0;
  const auto next_line = [&](std::string_view &line) {
    const std::size_t nl = head.find('\n', pos);
    line = head.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl + 1;
    return !line.empty();
  };
  std::string_view line;
  next_line(line);
  // HTTP/1.x SP three digits, then the end or SP and a reason.
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[7] < '0' || line[7] > '9' ||
      line[8] != ' ' || !all_digits(line.substr(9, 3)) || (line.size() > 12 && line[12] != ' ')) {
    error = "malformed status line";
    return false;
  }
  h.status = std::stoi(std::string(line.substr(9, 3)));
  while (next_line(line)) {
    const std::size_t colon = line.find(':');
    const std::string_view name = line.substr(0, colon);
    if (colon == std::string_view::npos || name.empty() || name.find_first_of(" \t") != name.npos) {
      error = "malformed header field";
      return false;
    }
    const std::string_view value = trim(line.substr(colon + 1));
    if (iequals(name, "Transfer-Encoding")) {
      error = "unsupported Transfer-Encoding: " + std::string(value);
      return false;
    }
    if (!iequals(name, "Content-Length")) continue;
    uint64_t n = 0;
    bool ok = all_digits(value);
    for (char c : value) {
      if (n > (UINT64_MAX - 9) / 10) ok = false;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    if (!ok || (h.has_length && n != h.length)) {
      error = "bad Content-Length: " + std::string(value);
      return false;
    }
    h.has_length = true;
    h.length = n;
  }
  return true;
}

// Whatever fails, no file of that name is left behind (nor an older one).
int failed(const std::string &path) {
  ::unlink(path.c_str());
  return -1;
}

}  // namespace

int http_fetch(const std::string &url, const std::string &path, std::size_t max_bytes,
               long timeout_s, std::string &error) {
  const int64_t deadline_ms = vela::clock().monotonic_ms() + int64_t{timeout_s} * 1000;
  const Deadline deadline(deadline_ms);
  Url u;
  if (!parse_url(url, u, error)) return failed(path);
  const vela::unique_fd sock = connect_to(u, deadline, error);
  if (!sock) return failed(path);
  error.clear();
  const std::string request = "GET " + u.target + " HTTP/1.0\r\nHost: " + u.authority +
                              "\r\nConnection: close\r\n\r\n";
  if (!send_request(sock.get(), request, deadline, error)) return failed(path);
  return http_read_answer(sock.get(), path, max_bytes, deadline_ms, error);
}

int http_read_answer(int fd, const std::string &path, std::size_t max_bytes, int64_t deadline_ms,
                     std::string &error) {
  const auto fail = [&] { return failed(path); };
  const Deadline deadline(deadline_ms);
  std::array<char, 4096> buf;
  std::string head;
  std::size_t end = std::string::npos;
  while (end == std::string::npos) {
    const ssize_t n = receive(fd, buf.data(), buf.size(), deadline, "waiting for the header", error);
    if (n < 0) return fail();
    if (n == 0) {
      error = "connection closed after " + std::to_string(head.size()) + " bytes of the header";
      return fail();
    }
    head.append(buf.data(), static_cast<std::size_t>(n));
    end = head_end(head);
    if (end == std::string::npos ? head.size() >= kHeadMax : end > kHeadMax) {
      error = "answer header longer than " + std::to_string(kHeadMax) + " bytes";
      return fail();
    }
  }
  Head h;
  if (!parse_head(std::string_view(head).substr(0, end), h, error)) return fail();
  if (h.status < 200 || h.status > 299) {
    error = "HTTP status " + std::to_string(h.status);
    return fail();
  }

  // One byte more than allowed is kept, so that an over-long answer reaches the caller's size
  // check and is refused by its size there.
  const uint64_t limit = uint64_t{max_bytes} + 1;
  const uint64_t want = h.has_length && h.length < limit ? h.length : limit;
  staged_file out(path);
  if (!out.open()) {
    error = "cannot create " + path;
    return fail();
  }
  uint64_t got = 0;
  const auto keep = [&](const char *data, std::size_t n) {
    n = static_cast<std::size_t>(std::min<uint64_t>(n, want - got));
    got += n;
    return n == 0 || vela::io::write_full(out.fd(), data, n);
  };
  if (!keep(head.data() + end, head.size() - end)) {
    error = "cannot write " + path;
    return fail();
  }
  while (got < want) {
    const ssize_t n = receive(fd, buf.data(), buf.size(), deadline, "reading the body", error);
    if (n < 0) return fail();
    if (n == 0) break;
    if (!keep(buf.data(), static_cast<std::size_t>(n))) {
      error = "cannot write " + path;
      return fail();
    }
  }
  if (got < want && h.has_length) {
    error = "connection closed after " + std::to_string(got) + " of " + std::to_string(h.length) +
            " bytes of the body";
    return fail();
  }
  if (!out.commit()) {
    error = "cannot write " + path;
    return fail();
  }
  if (got == limit) error = "answer larger than " + std::to_string(max_bytes) + " bytes";
  return 0;
}

}  // namespace vela::vbc
