// kernelhost: runs the box's kernel modules in user space against the simulated DM642 and
// serves their devices to other processes.
//
//   kernelhost --socket PATH [--modules DIR] [--log FILE] [--params MODULE='LINE']...
//              [--dsp-version MAJOR.MINOR] [--dsp-uninitialised] [--vsync-hz HZ]
//              [--copy-by-caller] [--caller-timeout SECONDS]
//
// Loads dspbus, then dspfb and vsync, as insmod would (a refused load ends the program with
// status 1, the kernel log tells why), then listens on PATH: each connection is one open device
// ("/dev/video0" ... "/dev/audio1", "/dev/vsync", "/dev/fb0", "/dev/fb1") or proc entry
// ("/proc/driver/vsync"), served on a thread of its own, so a request that sleeps blocks only
// its caller. The kernel log goes to FILE (default: standard error). SIGUSR1 raises one
// vertical-sync interrupt of the simulated DSP (besides the periodic ones); SIGTERM or SIGINT
// end the host. The modules read and write their callers' memory directly; where the system
// cannot (no process_vm_readv, as under qemu-user), or with --copy-by-caller, each caller copies
// its memory for them over its connection; a caller that does not answer within SECONDS
// (default 10) fails its request and loses its connection.
//
// The memory a request reads and writes is always that of the process at the other end of the
// connection, as the system reports it (SO_PEERCRED): a client cannot name another. The socket
// is its owner's only (mode 0600), and PATH must be free or a stale socket of an earlier host:
// anything else there (a file, a live host's socket) is left alone and the host does not start.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "dm642sim.hpp"
#include "khost.h"
#include "khproto.hpp"
#include "vela/cli.hpp"
#include "vela/io.hpp"
#include "vela/self.hpp"

namespace {

using namespace khost::proto;

// Signals are taken by one thread: SIGUSR1 raises a sync, SIGTERM and SIGINT end the host
// (clients may still sleep in the modules: the process ends without unloading them).
void signal_thread(sigset_t set, std::string socket_path) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGUSR1) {
      dm642sim::raise_vsync();
      continue;
    }
    unlink(socket_path.c_str());
    std::fflush(nullptr);
    _exit(0);
  }
}

bool copy_by_caller = false;
int caller_timeout_ms = 10000;

using Clock = std::chrono::steady_clock;

// Moves all of `len` bytes to or from the caller before `deadline`; false when the caller does
// not take or give them in time, or is gone.
bool move_within(int sock, bool out, void *data, size_t len, Clock::time_point deadline) {
  auto *p = static_cast<char *>(data);
  while (len > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{sock, short(out ? POLLOUT : POLLIN), 0};
    int ready = ::poll(&pfd, 1, int(left.count()));
    if (ready < 0 && errno == EINTR) continue;  // eintr: waits out the rest of the deadline
    if (ready <= 0) return false;
    const ssize_t n = vela::io::retry([&] {
      return out ? ::send(sock, p, len, MSG_NOSIGNAL | MSG_DONTWAIT) : ::recv(sock, p, len, MSG_DONTWAIT);
    });
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    p += n;
    len -= size_t(n);
  }
  return true;
}

// The modules' access to the caller's memory, asked of the caller over its connection. A caller
// that does not answer in time fails the copy and loses its connection (what it might still
// send could not be told from a request).
int copy_through_caller(void *ctx, int to_user, unsigned long user, void *buf, size_t n) {
  const int sock = *static_cast<int *>(ctx);
  if (n > kMaxUserCopy) return -EFAULT;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(caller_timeout_ms);
  Reply ask{};
  ask.kind = to_user ? kPoke : kPeek;
  ask.offset = int64_t(user);
  ask.datalen = uint32_t(n);
  Reply ans{};
  bool ok = move_within(sock, true, &ask, sizeof ask, deadline) &&
            (!to_user || move_within(sock, true, buf, n, deadline)) &&
            move_within(sock, false, &ans, sizeof ans, deadline) && ans.kind == kAnswer;
  if (ok && ans.result == 0 && !to_user)
    ok = ans.datalen == n && move_within(sock, false, buf, n, deadline);
  if (!ok) {
    ::shutdown(sock, SHUT_RDWR);
    return -EFAULT;
  }
  if (ans.result != 0) return ans.result < 0 ? int(ans.result) : -EFAULT;
  return 0;
}

// Whether this system lets a process read another's memory (qemu-user has no such call).
bool process_vm_works() {
  char from = 1, to = 0;
  iovec local{&to, 1}, remote{&from, 1};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == 1 && to == 1;
}

