// The configuration file "/etc/ir.conf": kept loaded while the daemon runs (the protocols'
// sections and the global "timeout" are read again by "load" and "reload"), and the globals
// the daemon starts from.
#pragma once

#include <string>
#include <vector>

namespace remoted {

// Owns the parsed configuration (the global lists of conf.h): freed when it goes.
class conf_file {
 public:
  conf_file() = default;
  conf_file(const conf_file &) = delete;
  conf_file &operator=(const conf_file &) = delete;
  ~conf_file();
  // Reads `path`; false when it cannot be read (traced).
  bool load(const std::string &path);

 private:
  bool loaded_ = false;
};

struct settings {
  std::string device;                 // the receiver's path under VELA_ROOT
  int rate = 0;                       // sample rate in Hz, 0 for the receiver's default
  std::vector<std::string> decoders;  // in the order listed
  std::string source;
  bool has_source = false;
};

// The globals "device", "samplerate", "decoders" and "source" of the loaded configuration.
// 0, or -1 when the daemon cannot start from them (traced): no device, a sample rate the
// receiver cannot take, no decoders.
int read_settings(settings &s);

// The receiver's sample period is 1000000 / rate µs, truncated, and must lie in 30 to 255.
constexpr int kRateMin = 3921, kRateMax = 33333;
bool rate_possible(long rate);

}  // namespace remoted
