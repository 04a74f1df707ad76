// Reading the simulated encoder's transfer log and the golden transfer sequences of the tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace pnxtest {

// One line of the log "SECONDS.MICROS ADDR BANK DIR REG VALUE RESULT PROGRAM".
struct transfer {
  std::string addr, bank, dir, reg, value, result;
  // "BANK DIR REG VALUE", the form of the golden files.
  std::string text() const { return bank + " " + dir + " " + reg + " " + value; }
};

inline std::vector<transfer> read_transfers(const std::string &path) {
  std::vector<transfer> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string stamp;
    transfer t;
    f >> stamp >> t.addr >> t.bank >> t.dir >> t.reg >> t.value >> t.result;
    out.push_back(t);
  }
  return out;
}

inline std::vector<std::string> texts(const std::vector<transfer> &log, size_t from = 0) {
  std::vector<std::string> out;
  for (size_t i = from; i < log.size(); ++i) out.push_back(log[i].text());
  return out;
}

// A golden sequence for one channel (0 or 1): comments dropped, lines marked for the other
// channel dropped, "V" and "A" replaced by the channel's video and audio bank.
inline std::vector<std::string> golden(const std::string &path, int channel) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  const std::string mine = "ch" + std::to_string(channel) + ": ";
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("ch", 0) == 0) {
      if (line.rfind(mine, 0) != 0) continue;
      line = line.substr(mine.size());
    }
    if (line[0] == 'V')
      line = (channel == 0 ? "v1" : "v2") + line.substr(1);
    else if (line[0] == 'A')
      line = (channel == 0 ? "a1" : "a2") + line.substr(1);
    out.push_back(line);
  }
  return out;
}

}  // namespace pnxtest
