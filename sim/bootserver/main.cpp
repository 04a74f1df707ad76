// bootserver: the boot server simulator as a program, for the demo and the benchmarks.
//   bootserver provision --db FILE --keys DIR SERIAL:OFFSET...
//   bootserver serve --db FILE [options]   (runs until SIGTERM or SIGINT)
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bootserver.hpp"
#include "vela/cli.hpp"

namespace {

// Set by SIGTERM and SIGINT, and by the ready-file writer when the rename fails; `run` reads it as
// its stop flag, so either way the send loop ends and `main` goes on to clean up.
std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }

const char kUsage[] =
    "usage: bootserver provision --db FILE --keys DIR SERIAL:OFFSET...\n"
    "       bootserver serve --db FILE [options]\n"
    "provision: makes an RSA-1024 key pair and a 64-byte XOR mask per box, writes the masked\n"
    "  private key to DIR/SERIAL.key (the box's -k file) and the box to the database FILE.\n"
    "serve: announces and sends the Serials, Sessions, configuration and software objects\n"
    "  until SIGTERM or SIGINT. The configuration key follows from the database, so a server\n"
    "  started again with the same database and versions sends the same objects. Options:\n"
    "  --sap GROUP:PORT        SAP group (default 239.255.0.1:4000)\n"
    "  --group GROUP           carousel group (default 239.255.1.1)\n"
    "  --port N                first carousel port (default 5000)\n"
    "  --rate N                datagrams per second per carousel (default 5000, 0 unpaced);\n"
    "                          a carousel is sent only while a receiver in this network\n"
    "                          namespace has joined its group and bound its port\n"
    "  --send-always           send every carousel whether or not anyone receives it\n"
    "  --sap-interval MS       announcement interval (default 200)\n"
    "  --blocksize-serials N | --blocksize-sessions N | --blocksize-config N |\n"
    "  --blocksize-software N  datagram sizes (default 1036)\n"
    "  --extra-serials N       serials of other boxes in the Serials object\n"
    "  --extra-entries N       other boxes' entries in front of each Sessions list\n"
    "  --cfgname NAME          configuration object name (default cfg-velaone)\n"
    "  --software NAME=PATH    a software file (repeatable); NAME, folder included, is the\n"
    "                          object's name\n"
    "  --www DIR               write the unicast entries to DIR/BoxAdmin/SERIAL.uni\n"
    "  --version OBJECT=N      OBJECT's version at the start (default 1; repeatable)\n"
    "  --ready FILE            created once every object is being sent (removed at the start\n"
    "                          and at the end)\n"
    "OBJECT is serials, sessions:OFFSET, config or a software NAME; an unknown one is refused.\n"
    "Faults (each repeatable):\n"
    "  --unannounced OBJECT    OBJECT is neither announced nor sent\n"
    "  --silent                no object is announced or sent\n"
    "  --wrong-md5 OBJECT      OBJECT (config or a software NAME) is announced with a wrong MD5\n"
    "  --bump OBJECT:N         raise OBJECT's version after N of its datagrams\n"
    "  --update-midway OBJECT  OBJECT's carousel waits for a receiver, sends it half a turn, then\n"
    "                          raises OBJECT's version (once): an update during the download\n"
    "  --help                  this text\n"
    "A command line that cannot be read (no command, an unknown option, a missing value)\n"
    "prints the reason and this text on standard error with status 2. A server that cannot\n"
    "start (a bad value, no usable socket, another server sending to the same groups in this\n"
    "network namespace) says why in one line and exits with status 1.\n";

// Its result is returned straight from `main`, so it is the exit status; the usage text promises
// the reason and the text on standard error with status 2.
int misuse(const std::string &why) { return vela::cli::misuse("bootserver", why, kUsage); }

// Every option of both commands: the flags take no value, the others one.
const option kOptions[] = {
    {"db", required_argument, nullptr, 0},           {"keys", required_argument, nullptr, 0},
    {"ready", required_argument, nullptr, 0},        {"sap", required_argument, nullptr, 0},
    {"group", required_argument, nullptr, 0},        {"port", required_argument, nullptr, 0},
    {"rate", required_argument, nullptr, 0},         {"send-always", no_argument, nullptr, 0},
    {"sap-interval", required_argument, nullptr, 0}, {"blocksize-serials", required_argument, nullptr, 0},
    {"blocksize-sessions", required_argument, nullptr, 0},
    {"blocksize-config", required_argument, nullptr, 0},
    {"blocksize-software", required_argument, nullptr, 0},
    {"extra-serials", required_argument, nullptr, 0}, {"extra-entries", required_argument, nullptr, 0},
    {"cfgname", required_argument, nullptr, 0},      {"www", required_argument, nullptr, 0},
    {"software", required_argument, nullptr, 0},     {"bump", required_argument, nullptr, 0},
    {"version", required_argument, nullptr, 0},      {"unannounced", required_argument, nullptr, 0},
    {"wrong-md5", required_argument, nullptr, 0},    {"update-midway", required_argument, nullptr, 0},
    {"silent", no_argument, nullptr, 0},             {"help", no_argument, nullptr, 0},
    {nullptr, 0, nullptr, 0}};

