// Paired rounds: the way every benchmark of this folder states its figure. The subject and its
// reference run in turns within one process (the order alternating from round to round, so that
// neither always follows the other), each turn repeating its call for about the same wall time;
// the figure is the median of the per-round ratios subject/reference, with the spread between
// their 10th and 90th percentiles. A busy moment of the machine then spoils one pair, not the
// figure, and one run is enough to judge a target.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace vela::bench {

// Wall time in seconds of `reps` calls of `f`.
inline double seconds(const std::function<void()> &f, int reps) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Paired {
  double median = 0, p10 = 0, p90 = 0;  // of the per-round ratios subject / reference
  double subject_call = 0;              // seconds per call of the subject (mean over all rounds)
  double reference_call = 0;            // the same for the reference
  int rounds = 0, reps = 0;             // rounds, and calls of each side in one turn
};

// The q-quantile (0..1) of sorted values, nearest rank.
inline double quantile(const std::vector<double> &sorted, double q) {
  if (sorted.empty()) return 0;
  return sorted[size_t(q * double(sorted.size() - 1) + 0.5)];
}

// Runs `subject` and `reference` in `rounds` interleaved rounds. A turn repeats its call so that
// it lasts about `turn_seconds` of the reference (at least once), so a ratio is not one scheduler
// tick. One call of each runs first, untimed, so that caches and pages are warm.
inline Paired paired(const std::function<void()> &subject, const std::function<void()> &reference,
                     int rounds, double turn_seconds = 0.02) {
  subject();
  reference();
  const double once = seconds(reference, 3) / 3;
  Paired p;
  p.rounds = std::max(1, rounds);
  p.reps = std::max(1, int(turn_seconds / std::max(once, 1e-9)));
  std::vector<double> ratios;
  double sub_total = 0, ref_total = 0;
  for (int r = 0; r < p.rounds; ++r) {
    double s, f;
    if (r % 2) {
      f = seconds(reference, p.reps);
      s = seconds(subject, p.reps);
    } else {
      s = seconds(subject, p.reps);
      f = seconds(reference, p.reps);
    }
    ratios.push_back(s / f);
    sub_total += s;
    ref_total += f;
  }
  std::sort(ratios.begin(), ratios.end());
  p.median = quantile(ratios, 0.5);
  p.p10 = quantile(ratios, 0.1);
  p.p90 = quantile(ratios, 0.9);
  p.subject_call = sub_total / p.rounds / p.reps;
  p.reference_call = ref_total / p.rounds / p.reps;
  return p;
}

// One line: "<what> ratio M (p10 A, p90 B; N rounds; subject X us, reference Y us a call) target T".
inline void report(const char *what, const Paired &p, const char *target) {
  std::printf("%-44s ratio %.2f (p10 %.2f, p90 %.2f; %d rounds; %.1f us / %.1f us a call) target %s\n", what,
              p.median, p.p10, p.p90, p.rounds, p.subject_call * 1e6, p.reference_call * 1e6, target);
  std::fflush(stdout);
}

// The number of rounds from "--rounds N" (or a bare number) on the command line, else `fallback`.
inline int rounds_arg(int argc, char **argv, int fallback) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) return std::max(1, std::atoi(argv[i + 1]));
    if (argv[i][0] >= '0' && argv[i][0] <= '9') return std::max(1, std::atoi(argv[i]));
  }
  return fallback;
}

}  // namespace vela::bench
