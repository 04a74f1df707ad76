// The key table read line by line.
#include "keytable.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "vela/self.hpp"

namespace irsim {

// Lines are parsed into a local vector and `out` is assigned only after the last line, so a file
// that fails on any line leaves `out` as it was.
bool read_keys(const std::string &path, std::vector<key> &out, std::string &error) {
  std::ifstream in(path);
  if (!in) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  std::vector<key> keys;
  std::string line;
  for (int lineno = 1; std::getline(in, line); ++lineno) {
    // Everything from the first "#" on is dropped, so a comment-only or blank line yields no words
    // and is skipped.
    if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (w.empty()) continue;
    // Takes decimal, 0x hex or leading-0 octal; trailing characters, overflow (errno set) or a
    // negative value make it false.
    auto number = [](const std::string &s, long long &v) {
      char *end = nullptr;
      errno = 0;
      v = std::strtoll(s.c_str(), &end, 0);
      return !s.empty() && !*end && !errno && v >= 0;
    };
    key k;
    // Exactly four words are needed: "KEY_UP rc5 0" has three and fails with its line number.
    if (w.size() != 4 || !number(w[2], k.address) || !number(w[3], k.command)) {
      error = path + ": line " + std::to_string(lineno) + ": expected NAME PROTOCOL ADDRESS COMMAND";
      return false;
    }
    k.name = w[0];
    k.protocol = w[1];
    keys.push_back(k);
  }
  out = keys;
  return true;
}

const key *find_key(const std::vector<key> &keys, const std::string &name) {
  std::string upper;
  for (char c : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // "ok" is tried as "ok", then "OK", then "KEY_OK"; each candidate scans the whole table first,
  // so an exact name wins, and among duplicates the first line wins.
  for (const std::string &candidate : {name, upper, "KEY_" + upper})
    for (const key &k : keys)
      if (k.name == candidate) return &k;
  return nullptr;
}

std::string default_keys_path() {
  const std::string dir = vela::self_dir();
  // With no folder from vela::self_dir, the path is relative to the current directory.
  if (dir.empty()) return "share/remoted/remote.keys";
  return dir + "/../share/remoted/remote.keys";
}

}  // namespace irsim
