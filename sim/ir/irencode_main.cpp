// irencode: prints the IR timings of remote-control key presses as capture text ("pulse N",
// "space N", "timeout N"), for irplay, the demo and hands-on work.
//
//   irencode rc5 [--address A] --command C [--toggle 0|1]
//   irencode rcmm [--bits 12|24] [--mode M] [--address A] --data D
//   irencode rcmm --gmode --address A --data D [--release]
//   irencode rcmm --bits 32 --word W
//   irencode 4ppm --address A --code C [--modifiers M] [--release]
//   irencode 4ppm --mouse --address A [--buttons B] [--x X] [--y Y]
//   irencode --key NAME [--keys FILE] [--toggle 0|1] [--release]
// Common: --repeat N (frames, as a held key sends them), --gap US (after each frame),
//         --jitter F (each run off by up to F of the protocol's unit, random), --seed S.
// --key takes the protocol, address and command of a key from the remote's key table (FILE, by
// default share/remoted/remote.keys beside the program's folder): NAME as "KEY_OK", "OK" or "ok";
// an rc5 key is ADDRESS and COMMAND, an rcmm key a 12-bit frame's mode and address (ADDRESS up to
// 0xf) or a G-mode frame's address and its data, a 4ppm key ADDRESS and key code. A name the
// table lacks exits 1 with the names it has.
// Numbers are decimal, 0x hex or 0 octal. A command line that cannot be read exits 2 with the
// usage; a value that its frame field cannot hold exits 1 with the field's range.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "irencode.hpp"
#include "keytable.hpp"
#include "vela/cli.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: irencode rc5 [--address A] --command C [--toggle 0|1]\n"
    "       irencode rcmm [--bits 12|24] [--mode M] [--address A] [--extension E] --data D\n"
    "       irencode rcmm --gmode --address A --data D [--release]\n"
    "       irencode rcmm --bits 32 --word W\n"
    "       irencode 4ppm --address A --code C [--modifiers M] [--release]\n"
    "       irencode 4ppm --mouse --address A [--buttons B] [--x X] [--y Y]\n"
    "       irencode --key NAME [--keys FILE] [--toggle 0|1] [--release]\n"
    "  common: [--repeat N] [--gap US] [--jitter F] [--seed S]\n";

// The options; those with a value are kept in the map under their "--name".
constexpr option kOptions[] = {
    {"address", required_argument, nullptr, 0}, {"command", required_argument, nullptr, 0},
    {"toggle", required_argument, nullptr, 0},  {"bits", required_argument, nullptr, 0},
    {"mode", required_argument, nullptr, 0},    {"extension", required_argument, nullptr, 0},
    {"data", required_argument, nullptr, 0},    {"word", required_argument, nullptr, 0},
    {"code", required_argument, nullptr, 0},    {"modifiers", required_argument, nullptr, 0},
    {"buttons", required_argument, nullptr, 0}, {"x", required_argument, nullptr, 0},
    {"y", required_argument, nullptr, 0},       {"repeat", required_argument, nullptr, 0},
    {"gap", required_argument, nullptr, 0},     {"jitter", required_argument, nullptr, 0},
    {"seed", required_argument, nullptr, 0},    {"gmode", no_argument, nullptr, 0},
    {"key", required_argument, nullptr, 0},     {"keys", required_argument, nullptr, 0},
    {"release", no_argument, nullptr, 0},       {"mouse", no_argument, nullptr, 0},
    {"help", no_argument, nullptr, 'h'},        {nullptr, 0, nullptr, 0}};

int misuse(const std::string &reason) { return vela::cli::misuse("irencode", reason, kUsage); }

}  // namespace

