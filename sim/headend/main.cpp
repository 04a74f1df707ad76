// headend: the boot server's multicast side for tests and the demo. Announces a carousel's SDP
// over SAP, sends the file as a carousel with the faults asked for, and writes the matching SDP
// file for vbc_getfile.
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "headend.hpp"
#include "vela/cli.hpp"

namespace {

// Text printed by --help and handed to vela::cli::misuse on every usage error; the defaults it
// names are the initialisers in Options, so a default changed in one place must be changed in the
// other too.
const char kHelp[] =
    "usage: headend [options]\n"
    "Sends a file as a multicast carousel and announces its SDP description over SAP.\n"
    "\n"
    "Carousel:\n"
    "  --file PATH             file to send (without it only --announce texts are sent)\n"
    "  --group ADDR:PORT       carousel group and port (default 239.192.0.1:4001)\n"
    "  --blocksize N           datagram size including the 12-byte header (default 1036)\n"
    "  --index N               object index (default 1)\n"
    "  --version N             object version (default 1)\n"
    "  --name TEXT             session name (default: the file's base name)\n"
    "  --carousel NAME         media format of the m= line (default X-velaboot-software)\n"
    "  --rate N                datagrams per second, 0 for as fast as possible (default 2000)\n"
    "  --turns N               stop after N turns of the carousel (default: run until stopped)\n"
    "  --turn-gap MS           pause after each turn (default 0)\n"
    "  --duration S            stop after S seconds\n"
    "\n"
    "Faults:\n"
    "  --loss PCT              drop this percentage of blocks\n"
    "  --duplicate PCT         send this percentage of blocks twice\n"
    "  --reorder N             shuffle the blocks within windows of N\n"
    "  --shuffle               send each turn in a random order\n"
    "  --foreign PCT           also send blocks of another object (index + 1) on the group\n"
    "  --wrong-size PCT        also send blocks one byte short\n"
    "  --new-version-after N   raise the object version after N datagrams\n"
    "  --wrong-md5             announce a wrong MD5 sum\n"
    "  --md5-upper             write the MD5 sum in upper case\n"
    "  --seed N                seed of the fault generator (default 1)\n"
    "\n"
    "Announcements:\n"
    "  --sap ADDR:PORT         SAP group and port (default 239.255.255.255:4000)\n"
    "  --sap-interval MS       time between two announcements (default 1000)\n"
    "  --no-payload-type       leave out the \"application/sdp\" payload type\n"
    "  --no-sap                announce nothing\n"
    "  --announce FILE         also announce this SDP text as it is (repeatable)\n"
    "\n"
    "Output:\n"
    "  --sdp-out PATH          write the carousel's SDP file (before sending starts)\n"
    "  --help                  this text\n";

// Set only by on_signal and handed to Headend::run as its stop flag; atomic so the write made in
// the signal handler is seen by the sending loop.
std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }

// Parsed command line; each initialiser is what applies when its option is absent.
struct Options {
  std::string file, name, carousel = "X-velaboot-software", sdp_out;
  // Dereferences the parse of a literal, so this text must stay a valid ADDR:PORT with a port of 1
  // to 65535.
  headend::Endpoint group = *headend::Endpoint::parse("239.192.0.1:4001");
  headend::Endpoint sap = *headend::Endpoint::parse("239.255.255.255:4000");
  uint32_t blocksize = 1036, index = 1, version = 1, rate = 2000;
  // Zero, the default, is the "run until stopped" of the help text.
  uint64_t turns = 0;
  // turn_gap and sap_interval are milliseconds and duration is seconds; main turns them into
  // std::chrono values with those units.
  long turn_gap = 0, duration = 0, sap_interval = 1000;
  headend::Faults faults;
  bool wrong_md5 = false, md5_upper = false, payload_type = true, no_sap = false;
  std::vector<std::string> announce;
};

// Exits with the status vela::cli::misuse returns; it never returns, so callers can use it inside
// expressions and conditions.
[[noreturn]] void usage_error(const std::string &what) { std::exit(vela::cli::misuse("headend", what, kHelp)); }

// Decimal only. It rejects an empty text, trailing characters ("12x" stops at 'x'), an overflow
// reported through errno, a value above max, and a leading '-', because strtoull would otherwise
// wrap "-1" to the largest value.
uint64_t number(const char *opt, const char *text, uint64_t max) {
  char *end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (!*text || *end || errno || v > max || text[0] == '-') usage_error(std::string("bad number for ") + opt);
  return v;
}

// Returns a fraction, not a percentage: "12.5" gives 0.125, and "150" or "-1" is a usage error.
double percent(const char *opt, const char *text) {
  char *end = nullptr;
  double v = std::strtod(text, &end);
  if (!*text || *end || v < 0 || v > 100) usage_error(std::string("bad percentage for ") + opt);
  return v / 100;
}

