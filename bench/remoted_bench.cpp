// remoted's decoders: the cost of decoding one frame with each plug-in, in process, against a
// plain walk over the same sample bytes (the least any decoder must do: read every sample and
// add up its run), as the median of paired ratios with their spread.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "conf.h"
#include "irdecoder.h"
#include "irencode.hpp"

namespace {

double seconds(const std::function<void()> &f, int reps) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Subject and reference in turns (the order alternating); each turn repeats its call for about
// 20 ms of the reference. Prints the median ratio with the 10th and 90th percentiles.
void paired(const std::string &what, const std::function<void()> &subject, const std::function<void()> &ref, int rounds) {
  const double once = seconds(ref, 100) / 100;
  const int reps = std::max(1, static_cast<int>(0.02 / std::max(once, 1e-9)));
  std::vector<double> ratios;
  double sub_total = 0;
  for (int r = 0; r < rounds; ++r) {
    double s, f;
    if (r % 2) {
      f = seconds(ref, reps);
      s = seconds(subject, reps);
    } else {
      s = seconds(subject, reps);
      f = seconds(ref, reps);
    }
    ratios.push_back(s / f);
    sub_total += s;
  }
  std::sort(ratios.begin(), ratios.end());
  auto q = [&](double p) { return ratios[static_cast<size_t>(p * static_cast<double>(ratios.size() - 1) + 0.5)]; };
  std::printf("%-28s ratio %.2f (p10 %.2f, p90 %.2f; %d rounds; %.0f ns a frame)\n", what.c_str(), q(0.5), q(0.1), q(0.9),
              rounds, sub_total / rounds / reps * 1e9);
}

std::string exe_dir() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return ".";
  self[n] = '\0';
  std::string d(self);
  return d.substr(0, d.rfind('/'));
}

struct plugin {
  void *handle = nullptr;
  ir_decode_fn decode = nullptr;
  ir_reset_fn reset = nullptr;
  protocol rec{};
  std::vector<int> remote, keyboard, mouse;
};

bool load(plugin &p, const std::string &name) {
  std::string conf = std::string(VELA_SOURCE_DIR) + "/remote/remoted/conf/ir-" + name + ".conf";
  if (!loadconf(conf.c_str())) return false;
  p.handle = dlopen((exe_dir() + "/../lib/remoted/" + name + ".so").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!p.handle) {
    std::fprintf(stderr, "%s\n", dlerror());
    return false;
  }
  auto init = reinterpret_cast<ir_init_fn>(dlsym(p.handle, "init"));
  p.decode = reinterpret_cast<ir_decode_fn>(dlsym(p.handle, "decode"));
  p.reset = reinterpret_cast<ir_reset_fn>(dlsym(p.handle, "reset"));
  conflist *sec = findconfsection(name.c_str());
  for (auto [key, list] : {std::pair{"remote", &p.remote}, {"keyboard", &p.keyboard}, {"mouse", &p.mouse}}) {
    conflist *v = findconfvalue(sec, key);
    const char *s = v ? v->str : "";
    for (char *end;; s = end) {
      long n = std::strtol(s, &end, 0);
      if (end == s) break;
      list->push_back(static_cast<int>(n));
    }
  }
  p.rec.remote = p.remote.data();
  p.rec.nremote = static_cast<int32_t>(p.remote.size());
  p.rec.keyboard = p.keyboard.data();
  p.rec.nkeyboard = static_cast<int32_t>(p.keyboard.size());
  p.rec.mouse = p.mouse.data();
  p.rec.nmouse = static_cast<int32_t>(p.mouse.size());
  return init && p.decode && init(&p.rec) == 0;
}

}  // namespace

int main(int argc, char **argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 41;
  struct {
    const char *name;
    std::vector<unsigned char> frame;
  } const cases[] = {
      {"rc5", irsim::to_samples(irsim::rc5(0, 0x0c, false), 19230, 90000)},
      {"rcmm", irsim::to_samples(irsim::rcmm(irsim::rcmm24(0x5a5, 0, 0, 0x6c), 24), 19230, 5000)},
      {"4ppm", irsim::to_samples(irsim::ppm4(irsim::ppm4_key(0x021, 0xa5, 0, true)), 19230, 90000)},
  };
  std::printf("decoding one frame, in process, against a plain walk over its samples:\n");
  for (const auto &c : cases) {
    plugin p;
    if (!load(p, c.name)) {
      std::fprintf(stderr, "remoted_bench: cannot load %s\n", c.name);
      return 1;
    }
    ir_buffer buf{};
    volatile int sink = 0;
    const int n = static_cast<int>(c.frame.size());
    auto fill = [&] {
      buf.count = n;
      std::memcpy(buf.samples, c.frame.data(), c.frame.size());
    };
    auto subject = [&] {
      fill();
      ir_cmd out{};
      int r = p.decode(&buf, &out);
      if (IRCMD_KIND(r) != IRCMD_MAKE) std::abort();  // every round decodes its key
      sink = sink + out.data[0];
    };
    auto reference = [&] {
      fill();
      int total = 0;
      for (int i = 0; i < buf.count; ++i) total += IR_IS_SPACE(buf.samples[i]) ? -IR_SAMPLE_LENGTH(buf.samples[i]) : IR_SAMPLE_LENGTH(buf.samples[i]);
      sink = sink + total;
    };
    paired(std::string(c.name) + " (" + std::to_string(n) + " samples) / walk", subject, reference, rounds);
    dlclose(p.handle);
    delconflist(confglobal);
    delconflist(confroot);
  }
  return 0;
}
