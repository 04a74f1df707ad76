// The IR receiver as it really sees a remote: the AVR looks at the detector's line once every
// sample period, so a run reaches the decoders as the number of samples that fell into it, one
// more or one less than its length over the period depending on where the samples fall.
//
// The sample clock runs free beside the remote's: its phase at a message's first edge is drawn
// at random (from a seeded generator, so a run can be repeated), and every later edge falls where
// its real time puts it, so the phase moves from run to run and the lengths of two runs in a row
// never both gain (what one gains the next loses). With jitter, each edge moves besides by up to
// ±jitter_us at random, as a detector's edges do. A run shorter than the distance between two
// samples may be missed; its neighbours then merge, as they would on the line.
#pragma once

#include <random>
#include <utility>
#include <vector>

#include "irencode.hpp"

namespace irsim {

class sampler {
 public:
  explicit sampler(double period_us, double jitter_us = 0, unsigned seed = 1);

  // The runs of one message followed by `gap_us` of idle line, as counts of samples (level,
  // count; no count is 0, levels alternate), the gap last.
  std::vector<std::pair<bool, long long>> counts(const runs &in, double gap_us);
  // The same as the receiver's sample bytes: bit 7 set for a space, bits 0-6 the count minus 1,
  // runs of more than 128 samples in several bytes, the gap as at most 256 space samples.
  std::vector<unsigned char> samples(const runs &in, double gap_us);

  double period_us() const { return period_; }

 private:
  double period_, jitter_;
  std::mt19937 gen_;
};

}  // namespace irsim