// Every option: the flags take no value, the others one.
const option kOptions[] = {
    {"help", no_argument, nullptr, 0},         {"file", required_argument, nullptr, 0},
    {"group", required_argument, nullptr, 0},  {"blocksize", required_argument, nullptr, 0},
    {"index", required_argument, nullptr, 0},  {"version", required_argument, nullptr, 0},
    {"name", required_argument, nullptr, 0},   {"carousel", required_argument, nullptr, 0},
    {"rate", required_argument, nullptr, 0},   {"turns", required_argument, nullptr, 0},
    {"turn-gap", required_argument, nullptr, 0}, {"duration", required_argument, nullptr, 0},
    {"loss", required_argument, nullptr, 0},   {"duplicate", required_argument, nullptr, 0},
    {"foreign", required_argument, nullptr, 0}, {"wrong-size", required_argument, nullptr, 0},
    {"reorder", required_argument, nullptr, 0}, {"shuffle", no_argument, nullptr, 0},
    {"new-version-after", required_argument, nullptr, 0}, {"seed", required_argument, nullptr, 0},
    {"wrong-md5", no_argument, nullptr, 0},    {"md5-upper", no_argument, nullptr, 0},
    {"sap", required_argument, nullptr, 0},    {"sap-interval", required_argument, nullptr, 0},
    {"no-payload-type", no_argument, nullptr, 0}, {"no-sap", no_argument, nullptr, 0},
    {"announce", required_argument, nullptr, 0}, {"sdp-out", required_argument, nullptr, 0},
    {nullptr, 0, nullptr, 0}};

// The option string ":" declares no short options. Every table entry has a null flag and value 0,
// so getopt_long returns 0 for each known long option and stores its table position in at; any
// other result ('?' for an unknown option, ':' for a missing value) goes to option_error. opterr
// is cleared so getopt prints nothing itself.
Options parse(int argc, char **argv) {
  Options o;
  opterr = 0;
  int at = 0;
  for (int c; (c = ::getopt_long(argc, argv, ":", kOptions, &at)) != -1;) {
    if (c != 0) usage_error(vela::cli::option_error(c, argv, kOptions));
    // Rebuilt from the table entry, so the chain below compares full option names even when the
    // user typed an abbreviation that getopt_long accepted.
    const std::string a = std::string("--") + kOptions[at].name;
    auto value = [&]() -> const char * { return optarg; };
    auto endpoint = [&]() {
      const char *v = value();
      auto e = headend::Endpoint::parse(v);
      if (!e) usage_error(a + ": not ADDR:PORT: " + v);
      return *e;
    };
    // Each range cap comes from the option itself: blocksize may reach at most 65507, the largest
    // UDP payload over IPv4 (65535 minus 20 bytes of IP header and 8 of UDP header). Flags only
    // set a field, and --announce may repeat, each file being added in order.
    if (a == "--help") {
      std::exit(vela::cli::help(kHelp));
    } else if (a == "--file") o.file = value();
    else if (a == "--group") o.group = endpoint();
    else if (a == "--blocksize") o.blocksize = static_cast<uint32_t>(number("--blocksize", value(), 65507));
    else if (a == "--index") o.index = static_cast<uint32_t>(number("--index", value(), UINT32_MAX));
    else if (a == "--version") o.version = static_cast<uint32_t>(number("--version", value(), UINT32_MAX));
    else if (a == "--name") o.name = value();
    else if (a == "--carousel") o.carousel = value();
    else if (a == "--rate") o.rate = static_cast<uint32_t>(number("--rate", value(), 10000000));
    else if (a == "--turns") o.turns = number("--turns", value(), UINT32_MAX);
    else if (a == "--turn-gap") o.turn_gap = static_cast<long>(number("--turn-gap", value(), 3600000));
    else if (a == "--duration") o.duration = static_cast<long>(number("--duration", value(), 86400));
    else if (a == "--loss") o.faults.loss = percent("--loss", value());
    else if (a == "--duplicate") o.faults.duplicate = percent("--duplicate", value());
    else if (a == "--foreign") o.faults.foreign = percent("--foreign", value());
    else if (a == "--wrong-size") o.faults.wrong_size = percent("--wrong-size", value());
    else if (a == "--reorder") o.faults.reorder = static_cast<unsigned>(number("--reorder", value(), 1u << 24));
    else if (a == "--shuffle") o.faults.shuffle = true;
    else if (a == "--new-version-after") o.faults.new_version_after = number("--new-version-after", value(), UINT64_MAX);
    else if (a == "--seed") o.faults.seed = static_cast<uint32_t>(number("--seed", value(), UINT32_MAX));
    else if (a == "--wrong-md5") o.wrong_md5 = true;
    else if (a == "--md5-upper") o.md5_upper = true;
    else if (a == "--sap") o.sap = endpoint();
    else if (a == "--sap-interval") o.sap_interval = static_cast<long>(number("--sap-interval", value(), 3600000));
    else if (a == "--no-payload-type") o.payload_type = false;
    else if (a == "--no-sap") o.no_sap = true;
    else if (a == "--announce") o.announce.push_back(value());
    else if (a == "--sdp-out") o.sdp_out = value();
    else usage_error("unknown option " + a);
  }
  // getopt_long permutes arguments, so any non-option word ends up from optind onward and is
  // refused here.
  if (optind < argc) usage_error(std::string("unexpected argument ") + argv[optind]);
  // Each datagram carries a 12-byte header, so the smallest accepted size, 13, leaves one payload
  // byte; the default 1036 is 12 + 1024.
  if (o.blocksize <= 12) usage_error("--blocksize must be above 12");
  if (o.file.empty() && o.announce.empty()) usage_error("nothing to send: give --file or --announce");
  return o;
}