// One client connection: an open device or proc entry, until the client closes it.
void serve(int sock) {
  // The caller is the process that connected, as the system tells: user addresses are always
  // its own (the request's pid is not taken).
  ucred cred{};
  socklen_t credlen = sizeof cred;
  if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &credlen) != 0 || cred.pid <= 0) {
    close(sock);
    return;
  }
  khost_file *file = nullptr;
  std::string proc;
  Request req;
  while (vela::io::read_full(sock, &req, sizeof req)) {
    // User addresses are the caller's; its end of the connection stands for its signals.
    khost_set_task(cred.pid, sock);
    if (copy_by_caller) khost_set_task_copy(copy_through_caller, &sock);
    Reply rep{};
    bool opened = file || !proc.empty();
    if (req.op == kOpen && !opened) {
      req.path[sizeof req.path - 1] = 0;
      std::string path = req.path;
      if (path.rfind("/proc/", 0) == 0) {
        char probe[1];
        rep.result = khost_proc_read(path.c_str() + 6, probe, 0, 0) < 0 ? -ENOENT : 0;
        if (rep.result == 0) proc = path.substr(6);
      } else {
        int err = 0;
        file = khost_open(path.c_str(), &err);
        rep.result = err;
      }
    } else if (req.op == kIoctl && file) {
      rep.result = khost_ioctl(file, unsigned(req.cmd), req.arg);
    } else if (req.op == kMmap && file) {
      int fd = -1;
      off_t offset = 0;
      if (req.offset % 4096 != 0) {
        rep.result = -EINVAL;
      } else {
        rep.result = khost_mmap(file, req.len, req.offset / 4096, &fd, &offset);
        rep.offset = offset;
      }
      if (rep.result == 0) {
        if (vela::io::send_fd(sock, fd, &rep, sizeof rep) != ssize_t(sizeof rep)) break;
        continue;
      }
    } else if (req.op == kRead && !proc.empty()) {
      std::vector<char> buf(req.len < 65536 ? req.len : 65536);
      long n = req.offset < 0 ? -EINVAL
               : req.offset > LONG_MAX ? 0
               : khost_proc_read(proc.c_str(), buf.data(), buf.size(), long(req.offset));
      rep.result = n;
      rep.datalen = n > 0 ? uint32_t(n) : 0;
      if (!vela::io::send_full(sock, &rep, sizeof rep) || !vela::io::send_full(sock, buf.data(), rep.datalen)) break;
      continue;
    } else {
      rep.result = opened ? -EINVAL : -EBADF;
    }
    if (!vela::io::send_full(sock, &rep, sizeof rep)) break;
  }
  khost_set_task(0, -1);
  if (file) khost_close(file);
  close(sock);
}

// Whether `path` may become the host's socket: nothing is there, or a socket nobody listens on
// (left by a host that ended); else `why` tells what is there.
bool free_for_socket(const std::string &path, std::string &why) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    why = std::strerror(errno);
    return false;
  }
  if (!S_ISSOCK(st.st_mode)) {
    why = "exists and is not a socket (left as it is)";
    return false;
  }
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  int r = probe < 0 ? -1 : connect(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  int e = errno;
  if (probe >= 0) close(probe);
  if (r == 0) {
    why = "a kernel host already listens there";
    return false;
  }
  if (e != ECONNREFUSED) {
    why = std::string("cannot tell whether the socket is in use: ") + std::strerror(e);
    return false;
  }
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    why = std::strerror(errno);
    return false;
  }
  return true;
}

const char kUsage[] =
    "usage: kernelhost --socket PATH [--modules DIR] [--log FILE]\n"
    "                  [--params MODULE='PARAMETERS']... [--dsp-version MAJOR.MINOR]\n"
    "                  [--dsp-uninitialised] [--vsync-hz HZ] [--copy-by-caller]\n"
    "                  [--caller-timeout SECONDS]\n"
    "       kernelhost --help\n";

int misuse(const std::string &why) { return vela::cli::misuse("kernelhost", why, kUsage); }

std::string default_modules() {
  const std::string dir = vela::self_dir();
  return dir.empty() ? "lib/modules" : dir + "/../lib/modules";
}

}  // namespace

