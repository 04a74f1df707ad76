// Google Benchmark reporter that also remembers each run's time per iteration, so that a
// benchmark program can print its result as a ratio against a reference run.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>

namespace vela::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // No colour codes: the figures are read from logs and pipes.
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const auto &r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        ns_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // Time per iteration of the benchmark whose name starts with `prefix`, or 0.
  double time(const std::string &prefix) const {
    for (const auto &[name, t] : ns_)
      if (name.rfind(prefix, 0) == 0) return t;
    return 0;
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace vela::bench
