// liboxir's ir_read: (1) device reads per call when a burst of frames arrives, counted by the
// simulated receiver; (2) cost per delivered sample byte against copying the same bytes, measured
// in turns (median of paired ratios with their spread), with a pipe as the device so that the
// figure is the library's own (one read system call per 256 device bytes, frame checks, rings).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "hwsim/hwsim.hpp"
#include "oxir.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Samples follow a fixed pattern, (i*37+11) mod 256, so i=0 gives 11 and i=1 gives 48; the pattern
// repeats every 256 bytes.
std::vector<uint8_t> samples(size_t n) {
  std::vector<uint8_t> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<uint8_t>((i * 37 + 11) & 0xff);
  return s;
}

// The AVR's frames carrying `s`, at most 125 samples a frame.
std::vector<uint8_t> frames(const std::vector<uint8_t> &s) {
  // Each frame is 0x86, a count of up to 125, the samples, then one byte that is the sum modulo
  // 256 of every frame byte before it, header included; 2500 samples make 20 frames of 128 bytes,
  // 2560 bytes in all.
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size(); i += 125) {
    size_t n = std::min<size_t>(125, s.size() - i);
    size_t at = out.size();
    out.push_back(0x86);
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), s.begin() + static_cast<long>(i), s.begin() + static_cast<long>(i + n));
    uint8_t sum = 0;
    for (size_t k = at; k < out.size(); ++k) sum = static_cast<uint8_t>(sum + out[k]);
    out.push_back(sum);
  }
  return out;
}

// (1) Through the simulated receiver: device reads counted by the model.
int burst_reads() {
  char dir[] = "/tmp/oxir_bench.XXXXXX";
  if (!mkdtemp(dir)) return 1;
  std::string root = dir, state = root + "/hw";
  // VELA_ROOT and the state variable are set before the Machine is built, so the simulated
  // devices, including dev/i2c-1, appear under the temporary root.
  setenv("VELA_ROOT", root.c_str(), 1);
  setenv(hwsim::kStateEnv, state.c_str(), 1);
  hwsim::Machine m(state);
  std::string err;
  if (!m.init(true, &err)) {
    fprintf(stderr, "oxir_bench: %s\n", err.c_str());
    return 1;
  }
  int fd = ir_open((root + "/dev/i2c-1").c_str());
  if (fd < 0 || ir_setbaudrate(fd, 0) != 19230) return 1;
  auto s = samples(20 * 125);
  {
    hwsim::Lock lock(m);
    std::ostringstream out, e;
    // The whole burst is queued on the simulated receiver at once, under the machine's lock,
    // before any read.
    std::vector<std::string> items{"feed", "samples:" + hwsim::to_hex(s)};
    if (m.device("ir")->control(items, out, e) != 0) return 1;
  }
  hwsim::Settings settings(state + "/ir/settings");
  auto reads = [&] { return settings.get_number("reads"); };
  long long before = reads(), most = 0;
  size_t got = 0;
  int calls = 0;
  unsigned char buf[64];
  // The 100000 cap ends the loop if the samples never all arrive; most records the largest growth
  // of the model's read counter across a single ir_read call.
  for (int i = 0; i < 100000 && got < s.size(); ++i) {
    long long r0 = reads();
    int n = ir_read(fd, buf, sizeof buf);
    most = std::max(most, reads() - r0);
    ++calls;
    if (n > 0) got += static_cast<size_t>(n);
  }
  printf("burst of %zu samples in %zu frame bytes: %d ir_read calls of 64 bytes, %lld device "
         "reads, at most %lld device read per call\n",
         s.size(), frames(s).size(), calls, reads() - before, most);
  ir_close(fd);
  std::string rm = "rm -rf '" + root + "'";
  return system(rm.c_str()) == 0 ? 0 : 1;
}

