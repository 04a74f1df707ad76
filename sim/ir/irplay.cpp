// irplay: plays IR timings into the simulated receiver of a running remoted, as a remote control
// in front of the box would send them. Reads the text of the Linux IR tools (LIRC's mode2 and
// "mode2 -m", ir-ctl's output and files: see parse_capture), turns each message into sample bytes
// at the receiver's sample period (the one remoted set, or --rate) and feeds them as the AVR's
// frames once the message has been sent, then waits the gap that follows it. Integrators replay
// real captures of their remotes this way. The whole text is read first: a line it cannot read
// is reported with its number and nothing is played.
//
//   irplay [--state DIR] [--device NAME] [--rate HZ] [--fast]
//          [--sampling [--jitter US] [--seed N]] [FILE]
//   irplay --help
//
// --state defaults to $HWSIM_STATE, --device to "ir"; FILE defaults to standard input; --fast
// feeds without waiting (the time-outs of held keys then do not run between messages). Runs are
// rounded to the nearest whole period (at least one), or with --sampling counted as the AVR's
// samples fall into them (irsim::sampler: a random sampling phase per message, edges moved by
// up to --jitter µs, seeded by --seed, default 1). A receiver that no program has open gets the
// samples all the same, with a warning.
#include <fcntl.h>
#include <getopt.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "hwsim/hwsim.hpp"
#include "irencode.hpp"
#include "sampler.hpp"
#include "vela/cli.hpp"
#include "vela/clock.hpp"
#include "vela/hex.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: irplay [--state DIR] [--device NAME] [--rate HZ] [--fast]\n"
    "              [--sampling [--jitter US] [--seed N]] [FILE]\n"
    "  --state DIR    the simulated machine (default: $HWSIM_STATE)\n"
    "  --device NAME  the IR receiver (default: ir)\n"
    "  --rate HZ      sample rate (default: the one remoted set)\n"
    "  --fast         feed without waiting between messages\n"
    "  --sampling     count runs as the receiver's samples fall (random phase per message)\n"
    "  --jitter US    with --sampling: move each edge by up to US microseconds at random\n"
    "  --seed N       with --sampling: seed of the phases and the jitter (default 1)\n"
    "  FILE           capture text (default or \"-\": standard input)\n";

void pause_us(double us) {
  if (us <= 0) return;
  vela::clock().sleep_us(static_cast<int64_t>(us));
}

std::string hex(const std::vector<unsigned char> &b) {
  std::string s;
  for (unsigned char c : b) vela::hex::append(s, c, true);
  return s;
}

