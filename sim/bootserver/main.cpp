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

namespace {

std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }

void usage(FILE *out) {
  std::fprintf(out,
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
      "  --rate N                datagrams per second per carousel (default 5000, 0 unpaced)\n"
      "  --sap-interval MS       announcement interval (default 200)\n"
      "  --blocksize-serials N | --blocksize-sessions N | --blocksize-config N |\n"
      "  --blocksize-software N  datagram sizes (default 1036)\n"
      "  --extra-serials N       serials of other boxes in the Serials object\n"
      "  --extra-entries N       other boxes' entries in front of each Sessions list\n"
      "  --cfgname NAME          configuration object name (default cfg-velaone)\n"
      "  --software NAME=PATH    a software file (repeatable)\n"
      "  --www DIR               write the unicast entries to DIR/BoxAdmin/SERIAL.uni\n"
      "  --bump OBJECT:N         raise OBJECT's version after N of its datagrams\n"
      "  --version OBJECT=N      OBJECT's version at the start (default 1; repeatable). OBJECT\n"
      "                          is serials, sessions:OFFSET, config or a software name\n"
      "  --ready FILE            created once everything is being sent\n");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
    usage(argc < 2 ? stderr : stdout);
    return argc < 2 ? 1 : 0;
  }
  const std::string cmd = argv[1];
  std::string db, keys, ready, error;
  bootserver::Options opt;
  std::vector<std::pair<std::string, std::uint64_t>> bumps;
  std::vector<std::string> positional;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "bootserver: %s needs a value\n", a.c_str());
        std::exit(1);
      }
      return argv[++i];
    };
    auto number = [&]() { return static_cast<std::uint32_t>(std::stoul(value())); };
    if (a == "--db") db = value();
    else if (a == "--keys") keys = value();
    else if (a == "--ready") ready = value();
    else if (a == "--sap") {
      const auto e = headend::Endpoint::parse(value());
      if (!e) { std::fprintf(stderr, "bootserver: bad --sap\n"); return 1; }
      opt.sap = *e;
    } else if (a == "--group") opt.group = value();
    else if (a == "--port") opt.first_port = static_cast<std::uint16_t>(number());
    else if (a == "--rate") opt.rate = number();
    else if (a == "--sap-interval") opt.sap_interval = std::chrono::milliseconds(number());
    else if (a == "--blocksize-serials") opt.serials_blocksize = number();
    else if (a == "--blocksize-sessions") opt.sessions_blocksize = number();
    else if (a == "--blocksize-config") opt.config_blocksize = number();
    else if (a == "--blocksize-software") opt.software_blocksize = number();
    else if (a == "--extra-serials") opt.extra_serials = number();
    else if (a == "--extra-entries") opt.extra_entries = number();
    else if (a == "--cfgname") opt.cfgname = value();
    else if (a == "--www") opt.www = value();
    else if (a == "--software") {
      const std::string v = value();
      const auto eq = v.find('=');
      if (eq == std::string::npos) { std::fprintf(stderr, "bootserver: --software NAME=PATH\n"); return 1; }
      opt.software.push_back({v.substr(0, eq), v.substr(eq + 1)});
    } else if (a == "--bump") {
      const std::string v = value();
      const auto c = v.rfind(':');
      if (c == std::string::npos) { std::fprintf(stderr, "bootserver: --bump OBJECT:N\n"); return 1; }
      bumps.push_back({v.substr(0, c), std::stoull(v.substr(c + 1))});
    } else if (a == "--version") {
      const std::string v = value();
      const auto eq = v.rfind('=');
      char *end = nullptr;
      errno = 0;
      const unsigned long long n = eq == std::string::npos ? 0 : std::strtoull(v.c_str() + eq + 1, &end, 10);
      if (eq == std::string::npos || eq == 0 || eq + 1 == v.size() || *end || errno || n > UINT32_MAX ||
          v[eq + 1] == '-') {
        std::fprintf(stderr, "bootserver: --version OBJECT=N (N from 0 to 4294967295): %s\n", v.c_str());
        return 1;
      }
      opt.versions[v.substr(0, eq)] = static_cast<std::uint32_t>(n);
    } else if (a[0] == '-') {
      std::fprintf(stderr, "bootserver: unknown option %s\n", a.c_str());
      return 1;
    } else positional.push_back(a);
  }
  if (db.empty()) { usage(stderr); return 1; }
  if (cmd == "provision") {
    if (keys.empty() || positional.empty()) { usage(stderr); return 1; }
    std::vector<bootserver::Box> boxes;
    for (const auto &p : positional) {
      const auto c = p.rfind(':');
      bootserver::Box box;
      if (c == std::string::npos ||
          !bootserver::provision(p.substr(0, c), std::atoi(p.c_str() + c + 1),
                                 keys + "/" + p.substr(0, c) + ".key", box, error)) {
        std::fprintf(stderr, "bootserver: %s\n", error.empty() ? "SERIAL:OFFSET expected" : error.c_str());
        return 1;
      }
      boxes.push_back(box);
    }
    if (!bootserver::save_boxes(db, boxes, error)) { std::fprintf(stderr, "bootserver: %s\n", error.c_str()); return 1; }
    return 0;
  }
  if (cmd != "serve") { usage(stderr); return 1; }
  std::vector<bootserver::Box> boxes;
  if (!bootserver::load_boxes(db, boxes, error)) { std::fprintf(stderr, "bootserver: %s\n", error.c_str()); return 1; }
  {
    std::ifstream f(db, std::ios::binary);
    opt.secret.assign(std::istreambuf_iterator<char>(f), {});
  }
  bootserver::Server server(opt, boxes);
  if (!server.build(error)) { std::fprintf(stderr, "bootserver: %s\n", error.c_str()); return 1; }
  for (const auto &[object, n] : bumps) server.bump(object, n);
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  if (!ready.empty()) std::ofstream(ready) << "ready\n";
  server.run(g_stop);
  return 0;
}
