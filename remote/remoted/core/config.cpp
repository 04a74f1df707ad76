/*
 * Loads the configuration into conf.h's global lists and reads the daemon's starting settings from
 * them. conf_file frees the lists only after a load that succeeded, and read_settings reads those
 * globals directly, so it gives nothing useful before load.
 */
#include "config.hpp"

#include <cstdlib>

#include "conf.h"
#include "exports.hpp"
#include "velapath.h"

namespace remoted {

namespace {
// Bounds on the receiver's sample period, in microseconds.
constexpr int kPeriodMin = 30, kPeriodMax = 255;
}

conf_file::~conf_file() {
  if (!loaded_) return;
  delconflist(confglobal);
  delconflist(confroot);
}

bool conf_file::load(const std::string &path) {
  loaded_ = loadconf(path.c_str()) != 0;
  if (!loaded_) RD_ERROR("failed to read config file!");
  return loaded_;
}

bool rate_possible(long rate) {
  // The period comes from the rate, truncated: 10000 Hz gives 100 and passes, while 40000 Hz gives
  // 25 and fails.
  int period = static_cast<int>(1000000.0 / static_cast<double>(rate));
  return rate > 0 && period >= kPeriodMin && period <= kPeriodMax;
}

int read_settings(settings &s) {
  conflist *dev = findconfvalue(confglobal, "device");
  if (!dev || !dev->str || !*dev->str) {
    RD_ERROR("Couldn't read IR device from configuration file");
    return -1;
  }
  s.device = vela::path(dev->str);
  long rate = 0;
  conflist *sr = findconfvalue(confglobal, "samplerate");
  char *end = nullptr;
  if (sr && sr->str) rate = std::strtol(sr->str, &end, 10);
  // A value with no digits leaves end at the start of the text, so "fast" falls back to the
  // default 0, as a missing or non-positive value does.
  if (!sr || !sr->str || end == sr->str || rate <= 0) {
    RD_INFO("No valid sample rate specified in configuration file - using default");
    rate = 0;
  } else if (!rate_possible(rate)) {
    // The receiver would refuse it on every try: retrying could never start the daemon.
    RD_ERROR("Sample rate %ld Hz cannot be set: the receiver takes %d to %d Hz", rate, kRateMin, kRateMax);
    return -1;
  }
  s.rate = static_cast<int>(rate);
  conflist *decoders = findconfvalue(confglobal, "decoders");
  if (!decoders || !decoders->str) {
    RD_ERROR("no \"decoders\" in the configuration");
    return -1;
  }
  std::string names = decoders->str;
  size_t pos = 0;
  // Names are split on blanks and tabs, and runs of them yield no empty names: "nec  rc5" gives
  // two.
  while ((pos = names.find_first_not_of(" \t", pos)) != std::string::npos) {
    size_t e = names.find_first_of(" \t", pos);
    s.decoders.push_back(names.substr(pos, e == std::string::npos ? std::string::npos : e - pos));
    pos = e;
  }
  if (conflist *src = findconfvalue(confglobal, "source"); src && src->str) {
    s.source = src->str;
    s.has_source = true;
  }
  return 0;
}

}  // namespace remoted