// (2) Cost per sample byte against a plain copy of the same bytes, 64 bytes a call.
void cost_per_byte(int rounds) {
  auto s = samples(50 * 125);
  auto f = frames(s);
  int p[2];
  if (pipe(p) != 0) return;
  // The read end is made non-blocking so that ir_read returns instead of waiting; the 64 KiB pipe
  // holds the 6400 frame bytes of one repetition, so the write never blocks.
  fcntl(p[0], F_SETFL, O_NONBLOCK);
  fcntl(p[0], F_SETPIPE_SZ, 1 << 16);
  std::vector<uint8_t> dst(s.size());
  volatile uint8_t sink = 0;

  auto subject = [&](int reps) {
    double t = 0;
    for (int r = 0; r < reps; ++r) {
      // The frames are written before the clock starts, so only ir_read's work is timed.
      if (write(p[1], f.data(), f.size()) != static_cast<ssize_t>(f.size())) abort();
      auto t0 = clock_type::now();
      size_t got = 0;
      while (got < s.size()) {
        int n = ir_read(p[0], dst.data() + got, static_cast<int>(std::min<size_t>(64, s.size() - got)));
        // Every frame byte is already in the pipe, so a result of zero or less means the samples
        // were not delivered, and the run stops.
        if (n <= 0) abort();
        got += static_cast<size_t>(n);
      }
      t += std::chrono::duration<double>(clock_type::now() - t0).count();
      sink = static_cast<uint8_t>(sink + dst[got - 1]);
    }
    return t;
  };
  auto reference = [&](int reps) {
    auto t0 = clock_type::now();
    for (int r = 0; r < reps; ++r) {
      for (size_t at = 0; at < s.size(); at += 64) {
        size_t n = std::min<size_t>(64, s.size() - at);
        std::memcpy(dst.data() + at, s.data() + at, n);
        sink = static_cast<uint8_t>(sink + dst[at]);
      }
    }
    return std::chrono::duration<double>(clock_type::now() - t0).count();
  };
  subject(5);  // warm up
  // One copy's time is the mean of 1000 copies; ref_reps then gives about 10 ms of reference per
  // round, at least one, and the 1e-9 floor prevents a division by zero.
  const double once = reference(1000) / 1000;
  const int ref_reps = std::max(1, static_cast<int>(0.01 / std::max(once, 1e-9)));
  const int sub_reps = 20;
  std::vector<double> ratios;
  double sub_total = 0, ref_total = 0;
  for (int r = 0; r < rounds; ++r) {
    double a, b;
    if (r % 2) {
      b = reference(ref_reps) / ref_reps;
      a = subject(sub_reps) / sub_reps;
    } else {
      a = subject(sub_reps) / sub_reps;
      b = reference(ref_reps) / ref_reps;
    }
    // Both sides are divided by their own repetition counts, so the ratio compares the time of one
    // pass over the 6250 samples.
    ratios.push_back(a / b);
    sub_total += a;
    ref_total += b;
  }
  std::sort(ratios.begin(), ratios.end());
  // Nearest-rank quantile of the sorted ratios: with 21 rounds, q(0.1), q(0.5) and q(0.9) take
  // indices 2, 10 and 18.
  auto q = [&](double x) { return ratios[static_cast<size_t>(x * static_cast<double>(ratios.size() - 1) + 0.5)]; };
  double n = static_cast<double>(s.size());
  // Nanoseconds per sample byte are the mean time of one pass divided by the 6250 samples.
  printf("ir_read cost per sample byte: %.2f ns against %.3f ns for a copy: ratio %.0f "
         "(p10 %.0f, p90 %.0f; %d rounds of %zu samples)\n",
         sub_total / rounds / n * 1e9, ref_total / rounds / n * 1e9, q(0.5), q(0.1), q(0.9),
         rounds, s.size());
  close(p[0]);
  close(p[1]);
}

}  // namespace

int main(int argc, char **argv) {
  // The round count is taken from a bare first argument, and 21 is used without one.
  int rounds = argc > 1 ? atoi(argv[1]) : 21;
  if (burst_reads() != 0) {
    fprintf(stderr, "oxir_bench: the simulated receiver failed\n");
    return 1;
  }
  unsetenv(hwsim::kStateEnv);
  cost_per_byte(rounds);
  return 0;
}
