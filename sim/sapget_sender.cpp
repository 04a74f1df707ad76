// sapget_sender: a head-end that announces one file over SAP in sapget's form and sends it as a
// carousel of numbered blocks, round after round, on multicast groups of the loopback network.
#include <getopt.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "sapget_wire.hpp"
#include "vela/cli.hpp"

namespace {

// Printed by --help and, after the reason, by every misuse.
const char kUsage[] =
    "usage: sapget_sender --file PATH [options]\n"
    "Announces PATH over SAP as sapget reads announcements and sends it as a block carousel.\n"
    "Run it inside a private network namespace (scripts/netns-run.sh): it sends only to\n"
    "multicast groups and loopback addresses.\n\n"
    "  --file PATH          content to send (required)\n"
    "  --name NAME          session name announced [base name of PATH]\n"
    "  --sap ADDR:PORT      SAP channel [224.2.127.254:9875]\n"
    "  --data ADDR:PORT     data channel [224.1.1.1:5000]\n"
    "  --block-size N       payload bytes per block [1024]\n"
    "  --id N, --version N  object id and version in the origin line [1, 1]\n"
    "  --flag 0|1           file-id flag of the blocks [0]\n"
    "  --interval MS        pause between rounds [100]\n"
    "  --shuffle SEED       send each round in a random order with duplicates [in order]\n"
    "  --rounds N           stop after N rounds, 0 for never [0]\n"
    "  --payload-type       announce with the \"application/sdp\" payload type\n"
    "  --also NAME          also announce another file on the same SAP channel\n"
    "  --no-data            announce only, send no blocks\n"
    "  --help               this text\n";

// Returns whatever vela::cli::misuse returns, so each caller can end main with it as the exit
// status.
int misuse(const std::string &why) { return vela::cli::misuse("sapget_sender", why, kUsage); }

bool address_port(const std::string &s, std::string &address, unsigned &port) {
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  address = s.substr(0, colon);
  char *end = nullptr;
  unsigned long p = std::strtoul(s.c_str() + colon + 1, &end, 10);
  if (*end || p == 0 || p > 65535) return false;
  port = static_cast<unsigned>(p);
  return true;
}

// With 1500 ms the timespec is {1, 500000000}. nanosleep writes the time still left into t when
// interrupted, so the loop sleeps only the remainder.
void pause_ms(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000};
  while (::nanosleep(&t, &t) != 0) {
  }
}

}  // namespace