// Whether a program has the device open: its wake FIFO then has a reader (the simulation keeps
// it open for every open device).
bool receiver_open(const hwsim::Machine &machine, const std::string &device) {
  int fd = ::open(machine.path(device + "/wake").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;  // ENXIO: no reader; ENOENT: never opened
  ::close(fd);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  std::string state, device = "ir", file;
  int rate = 0;
  bool fast = false, sampling = false;
  double jitter = 0;
  unsigned seed = 1;
  static const option longopts[] = {{"state", required_argument, nullptr, 's'},
                                    {"device", required_argument, nullptr, 'd'},
                                    {"rate", required_argument, nullptr, 'r'},
                                    {"fast", no_argument, nullptr, 'f'},
                                    {"sampling", no_argument, nullptr, 'S'},
                                    {"jitter", required_argument, nullptr, 'j'},
                                    {"seed", required_argument, nullptr, 'e'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, ":", longopts, nullptr)) != -1;) {
    switch (c) {
      case 's': state = optarg; break;
      case 'd': device = optarg; break;
      case 'r': {
        char *end = nullptr;
        errno = 0;
        long v = std::strtol(optarg, &end, 10);
        if (!*optarg || *end || errno || v <= 0 || v > 1000000)
          return vela::cli::misuse("irplay", std::string("--rate: not a rate in Hz: ") + optarg, kUsage);
        rate = static_cast<int>(v);
        break;
      }
      case 'f': fast = true; break;
      case 'S': sampling = true; break;
      case 'j': {
        char *end = nullptr;
        jitter = std::strtod(optarg, &end);
        if (!*optarg || *end || !(jitter >= 0 && jitter <= 100000))
          return vela::cli::misuse("irplay", std::string("--jitter: not a number of microseconds: ") + optarg, kUsage);
        break;
      }
      case 'e': {
        char *end = nullptr;
        errno = 0;
        unsigned long v = std::strtoul(optarg, &end, 0);
        if (!*optarg || *optarg == '-' || *end || errno || v > 0xffffffffUL)
          return vela::cli::misuse("irplay", std::string("--seed: not a number: ") + optarg, kUsage);
        seed = static_cast<unsigned>(v);
        break;
      }
      case 'h': return vela::cli::help(kUsage);
      default: return vela::cli::misuse("irplay", vela::cli::option_error(c, argv, longopts), kUsage);
    }
  }
  if (argc - optind > 1)
    return vela::cli::misuse("irplay", std::string("one FILE at most: ") + argv[optind + 1], kUsage);
  if (!sampling && (jitter > 0 || seed != 1))
    return vela::cli::misuse("irplay", "--jitter and --seed go with --sampling", kUsage);
  if (optind < argc) file = argv[optind];
  if (state.empty()) {
    const char *s = std::getenv(hwsim::kStateEnv);
    if (!s || !*s) {
      std::fprintf(stderr, "irplay: no machine: give --state DIR or set %s\n", hwsim::kStateEnv);
      return 1;
    }
    state = s;
  }
  std::stringstream text;
  if (file.empty() || file == "-") {
    text << std::cin.rdbuf();
  } else {
    std::ifstream in(file);
    if (!in) {
      std::fprintf(stderr, "irplay: %s: %s\n", file.c_str(), std::strerror(errno));
      return 1;
    }
    text << in.rdbuf();
  }
  std::vector<irsim::message> messages;
  std::string err;
  if (!irsim::parse_capture(text.str(), messages, err)) {
    std::fprintf(stderr, "irplay: %s: %s\n", file.empty() ? "<stdin>" : file.c_str(), err.c_str());
    return 1;
  }
  hwsim::Machine machine(state);
  if (!machine.exists() || !machine.device_config(device)) {
    std::fprintf(stderr, "irplay: no device \"%s\" in the machine %s\n", device.c_str(), state.c_str());
    return 1;
  }
  // Nobody reading the receiver (remoted not running, or on another machine): the samples only
  // wait in its queue, which is rarely what was meant.
  if (!messages.empty() && !receiver_open(machine, device)) {
    std::fprintf(stderr,
                 "irplay: warning: no program has the receiver \"%s\" of %s open: the samples "
                 "wait in its queue\n",
                 device.c_str(), state.c_str());
  }
  std::optional<irsim::sampler> receiver;
  for (const auto &m : messages) {
    // Whole microseconds, as the AVR takes its period.
    double period = rate > 0 ? 1000000 / rate
                             : static_cast<double>(hwsim::Settings(machine.path(device + "/settings")).get_number("period", 52));
    if (sampling && (!receiver || receiver->period_us() != period)) receiver.emplace(period, jitter, seed++);
    double length = 0;
    for (const auto &r : m.r) length += r.us;
    if (!fast) pause_us(length);  // the message is on its way
    auto samples = receiver ? receiver->samples(m.r, m.gap_us) : irsim::to_samples_period(m.r, period, m.gap_us);
    std::vector<std::string> args{"feed", "samples:" + hex(samples)};
    int status;
    {
      hwsim::Lock lock(machine);
      hwsim::Device *d = machine.device(device, &err);
      if (!d) {
        std::fprintf(stderr, "irplay: %s\n", err.c_str());
        return 1;
      }
      status = d->control(args, std::cout, std::cerr);
    }
    if (status != 0) return 1;
    if (!fast) pause_us(m.gap_us);
  }
  return 0;
}
