// Message service on Unix datagram sockets named after their channel in VELA_IPC_DIR.
//
// Receiving: ipc_init binds the channel's socket; the process keeps a table channel -> descriptor.
// Sending: each thread keeps a few sockets connected to the channels it talks to, so that a send
// costs one system call; a connection to a socket that went away (owner exited or restarted) is
// dropped and made again once. A full receiver queue is waited on for a bounded time only: a
// second by default, a few milliseconds in daemons (ipc_set_send_wait).
#include "ipc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "vela/clock.hpp"
#include "vela/hex.hpp"
#include "vela/io.hpp"
#include "vela/owner.hpp"
#include "velapath.h"

namespace {

using vela::unique_fd;

bool valid_channel(const char *channel) {
  if (!channel || !*channel) return false;
  size_t n = std::strlen(channel);
  if (n > IPC_CHANNEL_MAX) return false;
  if (std::strcmp(channel, ".") == 0 || std::strcmp(channel, "..") == 0) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(channel[i]);
    if (c == '/' || c < 0x21 || c == 0x7f) return false;
  }
  return true;
}

bool channel_address(const char *channel, sockaddr_un &addr, socklen_t &len) {
  if (!valid_channel(channel)) {
    errno = EINVAL;
    return false;
  }
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  int n = std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/%s", vela_ipc_dir(), channel);
  if (n < 0 || static_cast<size_t>(n) >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + static_cast<size_t>(n) + 1);
  return true;
}

// Creates the channel directory (and its parents) with mode 0770 when missing.
bool ensure_dir(const char *dir) {
  std::string path(dir);
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      if (::mkdir(part.c_str(), 0770) == 0) ::chmod(part.c_str(), 0770);  // not narrowed by umask
      else if (errno != EEXIST) return false;
    }
  }
  struct stat st;
  return ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
}

struct owned_channel {
  unique_fd fd;
  ino_t ino = 0;  // inode of our socket file, so that close removes only our own file
  dev_t dev = 0;
};

std::mutex g_lock;
std::map<std::string, owned_channel> &channels() {
  static auto *m = new std::map<std::string, owned_channel>;
  return *m;
}

int lookup_fd(const char *channel) {
  std::lock_guard g(g_lock);
  auto it = channels().find(channel ? channel : "");
  return it == channels().end() ? -1 : it->second.fd.get();
}

// Moves a socket off descriptors 0, 1 and 2. A process started with one of them closed would
// otherwise get its channel there: callers take 0 for failure, and output written to standard
// output or error would land in the socket. False (socket closed) when no descriptor is free.
bool above_stdio(unique_fd &fd) {
  if (fd.get() > 2) return true;
  unique_fd high(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  fd = std::move(high);
  return bool(fd);
}

// Binds `addr`; a socket file whose owner is gone (connection refused) is taken over.
int bind_channel(const sockaddr_un &addr, socklen_t len) {
  unique_fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return -1;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&addr), len) != 0) {
    if (errno != EADDRINUSE) return -1;
    unique_fd probe(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!probe) return -1;
    if (::connect(probe.get(), reinterpret_cast<const sockaddr *>(&addr), len) == 0) {
      errno = EADDRINUSE;  // a live owner holds the channel
      return -1;
    }
    if (errno != ECONNREFUSED) return -1;
    ::unlink(addr.sun_path);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&addr), len) != 0) return -1;
  }
  ::chmod(addr.sun_path, 0770);
  if (!above_stdio(fd)) {
    ::unlink(addr.sun_path);
    return -1;
  }
  return fd.release();
}

// Per-thread sockets connected to the channels this thread sends to. `stalled` marks a channel
// whose full queue made the last send give up.
struct sender {
  unique_fd fd;
  bool stalled = false;
};
struct sender_cache {
  std::map<std::string, sender, std::less<>> conns;
};
thread_local sender_cache t_senders;
constexpr size_t kMaxCachedSenders = 32;

// How long a send waits for room in a full queue (ms); lowered by daemons.
std::atomic<int> g_send_wait_ms{IPC_SEND_TIMEOUT_MS};

int connect_channel(const char *channel) {
  sockaddr_un addr;
  socklen_t len;
  if (!channel_address(channel, addr, len)) return -1;
  unique_fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd || !above_stdio(fd)) return -1;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr *>(&addr), len) != 0) return -1;
  return fd.release();
}

sender *cached_sender(const char *channel, bool fresh) {
  auto &conns = t_senders.conns;
  auto it = conns.find(std::string_view(channel));
  if (it != conns.end()) {
    if (!fresh) return &it->second;
    conns.erase(it);
  }
  int fd = connect_channel(channel);
  if (fd < 0) return nullptr;
  if (conns.size() >= kMaxCachedSenders) conns.clear();
  sender s;
  s.fd.reset(fd);
  return &conns.emplace(channel, std::move(s)).first->second;
}