// A whole decimal number from 0 to `most`; anything else is refused.
bool number(const std::string &text, std::uint64_t most, std::uint64_t &out) {
  // UINT64_MAX has 20 digits, so longer text is refused outright, even when it is only leading
  // zeros; empty text is refused too.
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Accepts the next digit only if n * 10 + d stays within `most`. For most = 255, "255" passes
    // (n = 25, d = 5, (255 - 5) / 10 = 25), while "256" fails (d = 6, 249 / 10 = 24 < 25). Every
    // call here passes a `most` of at least 255, so `most - d` cannot wrap.
    if (n > (most - d) / 10) return false;
    n = n * 10 + d;
  }
  out = n;
  return true;
}

// For values that were read but are bad, and for failures while running: one line on standard
// error and exit status 1, unlike `misuse`'s status 2.
int refuse(const std::string &why) {
  std::fprintf(stderr, "bootserver: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  // Help is recognised before the command check, so `bootserver --help` works without a command.
  if (argc >= 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")))
    return vela::cli::help(kUsage);
  if (argc < 2) return misuse("no command");
  const std::string cmd = argv[1];
  if (cmd != "provision" && cmd != "serve") return misuse("unknown command " + cmd);
  std::string db, keys, ready, error;
  // A ready file left by an earlier server says nothing of this one: it goes first, whatever
  // follows.
  for (int i = 2; cmd == "serve" && i + 1 < argc; ++i)
    if (!std::strcmp(argv[i], "--ready")) std::remove(argv[i + 1]);
  bootserver::Options opt;
  bool silent = false;
  std::vector<std::string> positional;
  // The options after the command, read as getopt_long reads a program's own.
  const int nargs = argc - 1;
  char **args = argv + 1;
  // getopt_long prints nothing itself. The leading ':' in the option string makes a missing value
  // come back as ':' rather than '?', so `option_error` can tell the two cases apart.
  opterr = 0;
  int at = 0;
  // Every entry of kOptions has a null flag and val 0, so a known option returns 0 and `at` gives
  // its index. Any other value is a reading error.
  for (int c; (c = ::getopt_long(nargs, args, ":", kOptions, &at)) != -1;) {
    if (c != 0) return misuse(vela::cli::option_error(c, args, kOptions));
    const std::string a = std::string("--") + kOptions[at].name;
    auto value = [&]() -> std::string { return optarg; };
    // A bad number ends the program from inside the lambda with status 1, since a lambda cannot
    // return from `main`.
    auto whole = [&](std::uint64_t least, std::uint64_t most) {
      const std::string v = value();
      std::uint64_t n = 0;
      if (!number(v, most, n) || n < least)
        std::exit(refuse(a + " takes a whole number from " + std::to_string(least) + " to " +
                         std::to_string(most) + ": " + v));
      return n;
    };
    // Allows the full 32-bit range, 0 included, with no further limit.
    auto u32 = [&]() { return static_cast<std::uint32_t>(whole(0, UINT32_MAX)); };
    if (a == "--db") db = value();
    else if (a == "--keys") keys = value();
    else if (a == "--ready") ready = value();
    else if (a == "--sap") {
      const std::string v = value();
      const auto e = headend::Endpoint::parse(v);
      if (!e) return refuse("--sap takes GROUP:PORT: " + v);
      opt.sap = *e;
    } else if (a == "--group") {
      opt.group = value();
      // Endpoint::parse wants GROUP:PORT, so a dummy port is added just to check the address.
      if (!headend::Endpoint::parse(opt.group + ":1")) return refuse("--group takes a dotted address: " + opt.group);
    } else if (a == "--port") opt.first_port = static_cast<std::uint16_t>(whole(1, 65535));
    else if (a == "--rate") opt.rate = u32();
    else if (a == "--send-always") opt.send_always = true;
    else if (a == "--sap-interval") opt.sap_interval = std::chrono::milliseconds(whole(1, 3600000));
    else if (a == "--blocksize-serials") opt.serials_blocksize = u32();
    else if (a == "--blocksize-sessions") opt.sessions_blocksize = u32();
    else if (a == "--blocksize-config") opt.config_blocksize = u32();
    else if (a == "--blocksize-software") opt.software_blocksize = u32();
    else if (a == "--extra-serials") opt.extra_serials = u32();
    else if (a == "--extra-entries") opt.extra_entries = u32();
    else if (a == "--cfgname") opt.cfgname = value();
    else if (a == "--www") opt.www = value();
    else if (a == "--software") {
      const std::string v = value();
      const auto eq = v.find('=');
      // The split is at the first '=', so PATH may contain '=' but NAME may not: "a=b=c" gives
      // name "a" and path "b=c".
      if (eq == std::string::npos) return refuse("--software takes NAME=PATH: " + v);
      opt.software.push_back({v.substr(0, eq), v.substr(eq + 1)});
    } else if (a == "--bump") {
      const std::string v = value();
      // The split is at the last ':', because object names such as "sessions:3" contain one:
      // "sessions:3:100" bumps "sessions:3" after 100 datagrams. An empty object name (c == 0) and
      // N = 0 are refused.
      const auto c = v.rfind(':');
      std::uint64_t n = 0;
      if (c == std::string::npos || c == 0 || !number(v.substr(c + 1), UINT64_MAX, n) || n == 0)
        return refuse("--bump takes OBJECT:N with N from 1 on: " + v);
      opt.bumps.push_back({v.substr(0, c), n});
    } else if (a == "--version") {
      const std::string v = value();
      // Split at the last '='. Since this is a map assignment, a later --version for the same
      // object replaces an earlier one.
      const auto eq = v.rfind('=');
      std::uint64_t n = 0;
      if (eq == std::string::npos || eq == 0 || !number(v.substr(eq + 1), UINT32_MAX, n))
        return refuse("--version takes OBJECT=N (N from 0 to 4294967295): " + v);
      opt.versions[v.substr(0, eq)] = static_cast<std::uint32_t>(n);
    } else if (a == "--unannounced") opt.unannounced.insert(value());
    else if (a == "--wrong-md5") opt.wrong_md5.insert(value());
    else if (a == "--update-midway") opt.update_midway.insert(value());
    else if (a == "--silent") silent = true;
    else if (a == "--help") return vela::cli::help(kUsage);
  }
  // Whatever getopt_long left unread past optind is positional: the SERIAL:OFFSET list for
  // provision, nothing for serve.
  for (int i = optind; i < nargs; ++i) positional.push_back(args[i]);
  if (db.empty()) return misuse("--db FILE is needed");
  if (cmd == "provision") {
    if (keys.empty()) return misuse("provision needs --keys DIR");
    if (positional.empty()) return misuse("provision needs at least one SERIAL:OFFSET");
    std::vector<bootserver::Box> boxes;
    for (const auto &p : positional) {
      // Split at the last ':', so a serial may itself contain colons; the offset must be 0 to 255.
      const auto c = p.rfind(':');
      std::uint64_t offset = 0;
      bootserver::Box box;
      if (c == std::string::npos || !number(p.substr(c + 1), 255, offset))
        return refuse("provision takes SERIAL:OFFSET with an offset from 0 to 255: " + p);
      // Each box's key file is KEYS/SERIAL.key.
      if (!bootserver::provision(p.substr(0, c), static_cast<int>(offset),
                                 keys + "/" + p.substr(0, c) + ".key", box, error))
        return refuse(error);
      boxes.push_back(box);
    }
    // The database is written only once every box is provisioned. A failure on a later box returns
    // before this point, so the key files already written for earlier boxes stay without a
    // database.
    if (!bootserver::save_boxes(db, boxes, error)) return refuse(error);
    return 0;
  }
  if (!positional.empty()) return misuse("unexpected argument " + positional[0]);
  std::vector<bootserver::Box> boxes;
  if (!bootserver::load_boxes(db, boxes, error)) return refuse(error);
  {
    // The whole database file, byte for byte, becomes the secret. Restarting with the same
    // database and versions therefore gives the same configuration key and the same encrypted
    // objects.
    std::ifstream f(db, std::ios::binary);
    opt.secret.assign(std::istreambuf_iterator<char>(f), {});
  }
  // Names are checked before --silent adds every one of them.
  if (!bootserver::check_objects(opt, boxes, error)) return refuse(error);
  // Marks every object unannounced, which is the same as giving --unannounced for each name.
  if (silent)
    for (const auto &name : bootserver::object_names(opt, boxes)) opt.unannounced.insert(name);
  bootserver::Server server(opt, boxes);
  if (!server.build(error)) return refuse(error);
  // The handlers are installed only after build, so a signal during build still ends the program
  // the default way.
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  // The ready file appears whole (written aside, then renamed) once everything is being sent.
  std::string ready_error;
  // `run` calls this once, when the first announcements are out and each sending carousel has sent
  // its first datagram.
  const auto sending = [&] {
    if (ready.empty()) return;
    const std::string temp = ready + ".tmp";
    // The file is written under a temporary name and then renamed. On POSIX a rename replaces the
    // target in one step, so a watcher never sees a partly written ready file.
    std::ofstream(temp) << "ready\n";
    if (std::rename(temp.c_str(), ready.c_str()) != 0) {
      ready_error = "cannot write " + ready + ": " + std::strerror(errno);
      std::remove(temp.c_str());
      // A failed rename stops the server; its reason is reported after `run` returns.
      g_stop = true;
    }
  };
  const bool ran = server.run(g_stop, error, sending);
  // The ready file is removed on every way out of `run`, so it exists only while the server is
  // sending.
  if (!ready.empty()) std::remove(ready.c_str());
  // A failure of `run` is reported before a ready-file failure; only one line is printed.
  if (!ran) return refuse(error);
  if (!ready_error.empty()) return refuse(ready_error);
  return 0;
}
