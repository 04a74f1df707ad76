// A model's settings: a text file of "key value" lines, read again when another process may have
// changed it, written back atomically.
#include "hwsim/hwsim.hpp"
#include "vela/io.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>


namespace hwsim {

void Settings::load() {
  // Read again unless this process has held the machine's lock without a break since the last
  // read and no settings were saved meanwhile: another process may have replaced the file
  // (timestamps are too coarse to tell).
  if (dirty_) return;  // unsaved changes of this process win until saved
  uint64_t gen = detail::state_generation();
  if (loaded_ && gen != 0 && gen == gen_) return;
  gen_ = gen;
  kv_.clear();
  auto text = read_file(path_);
  std::istringstream in(text.value_or(""));
  std::string line;
  while (std::getline(in, line)) {
    auto b = line.find_first_not_of(" \t");
    if (b == std::string::npos || line[b] == '#') continue;
    auto e = line.find_first_of(" \t", b);
    std::string key = line.substr(b, e == std::string::npos ? std::string::npos : e - b);
    std::string value;
    if (e != std::string::npos) {
      auto v = line.find_first_not_of(" \t", e);
      if (v != std::string::npos) value = line.substr(v);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.pop_back();
    }
    kv_.emplace_back(key, value);
  }
  loaded_ = true;
}

const std::vector<std::pair<std::string, std::string>> &Settings::entries() {
  load();
  return kv_;
}

std::string Settings::get(const std::string &key, const std::string &fallback) {
  load();
  for (auto &[k, v] : kv_)
    if (k == key) return v;
  return fallback;
}

bool Settings::has(const std::string &key) {
  load();
  for (auto &kv : kv_)
    if (kv.first == key) return true;
  return false;
}

long long Settings::get_number(const std::string &key, long long fallback) {
  auto v = parse_number(get(key));
  return v ? *v : fallback;
}

void Settings::set(const std::string &key, const std::string &value) {
  load();
  dirty_ = true;
  for (auto &kv : kv_)
    if (kv.first == key) {
      kv.second = value;
      return;
    }
  kv_.emplace_back(key, value);
}

void Settings::set_number(const std::string &key, long long value, bool hex) {
  char buf[32];
  std::snprintf(buf, sizeof buf, hex ? "0x%llx" : "%lld", value);
  set(key, buf);
}

bool Settings::save() {
  if (!dirty_) return true;
  std::string text;
  for (auto &[k, v] : kv_) text += k + " " + v + "\n";
  dirty_ = false;
  loaded_ = false;
  detail::state_changed();
  return write_file_atomic(path_, text);
}

}  // namespace hwsim
