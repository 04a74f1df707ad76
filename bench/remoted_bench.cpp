// remoted's decoders: the cost of decoding one frame with each plug-in, in process, against a
// plain walk over the same sample bytes (the least any decoder must do: read every sample and
// add up its run), as the median of paired ratios with their spread. Then remoted itself on the
// simulated box: the latency from a frame's last sample reaching the receiver to its key record
// being readable from "/dev/irremote" (median and 99th percentile), and its wake-ups while idle.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "hwsim/hwsim.hpp"
#include "ipc.h"
#include "vela/self.hpp"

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

// Times `reps` back-to-back calls of `f` on the steady clock and returns the total in seconds, so
// the std::function call cost falls on subject and reference alike.
double seconds(const std::function<void()> &f, int reps) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Subject and reference in turns (the order alternating); each turn repeats its call for about
// 20 ms of the reference. Prints the median ratio with the 10th and 90th percentiles.
void paired(const std::string &what, const std::function<void()> &subject, const std::function<void()> &ref, int rounds) {
  // One reference call is estimated from 100 calls, and `reps` is set so that each turn lasts
  // about 20 ms of it: at 200 ns a call, reps is 100000. The 1e-9 floor avoids dividing by zero
  // when the clock reads nothing, and the floor of 1 keeps a single call when the reference alone
  // exceeds 20 ms.
  const double once = seconds(ref, 100) / 100;
  const int reps = std::max(1, static_cast<int>(0.02 / std::max(once, 1e-9)));
  std::vector<double> ratios;
  double sub_total = 0;
  for (int r = 0; r < rounds; ++r) {
    double s, f;
    // Swapping which side runs first on odd rounds keeps whatever favours the second call (warm
    // caches, a raised clock rate) from always helping the same side.
    if (r % 2) {
      f = seconds(ref, reps);
      s = seconds(subject, reps);
    } else {
      s = seconds(subject, reps);
      f = seconds(ref, reps);
    }
    // Each round gives its own ratio, so drift between rounds cancels out within a round instead
    // of building up over the totals.
    ratios.push_back(s / f);
    sub_total += s;
  }
  std::sort(ratios.begin(), ratios.end());
  // Nearest-rank quantile: the index p·(size−1) is rounded by the +0.5 before truncation. With 41
  // rounds, p10 gives 4.5, which becomes index 4.
  auto q = [&](double p) { return ratios[static_cast<size_t>(p * static_cast<double>(ratios.size() - 1) + 0.5)]; };
  // The time per frame is the subject's total time spread over rounds × reps calls, converted to
  // nanoseconds.
  std::printf("%-28s ratio %.2f (p10 %.2f, p90 %.2f; %d rounds; %.0f ns a frame)\n", what.c_str(), q(0.5), q(0.1), q(0.9),
              rounds, sub_total / rounds / reps * 1e9);
}

std::string exe_dir() { return vela::self_dir("."); }

// `rec` points into the three vectors' storage, so the vectors must not change once `load` has
// filled them.
struct plugin {
  void *handle = nullptr;
  ir_decode_fn decode = nullptr;
  ir_reset_fn reset = nullptr;
  protocol rec{};
  std::vector<int> remote, keyboard, mouse;
};

// Reads the plug-in's conf into the global conf state, opens its shared object next to the
// executable and takes its entry points. It returns false when the conf does not load, dlopen
// fails, `init` or `decode` is absent, or `init` returns nonzero; a missing `reset` is not
// checked.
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
  // Parsing stops at the first text that does not start a number after whitespace. Base 0 accepts
  // decimal, 0x hex and leading-0 octal, so "0x10 0x20" gives {16, 32}. An absent key parses the
  // empty string, which leaves its list empty.
  for (auto [key, list] : {std::pair{"remote", &p.remote}, {"keyboard", &p.keyboard}, {"mouse", &p.mouse}}) {
    conflist *v = findconfvalue(sec, key);
    const char *s = v ? v->str : "";
    for (char *end;; s = end) {
      long n = std::strtol(s, &end, 0);
      if (end == s) break;
      list->push_back(static_cast<int>(n));
    }
  }
  // The pointers are taken only after all push_backs, because a push_back may reallocate a vector
  // and move its data.
  p.rec.remote = p.remote.data();
  p.rec.nremote = static_cast<int32_t>(p.remote.size());
  p.rec.keyboard = p.keyboard.data();
  p.rec.nkeyboard = static_cast<int32_t>(p.keyboard.size());
  p.rec.mouse = p.mouse.data();
  p.rec.nmouse = static_cast<int32_t>(p.mouse.size());
  // Thanks to short-circuiting, `init` is called only when both it and `decode` were found.
  return init && p.decode && init(&p.rec) == 0;
}