// Reads the whole file byte for byte, with no newline translation, because an --announce text is
// sent exactly as it is stored.
std::string read_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {  // a file it cannot read: its own error, with its own status
    std::fprintf(stderr, "headend: cannot read %s\n", path.c_str());
    std::exit(2);
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// The order matters: options first, then the socket, then the object and its SDP text. The SDP
// file is written before anything is registered or sent, and Headend::run blocks until g_stop is
// set or a limit is reached.
int main(int argc, char **argv) {
  Options o = parse(argc, argv);
  // A signal only sets g_stop, so SIGTERM or SIGINT ends the run through Headend::run and main
  // still returns 0.
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);

  headend::Sender sender;
  // Without a usable socket nothing is sent or written, and the exit status is 1.
  if (!sender.ok()) {
    std::fprintf(stderr, "headend: %s\n", sender.error().c_str());
    return 1;
  }
  headend::Headend h(sender);
  headend::SapOptions sap;
  sap.payload_type = o.payload_type;
  // One interval shared by every announcement: the carousel's own and each --announce text.
  const std::chrono::milliseconds interval(o.sap_interval);

  if (!o.file.empty()) {
    std::string error;
    auto object = headend::Object::from_file(o.file, error);
    if (!object) {
      std::fprintf(stderr, "headend: %s\n", error.c_str());
      return 1;
    }
    std::string md5 = object->md5();
    // Flips the first hex digit to '1' when it is '0' and to '0' otherwise ("d41d…" becomes
    // "041d…", "0abc…" becomes "1abc…"), so the announced sum always differs from the real one.
    if (o.wrong_md5) md5[0] = md5[0] == '0' ? '1' : '0';
    // Applied after the flip, so --wrong-md5 and --md5-upper combine.
    if (o.md5_upper)
      for (char &c : md5) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    headend::Description d;
    d.version = o.version;
    // Takes the text after the last '/', or the whole path when there is none, since npos + 1
    // wraps to 0: "out/boot.img" gives "boot.img".
    d.session_name = o.name.empty() ? o.file.substr(o.file.rfind('/') + 1) : o.name;
    d.group = o.group;
    d.carousel = o.carousel;
    // The same index and blocksize are passed to the Carousel below, and the size is the object's
    // own length, so the description matches what is sent.
    d.carousel_attributes(o.index, o.blocksize, object->bytes().size(), md5);
    const std::string text = d.text();
    if (!o.sdp_out.empty()) {
      // Written whole under a temporary name, so a reader never sees half a file.
      std::string tmp = o.sdp_out + ".tmp";
      // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
      // file before the rename.
      std::ofstream(tmp, std::ios::binary) << text;
      // On the same filesystem rename replaces an existing file in one step.
      if (std::rename(tmp.c_str(), o.sdp_out.c_str()) != 0) {
        std::perror("headend: sdp-out");
        return 1;
      }
    }
    // Announces the same text that went to --sdp-out, so both describe the same carousel.
    if (!o.no_sap) h.announce(o.sap, headend::sap_packet(text, sap), interval);
    // The carousel shares the object through its shared_ptr; rate and turn gap are given per
    // carousel.
    h.add(headend::Carousel(object, o.group, o.version, o.index, o.blocksize, o.faults), o.rate,
          std::chrono::milliseconds(o.turn_gap));
  }
  // Each file is read now, before sending starts; an unreadable one ends the program with status 2
  // through read_text.
  for (const auto &path : o.announce) h.announce(o.sap, headend::sap_packet(read_text(path), sap), interval);

  // Both limits come from the options; the defaults are zero turns and zero seconds.
  headend::Limits limits;
  limits.turns = o.turns;
  limits.duration = std::chrono::seconds(o.duration);
  h.run(g_stop, limits);
  return 0;
}
