// A private scratch folder for fuzz targets that hand files to the code under test, removed when
// the run ends.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "fuzz_input.hpp"

namespace vela::fuzz {

// In memory where the machine has /dev/shm: the code under test syncs what it writes.
inline const char *scratch_dir() {
  static char dir[64];
  if (!dir[0]) {
    std::snprintf(dir, sizeof dir, "%s/vela-fuzz.XXXXXX",
                  std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp");
    FUZZ_CHECK(::mkdtemp(dir) != nullptr);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
  }
  return dir;
}

// Writes `bytes` to the scratch file `name` and returns its path.
inline std::string scratch_file(const char *name, std::string_view bytes) {
  std::string path = std::string(scratch_dir()) + "/" + name;
  FILE *f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
  std::fclose(f);
  return path;
}

// The contents of the scratch file `name` (empty when it cannot be read).
inline std::string read_scratch(const char *name) {
  std::string out;
  if (FILE *f = std::fopen((std::string(scratch_dir()) + "/" + name).c_str(), "rb")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

// The names in the scratch folder, sorted: what the code under test left there.
inline std::vector<std::string> scratch_listing() {
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(scratch_dir()))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vela::fuzz