// Returns the number after the first /proc status line that starts with `label`, or −1 when no
// line matches (for instance because the process is gone).
long status_field(pid_t pid, const std::string &label) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind(label, 0) == 0) return std::stol(line.substr(label.size()));
  return -1;
}

long switches(pid_t pid) { return status_field(pid, "voluntary_ctxt_switches:") + status_field(pid, "nonvoluntary_ctxt_switches:"); }

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// `root` is the temporary box folder, `pid` the process forked to run hwsim, `fifo` the
// nonblocking read end of the box's "/dev/irremote", and `lat` one latency in milliseconds for
// each frame answered.
struct box {
  std::string root;
  std::unique_ptr<hwsim::Machine> machine;
  pid_t pid = -1;
  int fifo = -1;
  std::vector<double> lat;
};

// A box folder with the simulated hardware; `program` runs under hwsim with `args`.
bool start_box(box &b, const std::vector<std::string> &args) {
  // mkdtemp rewrites the X's in place. The box then gets dev, etc and lib, a link to the built
  // plug-ins, the RC5 conf as etc/ir.conf, and the FIFO.
  char dir[] = "/tmp/remoted-bench.XXXXXX";
  if (!mkdtemp(dir)) return false;
  b.root = dir;
  for (const char *d : {"/dev", "/etc", "/lib"}) mkdir((b.root + d).c_str(), 0755);
  if (symlink((exe_dir() + "/../lib/remoted").c_str(), (b.root + "/lib/remoted").c_str()) != 0) return false;
  {
    std::ifstream in(std::string(VELA_SOURCE_DIR) + "/remote/remoted/conf/ir-rc5.conf");
    std::ofstream out(b.root + "/etc/ir.conf");
    out << in.rdbuf();
  }
  // The FIFO exists before the child starts, so the program run in the box finds it at startup.
  mkfifo((b.root + "/dev/irremote").c_str(), 0666);
  b.machine = std::make_unique<hwsim::Machine>(b.root + "/hw");
  if (!b.machine->init(true)) return false;
  // In the child, VELA_ROOT names the box, and every argument starting with "@" is rebased onto
  // it: "@/dev/irremote" becomes root + "/dev/irremote". `_exit(127)` ends a failed exec without
  // running the parent's exit handlers in the child.
  b.pid = fork();
  if (b.pid == 0) {
    setenv("VELA_ROOT", b.root.c_str(), 1);
    std::vector<std::string> all{exe_dir() + "/../bin/hwsim", "--state", b.root + "/hw", "--"};
    all.insert(all.end(), args.begin(), args.end());
    for (auto &a : all)
      if (a.rfind("@", 0) == 0) a = b.root + a.substr(1);
    std::vector<char *> av;
    for (auto &a : all) av.push_back(a.data());
    av.push_back(nullptr);
    execv(av[0], av.data());
    _exit(127);
  }
  // A nonblocking read-only open of a FIFO succeeds with no writer present, so the parent does not
  // wait for the daemon here.
  b.fifo = ::open((b.root + "/dev/irremote").c_str(), O_RDONLY | O_NONBLOCK);
  return b.fifo >= 0;
}

// The clock starts before the samples are fed; the hwsim lock is held only while the "ir" device
// takes them. The call fails if nothing becomes readable within 2 s.
bool one_frame(box &b, const std::vector<std::string> &feed) {
  std::ostringstream out, err;
  auto t0 = std::chrono::steady_clock::now();
  {
    hwsim::Lock lock(*b.machine);
    b.machine->device("ir")->control(feed, out, err);
  }
  pollfd p{b.fifo, POLLIN, 0};
  if (::poll(&p, 1, 2000) != 1) return false;
  unsigned char rec[64];
  // Drains every byte available, so the next frame's poll waits for a new record; the nonblocking
  // read ends the loop with −1 once the FIFO is empty. The recorded latency includes this drain.
  while (::read(b.fifo, rec, sizeof rec) > 0) {
  }
  b.lat.push_back(ms_since(t0));
  return true;
}

// Terminates and reaps the hwsim process, then removes the whole box folder with a shell `rm -rf`.
void stop_box(box &b) {
  if (b.pid > 0) {
    kill(b.pid, SIGTERM);
    waitpid(b.pid, nullptr, 0);
  }
  if (b.fifo >= 0) ::close(b.fifo);
  std::string rm = "rm -rf " + b.root;
  if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "remoted_bench: could not remove %s\n", b.root.c_str());
}