// Options fill `a` and the locals first, then the file is read whole, the SAP packets are built
// once, and each round repeats the announcements followed by the blocks.
int main(int argc, char **argv) {
  std::string path, name, sap_address = "224.2.127.254", also;
  unsigned sap_port = 9875;
  sapsim::file_announcement a;
  int flag = 0;
  long interval = 100, rounds = 0;
  unsigned long seed = 0;
  bool payload_type = false, no_data = false;

  // Numbering from 1 keeps every option value apart from the '?' and ':' that getopt_long returns
  // on errors.
  enum { o_file = 1, o_name, o_sap, o_data, o_bs, o_id, o_version, o_flag, o_interval, o_shuffle, o_rounds,
         o_ptype, o_also, o_nodata, o_help };
  static const option longopts[] = {
      {"file", required_argument, nullptr, o_file},       {"name", required_argument, nullptr, o_name},
      {"sap", required_argument, nullptr, o_sap},         {"data", required_argument, nullptr, o_data},
      {"block-size", required_argument, nullptr, o_bs},   {"id", required_argument, nullptr, o_id},
      {"version", required_argument, nullptr, o_version}, {"flag", required_argument, nullptr, o_flag},
      {"interval", required_argument, nullptr, o_interval}, {"shuffle", required_argument, nullptr, o_shuffle},
      {"rounds", required_argument, nullptr, o_rounds},   {"payload-type", no_argument, nullptr, o_ptype},
      {"also", required_argument, nullptr, o_also},       {"no-data", no_argument, nullptr, o_nodata},
      {"help", no_argument, nullptr, o_help},             {nullptr, 0, nullptr, 0}};
  int c;
  // With opterr at 0 and an optstring starting with ':', getopt_long prints nothing itself;
  // unknown options and missing arguments reach the default case as '?' or ':'.
  opterr = 0;
  while ((c = ::getopt_long(argc, argv, ":", longopts, nullptr)) != -1) {
    switch (c) {
      case o_file: path = optarg; break;
      case o_name: name = optarg; break;
      case o_sap:
        if (!address_port(optarg, sap_address, sap_port)) return misuse("bad --sap (ADDR:PORT)");
        break;
      case o_data:
        if (!address_port(optarg, a.address, a.port)) return misuse("bad --data (ADDR:PORT)");
        break;
      // Unchecked conversions: text that is not a number gives 0, which is refused below for the
      // block size but accepted for id and version.
      case o_bs: a.block_size = std::strtoul(optarg, nullptr, 10); break;
      case o_id: a.id = std::strtoull(optarg, nullptr, 10); break;
      case o_version: a.version = std::strtoull(optarg, nullptr, 10); break;
      // Only bit 0 is kept: "--flag 3" gives 1, "--flag 2" gives 0.
      case o_flag: flag = std::atoi(optarg) & 1; break;
      case o_interval: interval = std::atol(optarg); break;
      // Seed 0 selects the in-order carousel, so "--shuffle 0" is the same as leaving the option
      // out.
      case o_shuffle: seed = std::strtoul(optarg, nullptr, 10); break;
      case o_rounds: rounds = std::atol(optarg); break;
      case o_ptype: payload_type = true; break;
      case o_also: also = optarg; break;
      case o_nodata: no_data = true; break;
      case o_help: return vela::cli::help(kUsage);
      default: return misuse(vela::cli::option_error(c, argv, longopts));
    }
  }
  // Checked after parsing, so options may come in any order.
  if (path.empty()) return misuse("--file PATH is needed");
  if (a.block_size == 0) return misuse("--block-size must be above 0");
  if (optind != argc) return misuse(std::string("unexpected argument ") + argv[optind]);
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::fprintf(stderr, "%s: cannot read %s\n", argv[0], path.c_str()), 1;
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string content = ss.str();
  // rfind returns npos when there is no slash, and npos + 1 wraps to 0, so "data.bin" is used
  // whole while "/tmp/data.bin" gives "data.bin".
  a.name = name.empty() ? path.substr(path.rfind('/') + 1) : name;
  // 2500 bytes in blocks of 1024 make 3 blocks; an empty file still counts as 1 block, sent with
  // an empty payload.
  a.block_count = sapsim::block_count(content.size(), a.block_size);
  // Replaces the default "1.0", so the x-version attribute repeats the number given in the origin
  // line.
  a.version_text = std::to_string(a.version);

  sapsim::sender out;
  const auto announcement = sapsim::sap_packet(sapsim::sdp_text(a), payload_type);
  std::vector<uint8_t> other;
  // The extra session copies `a` with another name, the next data port and hash 0x4321 instead of
  // 0x1234, so it is a separate SAP announcement. It is only announced; no blocks are sent for it.
  if (!also.empty()) {
    sapsim::file_announcement f = a;
    f.name = also;
    f.port = a.port + 1;
    other = sapsim::sap_packet(sapsim::sdp_text(f), payload_type, 0x4321);
  }

  // Seeded once before the loop: each round is shuffled differently, yet a given seed repeats the
  // whole run.
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
  std::vector<uint32_t> order;
  // Rounds 0 never ends; a negative count sends nothing.
  for (long round = 0; rounds == 0 || round < rounds; ++round) {
    if (!other.empty() && !out.send(sap_address, sap_port, other)) return std::perror("send"), 1;
    if (!out.send(sap_address, sap_port, announcement)) return std::perror("send"), 1;
    if (!no_data) {
      order.clear();
      for (uint32_t n = 1; n <= a.block_count; ++n) order.push_back(n);
      if (seed) {
        // A random order with about one block in four sent twice.
        for (uint32_t n = 1; n <= a.block_count; n += 4) order.push_back(n);
        std::shuffle(order.begin(), order.end(), rng);
      }
      // The count includes duplicates, so every 32nd datagram of a round is followed by 1 ms.
      size_t sent = 0;
      for (uint32_t n : order) {
        // The last block is short: with 2500 bytes it starts at 2048 and carries 452 bytes.
        if (!out.send(a.address, a.port,
                      sapsim::data_block(n, sapsim::block_payload(content, a.block_size, n), flag)))
          return std::perror("send"), 1;
        // Pace the blocks so a receiver's socket buffer is not flooded on loopback.
        if (++sent % 32 == 0) pause_ms(1);
      }
    }
    // Also waits after the last round, before exiting.
    pause_ms(interval);
  }
  return 0;
}