void drop_sender(const char *channel) {
  auto it = t_senders.conns.find(std::string_view(channel));
  if (it != t_senders.conns.end()) t_senders.conns.erase(it);
}

int send_text(const char *channel, const char *text, size_t len) {
  vela::Clock &clock = vela::clock();
  const int wait_ms = g_send_wait_ms.load(std::memory_order_relaxed);
  int64_t deadline = 0;
  bool waited = false;
  bool reconnected = false;
  sender *s = cached_sender(channel, false);
  if (!s) return -1;
  for (;;) {
    const ssize_t n =
        vela::io::retry([&] { return ::send(s->fd.get(), text, len, MSG_DONTWAIT | MSG_NOSIGNAL); });
    if (n >= 0) {
      s->stalled = false;
      return static_cast<int>(n);
    }
    int err = errno;
    if ((err == ECONNREFUSED || err == ENOTCONN || err == EPIPE) && !reconnected) {
      // The owner went away or re-created its socket: connect to the current file once.
      reconnected = true;
      s = cached_sender(channel, true);
      if (!s) return -1;
      continue;
    }
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // A daemon does not wait again for a receiver whose queue stayed full since the last
      // send gave up: a peer that does not read costs it one system call per message.
      if (s->stalled && wait_ms < IPC_SEND_TIMEOUT_MS) {
        errno = EAGAIN;
        return -1;
      }
      const int64_t now = clock.monotonic_ms();
      if (!waited) {
        waited = true;
        deadline = now + wait_ms;
      }
      if (now >= deadline) {
        s->stalled = true;
        errno = EAGAIN;
        return -1;
      }
      pollfd p{s->fd.get(), POLLOUT, 0};
      clock.poll(&p, 1, static_cast<int>(deadline - now));
      continue;
    }
    drop_sender(channel);
    errno = err;
    return -1;
  }
}

bool needs_escape(unsigned char c) { return c == '%' || c == '&' || c == '=' || c < 0x20; }

// Finds the value of `key`: at the start of the message or after "&" or "?", followed by "=".
const char *find_value(const char *key, const char *message, size_t &vlen) {
  size_t klen = std::strlen(key);
  for (const char *p = message; *p;) {
    bool at_key_start = (p == message) || p[-1] == '&' || p[-1] == '?';
    if (at_key_start && std::strncmp(p, key, klen) == 0 && p[klen] == '=') {
      const char *v = p + klen + 1;
      const char *end = std::strchr(v, '&');
      vlen = end ? static_cast<size_t>(end - v) : std::strlen(v);
      return v;
    }
    const char *amp = std::strpbrk(p, "&?");
    if (!amp) break;
    p = amp + 1;
  }
  return nullptr;
}

std::atomic<unsigned> g_rpc_counter{0};

}  // namespace

