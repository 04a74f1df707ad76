// sapget: fetches one named file from a multicast carousel. It waits on a SAP channel for the
// announcement whose session name is the wanted file, joins the data group the announcement
// names, gathers the numbered blocks in memory in any order and writes the file to a path or
// to standard output. Every diagnostic goes to standard error.
//
// The announced block count and size come from the network and decide what is held in memory,
// so both are bounded (see the -m option). A file is first written under a temporary name beside
// the output path and renamed into place when complete: a failed or interrupted run never leaves
// a partial file behind and never spoils a file that was already there.
#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "announcement.hpp"
#include "assembly.hpp"
#include "vela/clock.hpp"

namespace {

using sapget::announcement;
using sapget::block_header;
using sapget::max_packet;

constexpr const char *default_channel = "224.2.127.254";
constexpr int default_port = 9875;
constexpr int default_max_mb = 64;
// Beyond the byte limit, the block count alone is bounded: each block costs a pointer and an
// allocation of its own, whatever its size.
constexpr unsigned long max_blocks = 1UL << 20;
constexpr size_t max_block_size = max_packet - block_header;

struct options {
  std::string outfile;  // empty: standard output
  int rx_timeout = 30;
  int dl_timeout = 300;
  std::string channel = default_channel;
  int port = default_port;
  int max_mb = default_max_mb;
  std::string filename;
};

enum channel_state { channel_init = 1, channel_open = 2 };

struct channel {
  sockaddr_in addr{};
  int fd = -1;
  channel_state state = channel_init;
};

struct receive_state {
  channel sap, data;
  bool active = false;  // a download has been set up and not dropped since
  uint64_t id = 0, version = 0;
  sapget::assembly file;
  options opt;
  bool started = false;  // options accepted: the clean-up reports from here on
  bool saved = false;
  std::string partial;   // temporary file being written, empty when none
  int result = 0;
};

receive_state rx;

volatile sig_atomic_t pending_signal = 0;
int signal_pipe[2] = {-1, -1};

const char *output_name() { return rx.opt.outfile.empty() ? "<stdout>" : rx.opt.outfile.c_str(); }

[[noreturn]] void quit(int code) {
  rx.result = code;
  std::exit(code);
}

[[noreturn]] void fatal_errno(const char *format, const char *what = nullptr) {
  int e = errno;
  if (what) std::fprintf(stderr, format, what, std::strerror(e));
  else std::fprintf(stderr, format, std::strerror(e));
  quit(e ? e : -1);
}

void close_channel(channel &c) {
  if (c.fd >= 0) ::close(c.fd);
  c.fd = -1;
  c.state = channel_init;
}

void free_blocks() { rx.file.clear(); }

// Runs at every exit: nothing of a failed run stays behind.
void cleanup() {
  ::alarm(0);
  close_channel(rx.sap);
  close_channel(rx.data);
  if (rx.started) {
    if (rx.saved) {
      std::fprintf(stderr, "Completed save to output file %s, exiting with result %d.\n", output_name(), rx.result);
    } else if (!rx.partial.empty()) {
      // Only the temporary file is deleted; the output path keeps what it held.
      std::fprintf(stderr, "Deleting partial output file %s, exiting with result %d.\n", rx.partial.c_str(), rx.result);
    } else {
      std::fprintf(stderr, "Nothing written to %s, exiting with result %d.\n", output_name(), rx.result);
    }
  }
  if (!rx.partial.empty()) {
    ::unlink(rx.partial.c_str());
    rx.partial.clear();
  }
  free_blocks();
}

// Signals only note themselves; the program acts on them at its next step, where exiting and
// the clean-up are safe.
void on_signal(int sig) {
  if (!pending_signal) pending_signal = sig;
  int saved_errno = errno;
  [[maybe_unused]] ssize_t n = ::write(signal_pipe[1], "", 1);
  errno = saved_errno;
}

void check_signal() {
  int sig = pending_signal;
  if (!sig) return;
  if (sig == SIGALRM) {
    std::fprintf(stderr, "Timeout on download.  Giving up.\n");
    quit(2);
  }
  std::fprintf(stderr, "Non-alarm signal. Quitting.\n");
  quit(3);
}

bool install_signals() {
  if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGALRM, SIGINT, SIGTERM, SIGHUP})
    if (::sigaction(sig, &sa, nullptr) != 0) return false;
  // A closed standard output shows as a failed write, handled like any other.
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}

