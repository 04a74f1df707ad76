// ircapture: prints what the box's IR receiver delivers as the text of LIRC's mode2 ("pulse N",
// "space N" in microseconds, "timeout N" where a message ends), so that a remote captured on a
// box replays on a PC (irplay, ir-ctl --send) and is read like a capture made there.
//
//   ircapture [--device PATH] [--rate HZ] [--count N] [--time S] [--idle MS]
//
// The receiver and its rate are those of /etc/ir.conf ("device", "samplerate"), else /dev/i2c-1
// at 19230 Hz. It runs until N messages ended (--count), S seconds passed (--time), or a hang-up,
// interrupt or terminate signal; then the run in progress is printed too. --idle is the silence
// after a space that ends a message (default 200 ms). The receiver has one reader: while remoted
// runs it takes the samples, so ircapture refuses to start and says so.
// Exit status: 0 at a limit or a signal, 1 when the receiver cannot be used, 2 for a command line
// that cannot be read.
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "conf.h"
#include "mode2.hpp"
#include "oxir.h"
#include "vela/clock.hpp"
#include "vela/cli.hpp"
#include "velapath.h"

namespace {

constexpr std::string_view kUsage =
    "usage: ircapture [--device PATH] [--rate HZ] [--count N] [--time S] [--idle MS]\n"
    "  --device PATH  the IR receiver (default: device of /etc/ir.conf, else /dev/i2c-1)\n"
    "  --rate HZ      sample rate (default: samplerate of /etc/ir.conf, else 19230)\n"
    "  --count N      stop after N messages\n"
    "  --time S       stop after S seconds\n"
    "  --idle MS      silence after a space that ends a message (default 200)\n";

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// The VELA_ROOT a process runs with ("" when unset), or nullopt when its environment cannot be
// read.
std::optional<std::string> box_root_of(const std::string &pid) {
  std::ifstream env("/proc/" + pid + "/environ", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
  if (!env.good() && !env.eof()) return std::nullopt;
  if (all.empty()) return std::nullopt;  // a process that is ending shows no environment
  std::string root;
  std::istringstream vars(all);
  for (std::string var; std::getline(vars, var, '\0');)
    if (var.rfind("VELA_ROOT=", 0) == 0) root = var.substr(10);
  return root;
}

// The pid of a remoted of this box (the same VELA_ROOT), or 0: it would take the receiver's
// samples. One whose environment cannot be read is ending (or no process of ours) and is passed.
long remoted_pid() {
  const char *own = std::getenv("VELA_ROOT");
  std::string root = own ? own : "";
  DIR *proc = ::opendir("/proc");
  if (!proc) return 0;
  long found = 0;
  while (dirent *e = ::readdir(proc)) {
    char *end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end || pid <= 0 || pid == ::getpid()) continue;
    std::ifstream comm(std::string("/proc/") + e->d_name + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name != "remoted") continue;
    auto theirs = box_root_of(e->d_name);
    if (theirs && *theirs == root) {
      found = pid;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

bool number(const char *text, long long lo, long long hi, long long &v) {
  char *end = nullptr;
  errno = 0;
  v = std::strtoll(text, &end, 10);
  return *text && !*end && !errno && v >= lo && v <= hi;
}

}  // namespace

int main(int argc, char **argv) {
  std::string device;
  long long rate = -1, count = 0, seconds = 0, idle_ms = 200;
  static const option longopts[] = {{"device", required_argument, nullptr, 'd'}, {"rate", required_argument, nullptr, 'r'},
                                    {"count", required_argument, nullptr, 'c'},  {"time", required_argument, nullptr, 't'},
                                    {"idle", required_argument, nullptr, 'i'},   {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, ":", longopts, nullptr)) != -1;) {
    auto bad = [&](const char *what) {
      return vela::cli::misuse("ircapture", std::string(what) + optarg, kUsage);
    };
    switch (c) {
      case 'd': device = optarg; break;
      case 'r':
        if (!number(optarg, 1, 1000000, rate)) return bad("--rate: not a rate in Hz: ");
        break;
      case 'c':
        if (!number(optarg, 1, 1000000000, count)) return bad("--count: not a number of messages: ");
        break;
      case 't':
        if (!number(optarg, 1, 1000000, seconds)) return bad("--time: not a number of seconds: ");
        break;
      case 'i':
        if (!number(optarg, 1, 60000, idle_ms)) return bad("--idle: not a number of milliseconds: ");
        break;
      case 'h': return vela::cli::help(kUsage);
      default: return vela::cli::misuse("ircapture", vela::cli::option_error(c, argv, longopts), kUsage);
    }
  }
  if (optind < argc) return vela::cli::misuse("ircapture", std::string("no arguments: ") + argv[optind], kUsage);

  // The receiver and rate remoted uses, unless given.
  if (device.empty() || rate < 0) {
    std::string conf = vela::path("/etc/ir.conf");
    if (::access(conf.c_str(), R_OK) == 0 && loadconf(conf.c_str())) {
      conflist *d = findconfvalue(confglobal, "device");
      if (device.empty() && d && d->str && *d->str) device = d->str;
      conflist *s = findconfvalue(confglobal, "samplerate");
      long long r;
      if (rate < 0 && s && s->str && number(s->str, 1, 1000000, r)) rate = r;
      delconflist(confglobal);
      delconflist(confroot);
    }
  }
  if (device.empty()) device = "/dev/i2c-1";
  if (rate < 0) rate = 0;  // the receiver's default
  if (long pid = remoted_pid()) {
    std::fprintf(stderr,
                 "ircapture: remoted (pid %ld) is reading the receiver: stop it first, the receiver's "
                 "samples go to one reader only\n",
                 pid);
    return 1;
  }

  // liboxir reports checksum errors on standard output: they go to standard error here, so that
  // standard output is capture text only.
  int text_fd = ::dup(STDOUT_FILENO);
  std::FILE *text = text_fd >= 0 ? ::fdopen(text_fd, "w") : nullptr;
  if (!text || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::fprintf(stderr, "ircapture: standard output: %s\n", std::strerror(errno));
    return 1;
  }

  std::string path = device[0] == '/' ? vela::path(device) : device;
  int fd = ir_open(path.c_str());
  if (fd < 0) {
    std::fprintf(stderr, "ircapture: cannot open the receiver %s\n", device.c_str());
    return 1;
  }
  int set = ir_setbaudrate(fd, static_cast<int>(rate));
  if (set == 0) {
    std::fprintf(stderr, "ircapture: the receiver %s does not take the sample rate %lld Hz\n", device.c_str(), rate);
    ir_close(fd);
    return 1;
  }
  const int period = 1000000 / set;  // whole microseconds, as the receiver takes it
  std::fprintf(stderr, "ircapture: reading %s at %d Hz (%d µs samples)\n", device.c_str(), set, period);

  // Signals end the capture between two reads: blocked except while waiting for the receiver.
  sigset_t stop_signals, wait_mask;
  sigemptyset(&stop_signals);
  for (int s : {SIGHUP, SIGINT, SIGTERM}) {
    sigaddset(&stop_signals, s);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(s, &sa, nullptr);
  }
  sigprocmask(SIG_BLOCK, &stop_signals, &wait_mask);
  sigdelset(&wait_mask, SIGHUP);
  sigdelset(&wait_mask, SIGINT);
  sigdelset(&wait_mask, SIGTERM);

  vela::ircapture::mode2_writer writer(period);
  auto emit = [&](const std::string &s) {
    if (s.empty()) return;
    std::fputs(s.c_str(), text);
    std::fflush(text);
  };
  const int64_t start = vela::clock().monotonic_ms();
  int64_t last_data = start;
  unsigned char buf[256];
  while (!g_stop && (count == 0 || writer.messages() < count)) {
    int64_t now = vela::clock().monotonic_ms();
    if (seconds > 0 && now - start >= seconds * 1000) break;
    int n = ir_read(fd, buf, sizeof buf);
    if (n > 0) {
      emit(writer.add({buf, static_cast<size_t>(n)}));
      last_data = now;
      continue;
    }
    int64_t wait = last_data + idle_ms - now;
    if (wait <= 0) {
      emit(writer.idle());
      wait = -1;
    }
    if (seconds > 0) {
      int64_t left = start + seconds * 1000 - now;
      wait = wait < 0 ? left : std::min(wait, left);
    }
    pollfd p{fd, POLLIN, 0};
    // eintr: the signal that ends the capture interrupts the wait; the loop looks at it.
    if (vela::clock().poll(&p, 1, static_cast<int>(wait), &wait_mask) < 0 && errno != EINTR) {
      std::fprintf(stderr, "ircapture: waiting for the receiver: %s\n", std::strerror(errno));
      break;
    }
  }
  emit(writer.finish());
  ir_close(fd);
  std::fclose(text);
  return 0;
}
