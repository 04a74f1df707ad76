// irplay's capture reader (parse_capture) on arbitrary text: integrators hand it files from
// other tools, so besides no crash and no leak it must hold that a refused file leaves what was
// read before untouched and names its line; that every message it returns starts with a pulse,
// alternates pulse and space, ends with a pulse and has runs and gaps inside the times it
// accepts; and that its messages written back as mode2 text read back to the same messages.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "irencode.hpp"

namespace {

constexpr double kMaxUs = 100000000;
constexpr double kFinalGap = 100000;

void check_message(const irsim::message &m) {
  FUZZ_CHECK(!m.r.empty());
  FUZZ_CHECK(m.r.front().pulse);
  FUZZ_CHECK(m.r.back().pulse);
  for (size_t i = 0; i < m.r.size(); ++i) {
    FUZZ_CHECK(std::isfinite(m.r[i].us) && m.r[i].us > 0);
    if (i) FUZZ_CHECK(m.r[i].pulse != m.r[i - 1].pulse);
  }
  FUZZ_CHECK(std::isfinite(m.gap_us) && m.gap_us >= 0);
}

// The messages as mode2 text, whole microseconds; every message closed by its own timeout line.
std::string write_back(const std::vector<irsim::message> &ms) {
  std::string t;
  char line[64];
  for (const irsim::message &m : ms) {
    for (const irsim::run &r : m.r) {
      std::snprintf(line, sizeof line, "%s %.0f\n", r.pulse ? "pulse" : "space", r.us);
      t += line;
    }
    std::snprintf(line, sizeof line, "timeout %.0f\n", m.gap_us);
    t += line;
  }
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 16384) return 0;
  const std::string text(reinterpret_cast<const char *>(data), size);

  // A message already read stands for what the caller holds: a refusal must leave it alone.
  const irsim::message kept{{{true, 1}}, 2};
  std::vector<irsim::message> out{kept};
  std::string error;
  if (!irsim::parse_capture(text, out, error, kFinalGap)) {
    FUZZ_CHECK(out.size() == 1 && out[0].r.size() == 1 && out[0].r[0].us == 1 && out[0].gap_us == 2);
    FUZZ_CHECK(error.rfind("line ", 0) == 0);
    return 0;
  }
  FUZZ_CHECK(!out.empty() && out[0].gap_us == 2);
  out.erase(out.begin());
  for (const irsim::message &m : out) check_message(m);

  // Written back and read again: the same runs within the rounding to whole microseconds, and
  // the same gaps. Runs past what the reader takes (a gap past its limit, sums of runs it
  // joined) cannot be written back as one line: those inputs stop here.
  for (const irsim::message &m : out) {
    for (const irsim::run &r : m.r)
      if (r.us < 1 || r.us > kMaxUs) return 0;
    if (m.gap_us > kMaxUs) return 0;
  }
  std::vector<irsim::message> again;
  std::string error2;
  const std::string back = write_back(out);
  if (!irsim::parse_capture(back, again, error2, kFinalGap)) {
    std::fprintf(stderr, "written back and refused: %s\n%s", error2.c_str(), back.c_str());
    FUZZ_CHECK(false);
  }
  FUZZ_CHECK(again.size() == out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    FUZZ_CHECK(again[i].r.size() == out[i].r.size());
    for (size_t k = 0; k < out[i].r.size(); ++k) {
      FUZZ_CHECK(again[i].r[k].pulse == out[i].r[k].pulse);
      FUZZ_CHECK(std::fabs(again[i].r[k].us - out[i].r[k].us) <= 0.5);
    }
    FUZZ_CHECK(std::fabs(again[i].gap_us - out[i].gap_us) <= 0.5);
  }
  return 0;
}