[[noreturn]] void usage(const char *argv0) {
  const char *base = std::strrchr(argv0, '/');
  base = base ? base + 1 : argv0;
  std::fprintf(stderr, "\nUsage:\n\t%s [-o outfile] [-t timeout] [-T timeout] [-m max-size]\n", base);
  std::fprintf(stderr, "\t\t-c SAPIP -p port filename\n\n");
  std::fprintf(stderr, "\t-o outfile        \tSave file as name [stdout].\n");
  std::fprintf(stderr, "\t-t receive-timeout\tTimeout in seconds to get desired announcment. [30]\n\n");
  std::fprintf(stderr, "\t-T download-timeout\tTimeout in seconds for whole download. [300]\n\n");
  std::fprintf(stderr, "\t-m max-size       \tLargest file accepted, in megabytes. [%d]\n\n", default_max_mb);
  std::fprintf(stderr, "\t-c multicast-IP   \tName or IP for multicast SAP channel. [%s].\n", default_channel);
  std::fprintf(stderr, "\t-p port           \tPort for multicast SAP channel. [%d]\n", default_port);
  std::fprintf(stderr, "\t   filename       \tRetrieve filename. Required parameter.\n\n");
  std::fprintf(stderr, "Valid values for port are [1025...32767].\n");
  std::fprintf(stderr, "Valid values for timeouts are [1...1200].\n");
  std::fprintf(stderr, "Valid values for max-size are [1...1024].\n");
  std::fprintf(stderr, "Filenames must be between 3 and 64 characters.\n\n");
  std::fprintf(stderr, "Missing or invalid parameter(s), exiting.\n\n");
  quit(1);
}

bool decimal(const char *s, int &value) {
  if (!s || !*s) return false;
  char *end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 10);
  if (errno || *end || v < -1000000 || v > 1000000) return false;
  value = static_cast<int>(v);
  return true;
}

void read_options(int argc, char **argv) {
  options &o = rx.opt;
  bool ok = true;
  int c;
  opterr = 0;
  while ((c = ::getopt(argc, argv, "o:t:T:c:p:m:")) != -1) {
    switch (c) {
      case 'o': o.outfile = optarg; ok = ok && o.outfile.size() >= 3 && o.outfile.size() <= 64; break;
      case 't': ok = ok && decimal(optarg, o.rx_timeout); break;
      case 'T': ok = ok && decimal(optarg, o.dl_timeout); break;
      case 'c': o.channel = optarg; break;
      case 'p': ok = ok && decimal(optarg, o.port); break;
      case 'm': ok = ok && decimal(optarg, o.max_mb); break;
      default: ok = false;
    }
  }
  if (optind + 1 != argc) ok = false;
  else o.filename = argv[optind];
  auto within = [](int v, int lo, int hi) { return v >= lo && v <= hi; };
  ok = ok && within(static_cast<int>(o.filename.size()), 3, 64) && within(o.port, 1025, 32767) &&
       within(o.rx_timeout, 1, 1200) && within(o.dl_timeout, 1, 1200) && within(o.max_mb, 1, 1024) &&
       !o.channel.empty();
  if (!ok) usage(argv[0]);

  std::fprintf(stderr, "%s starting.  Options:\n", argv[0]);
  std::fprintf(stderr, "  RX filename  : %s\n", o.filename.c_str());
  std::fprintf(stderr, "  Save to      : %s\n", output_name());
  std::fprintf(stderr, "  RX channel   : %s\n", o.channel.c_str());
  std::fprintf(stderr, "  RX port      : %d\n", o.port);
  std::fprintf(stderr, "  Timeouts     : %d / %d\n", o.rx_timeout, o.dl_timeout);
  std::fprintf(stderr, "  Max size     : %d MB\n", o.max_mb);
}

