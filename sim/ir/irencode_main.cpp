// irencode: prints the IR timings of remote-control key presses as capture text ("pulse N",
// "space N", "timeout N"), for irplay, the demo and hands-on work.
//
//   irencode rc5 [--address A] --command C [--toggle 0|1]
//   irencode rcmm [--bits 12|24] [--mode M] [--address A] --data D
//   irencode rcmm --gmode --address A --data D [--release]
//   irencode rcmm --bits 32 --word W
//   irencode 4ppm --address A --code C [--modifiers M] [--release]
//   irencode 4ppm --mouse --address A [--buttons B] [--x X] [--y Y]
// Common: --repeat N (frames, as a held key sends them), --gap US (after each frame),
//         --jitter F (each run off by up to F of the protocol's unit, random).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "irencode.hpp"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: irencode rc5|rcmm|4ppm [--address A] [--command C] [--toggle T] [--bits 12|24|32]\n"
               "                [--mode M] [--data D] [--word W] [--gmode] [--release] [--code C]\n"
               "                [--modifiers M] [--mouse] [--buttons B] [--x X] [--y Y]\n"
               "                [--repeat N] [--gap US] [--jitter F] [--seed S]\n");
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return usage();
  std::string proto = argv[1];
  std::map<std::string, std::string> opt;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--gmode" || a == "--release" || a == "--mouse") opt[a] = "1";
    else if (a.rfind("--", 0) == 0 && i + 1 < argc) opt[a] = argv[++i];
    else return usage();
  }
  auto num = [&](const char *key, long fallback) {
    auto it = opt.find(key);
    if (it == opt.end()) return fallback;
    char *end = nullptr;
    long v = std::strtol(it->second.c_str(), &end, 0);
    if (*end) {
      std::fprintf(stderr, "irencode: %s: not a number: %s\n", key, it->second.c_str());
      std::exit(1);
    }
    return v;
  };
  irsim::runs r;
  double unit = 0, gap = 0;
  if (proto == "rc5") {
    if (!opt.count("--command")) return usage();
    r = irsim::rc5(static_cast<int>(num("--address", 0)), static_cast<int>(num("--command", 0)), num("--toggle", 0) != 0);
    unit = irsim::kRc5HalfBit;
    gap = irsim::kRc5FramePeriod - [&] {
      double t = 0;
      for (auto &x : r) t += x.us;
      return t;
    }();
  } else if (proto == "rcmm") {
    int bits = static_cast<int>(num("--bits", 12));
    uint32_t w;
    if (opt.count("--gmode")) {
      w = irsim::rcmm_gmode(static_cast<int>(num("--address", 0)), static_cast<int>(num("--data", 0)), opt.count("--release"));
      bits = 32;
    } else if (opt.count("--word")) {
      w = static_cast<uint32_t>(num("--word", 0));
    } else if (bits == 24) {
      w = irsim::rcmm24(static_cast<int>(num("--extension", 0)), static_cast<int>(num("--mode", 0)),
                        static_cast<int>(num("--address", 0)), static_cast<int>(num("--data", 0)));
    } else {
      w = irsim::rcmm12(static_cast<int>(num("--mode", 0)), static_cast<int>(num("--address", 0)),
                        static_cast<int>(num("--data", 0)));
    }
    if (bits != 12 && bits != 24 && bits != 32) return usage();
    r = irsim::rcmm(w, bits);
    unit = irsim::kRcmmUnit;
    gap = 25000;
  } else if (proto == "4ppm") {
    uint32_t w = opt.count("--mouse")
                     ? irsim::ppm4_mouse(static_cast<int>(num("--address", 0x1f0)), static_cast<int>(num("--buttons", 0)),
                                         static_cast<int>(num("--x", 0)), static_cast<int>(num("--y", 0)))
                     : irsim::ppm4_key(static_cast<int>(num("--address", 0)), static_cast<int>(num("--code", 0)),
                                       static_cast<int>(num("--modifiers", 0)), !opt.count("--release"));
    r = irsim::ppm4(w);
    unit = irsim::kPpmSlot;
    gap = 60000;
  } else {
    return usage();
  }
  gap = static_cast<double>(num("--gap", static_cast<long>(gap)));
  long repeat = num("--repeat", 1);
  double jit = opt.count("--jitter") ? std::atof(opt["--jitter"].c_str()) : 0;
  for (long i = 0; i < repeat; ++i) {
    irsim::runs out = jit > 0 ? irsim::jitter(r, unit, jit, 0, static_cast<unsigned>(num("--seed", 1) + i)) : r;
    std::printf("%s", irsim::to_mode2(out, gap).c_str());
  }
  return 0;
}