int main(int argc, char **argv) {
  std::string socket_path, modules = default_modules(), log_path;
  std::map<std::string, std::string> params;
  dm642sim::Settings settings;
  enum {
    o_socket = 256, o_modules, o_log, o_params, o_dsp_version, o_dsp_uninitialised, o_vsync_hz,
    o_copy_by_caller, o_caller_timeout, o_help
  };
  static const option longopts[] = {
      {"socket", required_argument, nullptr, o_socket},
      {"modules", required_argument, nullptr, o_modules},
      {"log", required_argument, nullptr, o_log},
      {"params", required_argument, nullptr, o_params},
      {"dsp-version", required_argument, nullptr, o_dsp_version},
      {"dsp-uninitialised", no_argument, nullptr, o_dsp_uninitialised},
      {"vsync-hz", required_argument, nullptr, o_vsync_hz},
      {"copy-by-caller", no_argument, nullptr, o_copy_by_caller},
      {"caller-timeout", required_argument, nullptr, o_caller_timeout},
      {"help", no_argument, nullptr, o_help},
      {nullptr, 0, nullptr, 0}};
  opterr = 0;
  for (int c; (c = ::getopt_long(argc, argv, ":", longopts, nullptr)) != -1;) {
    switch (c) {
      case o_help: return vela::cli::help(kUsage);
      case o_socket: socket_path = optarg; break;
      case o_modules: modules = optarg; break;
      case o_log: log_path = optarg; break;
      case o_params: {
        const std::string p = optarg;
        if (p.find('=') == std::string::npos) return misuse("--params takes MODULE=PARAMETERS");
        params[p.substr(0, p.find('='))] = p.substr(p.find('=') + 1);
        break;
      }
      case o_dsp_version:
        if (std::sscanf(optarg, "%d.%d", &settings.major, &settings.minor) != 2)
          return misuse("--dsp-version takes MAJOR.MINOR");
        break;
      case o_dsp_uninitialised: settings.initialised = false; break;
      case o_vsync_hz: {
        char *end = nullptr;
        settings.vsync_hz = std::strtod(optarg, &end);
        if (end == optarg || *end || !(settings.vsync_hz >= 0 && settings.vsync_hz <= 10000))
          return misuse("--vsync-hz takes a rate from 0 to 10000");
        break;
      }
      case o_copy_by_caller: copy_by_caller = true; break;
      case o_caller_timeout: {
        char *end = nullptr;
        const double seconds = std::strtod(optarg, &end);
        if (end == optarg || *end || !(seconds > 0 && seconds <= 3600))
          return misuse("--caller-timeout takes seconds above 0, at most 3600");
        caller_timeout_ms = int(seconds * 1000);
        break;
      }
      default: return misuse(vela::cli::option_error(c, argv, longopts));
    }
  }
  if (optind < argc) return misuse(std::string("unexpected argument ") + argv[optind]);
  sockaddr_un addr{};
  if (socket_path.empty()) return misuse("--socket PATH is needed");
  if (socket_path.size() >= sizeof addr.sun_path) return misuse("the socket's path is too long");
  // Every thread, the simulated hardware's too, leaves these signals to the signal thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  int log_fd = 2;
  if (!log_path.empty()) {
    log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) {
      std::fprintf(stderr, "kernelhost: %s: %s\n", log_path.c_str(), std::strerror(errno));
      return 1;
    }
  }
  khost_log_echo(log_fd);
  if (!process_vm_works()) copy_by_caller = true;
  dm642sim::start(settings);

  for (const char *name : {"dspbus", "dspfb", "vsync"}) {
    std::string path = modules + "/" + name + ".o";
    int r = khost_insmod(path.c_str(), params[name].c_str());
    if (r != 0) {
      std::fprintf(stderr, "kernelhost: insmod %s failed (%d)\n", name, r);
      dm642sim::stop();
      return 1;
    }
  }

  // The socket appears under its name only once it listens: a client that sees it can connect.
  std::string bound = socket_path + ".new";
  if (bound.size() >= sizeof addr.sun_path) bound = socket_path;
  for (const std::string &path : {socket_path, bound}) {
    std::string why;
    if (!free_for_socket(path, why)) {
      std::fprintf(stderr, "kernelhost: %s: %s\n", path.c_str(), why.c_str());
      dm642sim::stop();
      return 1;
    }
  }
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, bound.c_str());
  // Owner only, whatever the umask: whoever connects has the modules act on its memory.
  const mode_t old_mask = umask(0077);
  bool bound_ok = listener >= 0 && bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  int bind_errno = errno;
  umask(old_mask);
  errno = bind_errno;
  if (!bound_ok || chmod(bound.c_str(), 0600) != 0 || listen(listener, 64) != 0 ||
      (bound != socket_path && rename(bound.c_str(), socket_path.c_str()) != 0)) {
    std::fprintf(stderr, "kernelhost: %s: %s\n", socket_path.c_str(), std::strerror(errno));
    if (bound_ok) unlink(bound.c_str());
    dm642sim::stop();
    return 1;
  }
  std::thread(signal_thread, set, socket_path).detach();

  for (;;) {
    const int client = vela::io::retry([&] { return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); });
    if (client < 0) {
      if (errno == ECONNABORTED) continue;
      std::fprintf(stderr, "kernelhost: accept: %s\n", std::strerror(errno));
      break;
    }
    // A client the host cannot give a thread (the system's limit reached) is refused; the
    // others are still served.
    try {
      std::thread(serve, client).detach();
    } catch (const std::system_error &e) {
      std::fprintf(stderr, "kernelhost: client refused: cannot start its thread: %s\n", e.what());
      close(client);
    }
  }
  unlink(socket_path.c_str());
  std::fflush(nullptr);
  _exit(1);
}