void open_channel(channel &c, const std::string &host, unsigned port) {
  if (c.state != channel_init) {
    std::fprintf(stderr, "open_channel(), state != INIT.\n");
    quit(-1);
  }
  hostent *h;
  while ((h = ::gethostbyname(host.c_str())) == nullptr && h_errno == TRY_AGAIN) {
    check_signal();
    vela::clock().sleep_ms(1000);
  }
  if (!h || h->h_addrtype != AF_INET || !h->h_addr_list[0]) {
    const char *format = "An unknown error occurred while looking up (%s).\n";
    if (!h && h_errno == HOST_NOT_FOUND) format = "The specified host (%s) is unknown.\n";
    else if (!h && h_errno == NO_RECOVERY) format = "A name server error occurred while looking up (%s).\n";
    else if (!h && h_errno == NO_DATA) format = "The requested name (%s) does not have an IP address.\n";
    std::fprintf(stderr, format, host.c_str());
    quit(1);
  }
  c.addr = {};
  c.addr.sin_family = AF_INET;
  c.addr.sin_port = htons(static_cast<uint16_t>(port));
  std::memcpy(&c.addr.sin_addr, h->h_addr_list[0], sizeof c.addr.sin_addr);

  c.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (c.fd < 0) fatal_errno("open_channel() failed calling socket(), system error:\n  %s\n");
  int one = 1;
  if (::setsockopt(c.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    fatal_errno("open_channel() failed calling setsockopt(), system error:\n  %s\n");
  if (::bind(c.fd, reinterpret_cast<sockaddr *>(&c.addr), sizeof c.addr) != 0)
    fatal_errno("open_channel() failed calling bind(), system error: \n  %s\n");
  ip_mreq mreq{};
  mreq.imr_multiaddr = c.addr.sin_addr;
  mreq.imr_interface.s_addr = htonl(INADDR_ANY);
  if (::setsockopt(c.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0)
    fatal_errno("setsockopt failed adding multicast membership, system error:\n  %s\n");
  c.state = channel_open;
}

// One datagram into `buf`; returns its full length. A datagram that does not fit is fatal.
size_t receive(const channel &c, uint8_t *buf, const char *truncated) {
  ssize_t n;
  // eintr: a signal is acted on before the receive goes on.
  while ((n = ::recv(c.fd, buf, max_packet, MSG_TRUNC)) < 0 && errno == EINTR) check_signal();
  if (n < 0) fatal_errno("recv() failed, system error:\n  %s\n");
  if (static_cast<size_t>(n) > max_packet) {
    std::fprintf(stderr, truncated, static_cast<int>(n), static_cast<int>(max_packet));
    quit(-1);
  }
  return static_cast<size_t>(n);
}

// Drops the download in progress: its data channel and every block.
void drop_download() {
  close_channel(rx.data);
  free_blocks();
  rx.active = false;
}

// Handles one SAP packet; true when it starts a new download.
bool handle_announcement(const uint8_t *buf, size_t len) {
  announcement a;
  if (!sapget::parse_sap_packet({buf, len}, a)) return false;
  std::fprintf(stderr, "SAP/SDP announcement:\n  Session: '%s'\n  ID     : %" PRIu64 "\n  Version: %" PRIu64 "\n",
               a.session.empty() ? "null" : a.session.c_str(), a.id, a.version);
  std::fprintf(stderr, "  md5    : %s\n  IP:PORT: %s:%u\n  Ver-str: %s\n", a.digest.empty() ? "null" : a.digest.c_str(),
               a.address.c_str(), a.port, a.version_text.c_str());

  if (a.session.compare(0, 64, rx.opt.filename, 0, 64) != 0) return false;

  if (rx.active && a.id == rx.id && a.version == rx.version) {
    unsigned long got = rx.file.received();
    if (got > 0) {
      std::fprintf(stderr, "Duplicate announcement received, discarding rx->blocks=%lu ...\n", got);
      return false;
    }
    std::fprintf(stderr, "!!!!!!!!!!!!!!! Duplicate announcement received but we haven't recievd any data, rejoining ...\n");
  }

  // The announcement decides what is held in memory: refuse what cannot be sound.
  if (a.block_size > max_block_size) {
    std::fprintf(stderr, "Announced block size %lu is larger than a data packet carries (%zu), refusing it.\n",
                 a.block_size, max_block_size);
    quit(EINVAL);
  }
  const unsigned long limit = static_cast<unsigned long>(rx.opt.max_mb) << 20;
  if (a.block_count > max_blocks || a.block_count > limit / a.block_size) {
    std::fprintf(stderr,
                 "Announced file of %lu blocks of %lu bytes exceeds the limit of %lu bytes and %lu blocks, refusing it.\n",
                 a.block_count, a.block_size, limit, max_blocks);
    quit(EFBIG);
  }

  std::fprintf(stderr, "Valid announcement. Setting up, starting data rx from %s:%ud\n", a.address.c_str(), a.port);
  if (rx.data.state == channel_open) {
    std::fprintf(stderr, "(Receive was already in progress, discarding it...)\n");
    drop_download();
  }
  try {
    rx.file.start(a.block_size, a.block_count);
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "Out of memory allocating block array of %ld pointers.\n", static_cast<long>(a.block_count));
    quit(ENOMEM);
  }
  rx.id = a.id;
  rx.version = a.version;
  rx.active = true;
  open_channel(rx.data, a.address, a.port);
  return true;
}

constexpr long new_file = -1;  // the block starts another file: drop everything
constexpr long ignored = -2;   // the datagram was not a block

// Handles one data datagram; returns the number of blocks still missing, or one of the above.
long handle_block(const uint8_t *buf, size_t len) {
  sapget::block_info info;
  const sapget::block_result r = rx.file.add({buf, len}, info);
  using sapget::block_result;
  if (r == block_result::too_short) {
    std::fprintf(stderr, "Ignoring data packet of %zu bytes, shorter than a block header.\n", len);
    return ignored;
  }
  if (r == block_result::bad_number) {
    std::fprintf(stderr, "Block number (%lu) is >= block_count (%lu)!\n", info.index, rx.file.block_count());
    quit(-1);
  }
  if (info.first) std::fprintf(stderr, "First data block received for file_id %d.\n", info.flag);
  switch (r) {
    case block_result::new_file:
      std::fprintf(stderr, "Data block id flag changed, indicating new file!\n");
      return new_file;
    case block_result::bad_size:
      std::fprintf(stderr, "rx->block_size (%d) != actual block size (%d)!\n", static_cast<int>(rx.file.block_size()),
                   static_cast<int>(info.size));
      quit(-1);
    case block_result::no_memory:
      std::fprintf(stderr, "handle_data_packet() oom allocating %d bytes.\n", static_cast<int>(info.size));
      quit(-12);
    case block_result::stored:
      if (info.index % 1024 == 0)
        std::fprintf(stderr, "Stored %d blocks: #%lu / %lu, %d bytes/block, %lu remain\n", 1024, info.index,
                     rx.file.block_count(), static_cast<int>(info.size), rx.file.missing());
      break;
    case block_result::duplicate:
      if (info.index % 1024 == 0)
        std::fprintf(stderr, "Already had block #%lu / %lu, %lu remaining.\n", info.index, rx.file.block_count(),
                     rx.file.missing());
      break;
    default:
      break;
  }
  return static_cast<long>(rx.file.missing());
}

// Deadlines in milliseconds on the process clock.
int64_t after(int seconds) { return vela::clock().monotonic_ms() + int64_t{seconds} * 1000; }

bool passed(int64_t deadline) { return vela::clock().monotonic_ms() >= deadline; }

// Whether poll saw data, an error or an end on the descriptor (select's "readable").
bool readable(const pollfd &p) { return p.revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL); }

// Receives until the file is complete (0), nothing came in time (-1) or a socket reported an
// exceptional condition (-2).
int get_file() {
  std::fprintf(stderr, "Joining SAP channel and waiting for announcements...\n");
  open_channel(rx.sap, rx.opt.channel, static_cast<unsigned>(rx.opt.port));
  int64_t deadline = after(rx.opt.rx_timeout);
  std::vector<uint8_t> buf(max_packet);

  for (;;) {
    // The announcements, the signal pipe and, while a download runs, its data channel; an
    // exceptional condition (POLLPRI) on a channel ends the wait as select's did.
    const bool data_open = rx.data.state == channel_open;
    pollfd fds[3] = {{rx.sap.fd, POLLIN | POLLPRI, 0},
                     {signal_pipe[0], POLLIN, 0},
                     {data_open ? rx.data.fd : -1, POLLIN | POLLPRI, 0}};
    int n = vela::clock().poll(fds, data_open ? 3 : 2, rx.opt.rx_timeout * 1000);
    if (n < 0 && errno == EINTR) {  // eintr: a signal is acted on before the wait goes on
      check_signal();
      continue;
    }
    if (n < 0) fatal_errno("get_file() failed calling select(), system error:\n  %s\n");
    check_signal();
    if (n == 0) return -1;
    if ((fds[0].revents & POLLPRI) || (data_open && (fds[2].revents & POLLPRI))) return -2;

    // Data first: an announcement may replace the data channel.
    if (data_open && readable(fds[2])) {
      size_t len = receive(rx.data, buf.data(), "Truncated Data packet! length %d, buffer size %d\n");
      long left = handle_block(buf.data(), len);
      if (left == new_file) {
        drop_download();
      } else if (left > 0) {
        ::alarm(static_cast<unsigned>(rx.opt.rx_timeout));
        deadline = after(rx.opt.rx_timeout);
      } else if (left == 0) {
        return 0;
      }
    }
    if (readable(fds[0])) {
      size_t len = receive(rx.sap, buf.data(), "Truncated SAP packet! length %d, buffer size %d\n");
      if (handle_announcement(buf.data(), len)) deadline = after(rx.opt.dl_timeout);
    }
    if (passed(deadline)) return -1;
  }
}

bool write_all(int fd, const uint8_t *p, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) {  // eintr: a signal is acted on before the write goes on
      check_signal();
      continue;
    }
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void save_file() {
  int fd = STDOUT_FILENO;
  const bool to_file = !rx.opt.outfile.empty();
  if (to_file) {
    std::string tmpl = rx.opt.outfile + ".part.XXXXXX";
    fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      std::fprintf(stderr, "fopen(%s, %s) failed, system error:\n  %s\n", output_name(), "w", std::strerror(e));
      quit(e);
    }
    rx.partial = tmpl;
    // The finished file gets the permissions a newly created file would have.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
  }
  std::fprintf(stderr, "Saving %lu blocks of size %d to file '%s'...\n", rx.file.block_count(),
               static_cast<int>(rx.file.block_size()), output_name());
  for (unsigned long i = 0; i < rx.file.block_count(); ++i) {
    check_signal();
    const std::span<const uint8_t> b = rx.file.block(i);
    if (b.empty()) {
      std::fprintf(stderr, "save_file: block #%lud is missing!\n", i);
      quit(-1);
    }
    const size_t size = b.size();
    if (!write_all(fd, b.data(), size)) {
      int e = errno;
      std::fprintf(stderr, "save_file: safe_fwrite(%s, block %ld of %ld, size %zud):\n %s\n", output_name(),
                   static_cast<long>(i), static_cast<long>(rx.file.block_count()), size, std::strerror(e));
      quit(e ? e : EIO);
    }
  }
  if (to_file) {
    if (::fsync(fd) != 0) {
      int e = errno;
      std::fprintf(stderr, "save_file failed on fflush(%s), system error:\n %s\n", output_name(), std::strerror(e));
      ::close(fd);
      quit(e);
    }
    if (::close(fd) != 0) fatal_errno("save_file failed on fclose(%s), system error:\n %s\n", output_name());
    if (::rename(rx.partial.c_str(), rx.opt.outfile.c_str()) != 0)
      fatal_errno("save_file failed on rename(%s), system error:\n %s\n", output_name());
    rx.partial.clear();
  }
  rx.saved = true;
}

}  // namespace

int main(int argc, char **argv) {
  std::atexit(cleanup);
  read_options(argc, argv);
  rx.started = true;
  if (!install_signals()) {
    std::fprintf(stderr, "main(): couldn't install signal handlers.\n");
    quit(errno ? errno : -1);
  }
  ::alarm(static_cast<unsigned>(rx.opt.dl_timeout));

  int result = get_file();
  if (result == -1) std::fprintf(stderr, "%s: get_file timed out.\n", argv[0]);
  if (result == -2) std::fprintf(stderr, "%s: Exception on network socket.\n", argv[0]);
  if (result == 0) {
    // Everything is here: writing it out is no longer part of the download's time.
    ::alarm(0);
    save_file();
  }
  quit(result);
}