int main(int argc, char **argv) {
  std::map<std::string, std::string> opt;
  opterr = 0;
  int index = 0;
  for (int c; (c = getopt_long(argc, argv, ":", kOptions, &index)) != -1;) {
    if (c == 'h') return vela::cli::help(kUsage);
    if (c != 0) return misuse(vela::cli::option_error(c, argv, kOptions));
    opt[std::string("--") + kOptions[index].name] = kOptions[index].has_arg ? optarg : "1";
  }
  std::string proto;
  if (opt.count("--key")) {
    if (optind < argc) return misuse(std::string("--key takes its protocol from the key table: ") + argv[optind]);
    for (const char *f : {"--address", "--command", "--data", "--code", "--mode", "--gmode", "--word", "--mouse"})
      if (opt.count(f)) return misuse(std::string(f) + " goes with a protocol, not with --key");
    std::string path = opt.count("--keys") ? opt["--keys"] : irsim::default_keys_path();
    std::vector<irsim::key> keys;
    std::string err;
    if (!irsim::read_keys(path, keys, err)) {
      std::fprintf(stderr, "irencode: %s\n", err.c_str());
      return 1;
    }
    const irsim::key *k = irsim::find_key(keys, opt["--key"]);
    if (!k) {
      std::string names;
      for (const auto &x : keys) names += " " + x.name;
      std::fprintf(stderr, "irencode: no key %s in %s; the keys are:%s\n", opt["--key"].c_str(), path.c_str(), names.c_str());
      return 1;
    }
    proto = k->protocol;
    std::string address = std::to_string(k->address), command = std::to_string(k->command);
    if (proto == "rc5") {
      opt["--address"] = address;
      opt["--command"] = command;
    } else if (proto == "rcmm" && k->address <= 0xf) {
      opt["--mode"] = std::to_string(k->address >> 2);
      opt["--address"] = std::to_string(k->address & 3);
      opt["--data"] = command;
    } else if (proto == "rcmm") {
      opt["--gmode"] = "1";
      opt["--address"] = address;
      opt["--data"] = command;
    } else if (proto == "4ppm") {
      opt["--address"] = address;
      opt["--code"] = command;
    } else {
      std::fprintf(stderr, "irencode: key %s in %s: unknown protocol \"%s\" (rc5, rcmm or 4ppm)\n", k->name.c_str(),
                   path.c_str(), proto.c_str());
      return 1;
    }
  } else {
    if (opt.count("--keys")) return misuse("--keys goes with --key");
    if (optind == argc) return misuse("no protocol given (rc5, rcmm or 4ppm)");
    if (argc - optind > 1) return misuse(std::string("one protocol only: ") + argv[optind + 1]);
    proto = argv[optind];
  }
  auto num = [&](const char *key, long long fallback) {
    auto it = opt.find(key);
    if (it == opt.end()) return fallback;
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(it->second.c_str(), &end, 0);
    if (it->second.empty() || *end || errno) {
      std::exit(misuse(std::string(key) + ": not a number: " + it->second));
    }
    return v;
  };
  // A value of a frame's field: one the field cannot hold is refused, never cut to its bits.
  auto field = [&](const char *key, long long fallback, long long lo, long long hi) {
    long long v = num(key, fallback);
    if (v < lo || v > hi) {
      std::fprintf(stderr, "irencode: %s: %s is out of range (%lld to %lld, 0x%llx)\n", key,
                   opt[key].c_str(), lo, hi, hi);
      std::exit(1);
    }
    return static_cast<int>(v);
  };
  irsim::runs r;
  double unit = 0, gap = 0;
  if (proto == "rc5") {
    if (!opt.count("--command")) return misuse("rc5 needs --command");
    r = irsim::rc5(field("--address", 0, 0, 31), field("--command", 0, 0, 127),
                   field("--toggle", 0, 0, 1) != 0);
    unit = irsim::kRc5HalfBit;
    gap = irsim::rc5_gap(r);
  } else if (proto == "rcmm") {
    int bits = static_cast<int>(num("--bits", 12));
    if (opt.count("--gmode")) bits = 32;
    if (bits != 12 && bits != 24 && bits != 32) return misuse("--bits: 12, 24 or 32");
    uint32_t w;
    if (opt.count("--gmode")) {
      w = irsim::rcmm_gmode(field("--address", 0, 0, 0xffff), field("--data", 0, 0, 0xff),
                            opt.count("--release"));
    } else if (opt.count("--word")) {
      long long word = num("--word", 0), top = (1ll << bits) - 1;
      if (word < 0 || word > top) {
        std::fprintf(stderr, "irencode: --word: %s is out of range (0 to 0x%llx for %d bits)\n",
                     opt["--word"].c_str(), top, bits);
        return 1;
      }
      w = static_cast<uint32_t>(word);
    } else if (bits == 24) {
      w = irsim::rcmm24(field("--extension", 0, 0, 0xfff), field("--mode", 0, 0, 3),
                        field("--address", 0, 0, 3), field("--data", 0, 0, 0xff));
    } else {
      w = irsim::rcmm12(field("--mode", 0, 0, 3), field("--address", 0, 0, 3),
                        field("--data", 0, 0, 0xff));
    }
    r = irsim::rcmm(w, bits);
    unit = irsim::kRcmmUnit;
    gap = irsim::kRcmmGap;
  } else if (proto == "4ppm") {
    uint32_t w;
    if (opt.count("--mouse")) {
      // Steps are signed bytes.
      w = irsim::ppm4_mouse(field("--address", 0x1f0, 0, 0x1ff), field("--buttons", 0, 0, 7),
                            field("--x", 0, -128, 127), field("--y", 0, -128, 127));
    } else {
      int modifiers = field("--modifiers", 0, 0, 0xf7f);
      if (modifiers & 0x080) {
        std::fprintf(stderr, "irencode: --modifiers: 0x080 is the press flag, not a modifier "
                             "(modifiers are masks of 0xf7f)\n");
        return 1;
      }
      w = irsim::ppm4_key(field("--address", 0, 0, 0x1ff), field("--code", 0, 0, 0xff), modifiers,
                          !opt.count("--release"));
    }
    r = irsim::ppm4(w);
    unit = irsim::kPpmSlot;
    gap = irsim::kPpmGap;
  } else {
    return misuse("unknown protocol \"" + proto + "\" (rc5, rcmm or 4ppm)");
  }
  gap = static_cast<double>(num("--gap", static_cast<long long>(gap)));
  long long repeat = num("--repeat", 1);
  double jit = opt.count("--jitter") ? std::atof(opt["--jitter"].c_str()) : 0;
  for (long long i = 0; i < repeat; ++i) {
    irsim::runs out = jit > 0 ? irsim::jitter(r, unit, jit, 0, static_cast<unsigned>(num("--seed", 1) + i)) : r;
    std::printf("%s", irsim::to_mode2(out, gap).c_str());
  }
  return 0;
}