// Sorts a copy with the same nearest-rank rounding as `paired`, and returns 0 for an empty vector.
double quantile(std::vector<double> v, double x) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<size_t>(x * static_cast<double>(v.size() - 1) + 0.5)];
}

// remoted and the reference relay on boxes of their own, fed the same RC5 frame in turns.
int daemon_figures(int frames) {
  // VELA_IPC_DIR is set before either box forks, so both children inherit the private IPC folder.
  char ipc[] = "/tmp/remoted-bench-ipc.XXXXXX";
  if (!mkdtemp(ipc)) return 1;
  setenv("VELA_IPC_DIR", ipc, 1);
  int wardend = ipc_init("wardend");  // so that watch_me is taken at once
  box rd, ref;
  // The reference box is started only if remoted's box started; both are stopped below either way.
  bool ok = start_box(rd, {exe_dir() + "/../bin/remoted"}) &&
            start_box(ref, {exe_dir() + "/irrelay", "@/dev/i2c-1", "@/dev/irremote"});
  // Gives both daemons half a second to come up before the first frame.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto frame = irsim::to_samples(irsim::rc5(0, 0x0c, false), 19230, 90000);
  std::vector<std::string> feed{"feed", "samples:" + hwsim::to_hex(frame)};
  std::vector<double> ratios;
  for (int i = 0; ok && i < frames; ++i) {
    // The box served first alternates from frame to frame, and each ratio pairs the two latencies
    // of the same frame.
    bool first_rd = i % 2 == 0;
    ok = one_frame(first_rd ? rd : ref, feed) && one_frame(first_rd ? ref : rd, feed);
    if (ok) ratios.push_back(rd.lat.back() / ref.lat.back());
    std::this_thread::sleep_for(std::chrono::milliseconds(40));  // past the LED flash, within the time-out
  }
  if (!ok || rd.lat.empty()) {
    std::fprintf(stderr, "remoted_bench: no key records\n");
  } else {
    std::printf("remoted latency, frame's last sample to key record readable: median %.3f ms, p99 %.3f ms (%zu frames; target < 2 ms)\n",
                quantile(rd.lat, 0.5), quantile(rd.lat, 0.99), rd.lat.size());
    std::printf("reference relay (select, ir_read, FIFO write): median %.3f ms, p99 %.3f ms; paired ratio median %.2f (p10 %.2f, p90 %.2f)\n",
                quantile(ref.lat, 0.5), quantile(ref.lat, 0.99), quantile(ratios, 0.5), quantile(ratios, 0.1), quantile(ratios, 0.9));
    // Idle: the key's release by the time-out, then nothing to wait for.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // Context switches are counted on rd.pid, the hwsim process started for remoted's box, over 3
    // s with no frames fed.
    long before = switches(rd.pid);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    long after = switches(rd.pid);
    std::printf("remoted idle: %ld wake-ups in 3 s (context switches; its select has no time-out while no frame is pending)\n",
                after - before);
  }
  stop_box(rd);
  stop_box(ref);
  // The wardend channel is closed only if it was opened, and rmdir removes the IPC folder only if
  // it is empty by then.
  if (wardend >= 0) ipc_close("wardend");
  rmdir(ipc);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  // Round count from argv[1] and frame count from argv[2], defaulting to 41 and 300; atoi turns a
  // non-number into 0.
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
    // Each case loads its own conf and plug-in, and both are released after timing, so the next
    // loadconf starts from empty lists.
    plugin p;
    if (!load(p, c.name)) {
      std::fprintf(stderr, "remoted_bench: cannot load %s\n", c.name);
      return 1;
    }
    // `fill` refills the buffer before every call, so decode always sees the same fresh frame.
    // Subject and reference both pay the copy, which leaves the ratio comparing only decoding
    // against walking.
    ir_buffer buf{};
    // The volatile sink keeps each result observable, so the compiler cannot drop the calls being
    // timed.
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
      // Adds up the run lengths, with spaces counted as negative: every sample is read, and
      // nothing more is done.
      for (int i = 0; i < buf.count; ++i) total += IR_IS_SPACE(buf.samples[i]) ? -IR_SAMPLE_LENGTH(buf.samples[i]) : IR_SAMPLE_LENGTH(buf.samples[i]);
      sink = sink + total;
    };
    paired(std::string(c.name) + " (" + std::to_string(n) + " samples) / walk", subject, reference, rounds);
    dlclose(p.handle);
    // Releases confglobal and confroot so that the next case's loadconf starts clean.
    delconflist(confglobal);
    delconflist(confroot);
  }
  return daemon_figures(argc > 2 ? std::atoi(argv[2]) : 300);
}
