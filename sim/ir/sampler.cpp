// The sampling receiver: counts of sample instants between the edges of a message.
#include "sampler.hpp"

#include <algorithm>
#include <cmath>

namespace irsim {

sampler::sampler(double period_us, double jitter_us, unsigned seed)
    : period_(period_us > 0 ? period_us : 1), jitter_(jitter_us > 0 ? jitter_us : 0), gen_(seed) {}

std::vector<std::pair<bool, long long>> sampler::counts(const runs &in, double gap_us) {
  std::uniform_real_distribution<double> phase_dist(0.0, period_), jitter_dist(-jitter_, jitter_);
  // The first sample falls `phase` after the message's first edge, the next ones a period apart:
  // an edge at time t is seen at the first sample at or after it.
  const double phase = phase_dist(gen_);
  auto seen_at = [&](double t) { return static_cast<long long>(std::ceil((t - phase) / period_)); };
  std::vector<double> edges{0};
  double t = 0;
  for (const run &r : in) {
    t += r.us;
    double e = t + (jitter_ > 0 ? jitter_dist(gen_) : 0);
    edges.push_back(std::max(e, edges.back()));  // a detector never swaps two edges
  }
  std::vector<std::pair<bool, long long>> out;
  auto add = [&](bool pulse, long long n) {
    if (n <= 0) return;
    if (!out.empty() && out.back().first == pulse) out.back().second += n;
    else out.push_back({pulse, n});
  };
  for (size_t k = 0; k < in.size(); ++k) add(in[k].pulse, seen_at(edges[k + 1]) - seen_at(edges[k]));
  add(false, seen_at(edges.back() + std::max(gap_us, 0.0)) - seen_at(edges.back()));
  return out;
}

std::vector<unsigned char> sampler::samples(const runs &in, double gap_us) {
  auto c = counts(in, gap_us);
  std::vector<unsigned char> out;
  for (size_t k = 0; k < c.size(); ++k) {
    auto [pulse, n] = c[k];
    if (k + 1 == c.size() && !pulse) n = std::min(n, 256LL);  // the idle line: two samples tell it
    while (n > 0) {
      long long part = std::min(n, 128LL);
      out.push_back(static_cast<unsigned char>((pulse ? 0 : 0x80) | (part - 1)));
      n -= part;
    }
  }
  return out;
}

}  // namespace irsim