extern "C" {

int ipc_init(const char *channel) {
  sockaddr_un addr;
  socklen_t len;
  if (!channel_address(channel, addr, len)) return -1;
  std::lock_guard g(g_lock);
  auto it = channels().find(channel);
  if (it != channels().end()) return it->second.fd.get();
  if (!ensure_dir(vela_ipc_dir())) return -1;
  int fd = bind_channel(addr, len);
  if (fd < 0) return -1;
  owned_channel oc;
  oc.fd.reset(fd);
  struct stat st;
  if (::stat(addr.sun_path, &st) == 0) {
    oc.ino = st.st_ino;
    oc.dev = st.st_dev;
  }
  channels().emplace(channel, std::move(oc));
  return fd;
}

int ipc_nrecv_msg(const char *channel, char *buffer, int size) {
  if (!buffer || size <= 0) {
    errno = EINVAL;
    return -1;
  }
  int fd = lookup_fd(channel);
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  // MSG_TRUNC makes recv report the datagram's real length, so a message that does not fit
  // is detected (and consumed) instead of being cut.
  const ssize_t n =
      vela::io::retry([&] { return ::recv(fd, buffer, static_cast<size_t>(size), MSG_TRUNC); });
  if (n < 0) return -1;
  if (n >= size) {
    buffer[0] = '\0';
    errno = EMSGSIZE;
    return -1;
  }
  buffer[n] = '\0';
  return static_cast<int>(::strnlen(buffer, static_cast<size_t>(n)));
}

int ipc_send_msg(const char *channel, const char *text) {
  if (!text || !valid_channel(channel)) {
    errno = EINVAL;
    return -1;
  }
  size_t len = std::strlen(text);
  if (len + 1 > IPC_MSG_MAX) {
    errno = EMSGSIZE;
    return -1;
  }
  return send_text(channel, text, len);
}

int ipc_set_send_wait(int ms) {
  return g_send_wait_ms.exchange(ms < 0 ? 0 : ms);
}

int ipc_close(const char *channel) {
  if (!channel) return -1;
  std::lock_guard g(g_lock);
  auto it = channels().find(channel);
  if (it == channels().end()) return -1;
  sockaddr_un addr;
  socklen_t len;
  struct stat st;
  if (channel_address(channel, addr, len) && ::stat(addr.sun_path, &st) == 0 &&
      st.st_ino == it->second.ino && st.st_dev == it->second.dev)
    ::unlink(addr.sun_path);
  channels().erase(it);
  return 0;
}

int ipc_rpc_call_ntimeout(const char *channel, const char *request, char *reply, int reply_size,
                          int seconds) {
  if (!request || !reply || reply_size <= 0 || !valid_channel(channel)) {
    errno = EINVAL;
    return -1;
  }
  reply[0] = '\0';
  char name[IPC_CHANNEL_MAX + 1];
  std::snprintf(name, sizeof name, "rpc.%d.%u", static_cast<int>(::getpid()),
                g_rpc_counter.fetch_add(1));
  // The request without any "from" of the caller's, then "from" naming our reply channel.
  std::string msg;
  msg.reserve(std::strlen(request) + 32);
  for (const char *p = request; *p;) {
    const char *end = std::strchr(p, '&');
    size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
    std::string_view pair(p, n);
    if (!pair.empty() && !pair.starts_with("from=")) {
      if (!msg.empty()) msg += '&';
      msg.append(pair);
    }
    p = end ? end + 1 : p + n;
  }
  if (!msg.empty()) msg += '&';
  msg += "from=";
  msg += name;
  if (msg.size() + 1 > IPC_MSG_MAX) {
    errno = EMSGSIZE;
    return -1;
  }
  if (ipc_init(name) < 0) return -1;
  int result = -1;
  if (send_text(channel, msg.c_str(), msg.size()) >= 0) {
    pollfd p{lookup_fd(name), POLLIN, 0};
    const int64_t wait_ms = int64_t{seconds > 0 ? seconds : 0} * 1000;
    const int r = vela::io::poll_until(&p, 1, vela::clock().monotonic_ms() + wait_ms);
    if (r > 0) result = ipc_nrecv_msg(name, reply, reply_size);
    else if (r == 0) errno = ETIMEDOUT;
  }
  int saved = errno;
  ipc_close(name);
  errno = saved;
  return result;
}

int ipc_rpc_call_timeout(const char *channel, const char *request, char *reply, int seconds) {
  return ipc_rpc_call_ntimeout(channel, request, reply, IPC_REPLY_MAX, seconds);
}

int cmd_arg_nget(const char *key, const char *message, char *out, int outsize) {
  if (!out || outsize <= 0) return -1;
  out[0] = '\0';
  if (!key || !*key || !message) return -1;
  size_t vlen = 0;
  const char *v = find_value(key, message, vlen);
  if (!v) return 0;
  size_t o = 0;
  for (size_t i = 0; i < vlen; ++i) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    if (c == '%') {
      int hi = i + 1 < vlen ? vela::hex::digit(v[i + 1]) : -1;
      int lo = i + 2 < vlen ? vela::hex::digit(v[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        c = static_cast<unsigned char>(hi * 16 + lo);
        i += 2;
      }
    }
    if (o + 1 >= static_cast<size_t>(outsize)) {
      out[0] = '\0';
      errno = ERANGE;
      return -1;
    }
    out[o++] = static_cast<char>(c);
  }
  out[o] = '\0';
  return static_cast<int>(o);
}

int cmd_arg_nput(const char *key, const char *value, char *buffer, int size) {
  if (!key || !*key || !value || !buffer || size <= 0) return -1;
  size_t used = ::strnlen(buffer, static_cast<size_t>(size));
  if (used >= static_cast<size_t>(size)) return -1;
  std::string add;
  if (used > 0) add += '&';
  add += key;
  add += '=';
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); *p; ++p) {
    if (needs_escape(*p)) {
      add += '%';
      vela::hex::append(add, *p);
    } else {
      add += static_cast<char>(*p);
    }
  }
  if (used + add.size() + 1 > static_cast<size_t>(size)) return -1;
  std::memcpy(buffer + used, add.c_str(), add.size() + 1);
  return 0;
}

}  // extern "C"
