// The box's hardware paths: device node families, the kernel tables made from the machine, the
// host's hardware views that a program under the simulation must not see.
#include "core/boxpaths.hpp"

#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace hwsim::boxpaths {
namespace {

bool starts(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The path itself or anything below it.
bool at_or_below(std::string_view s, std::string_view dir) {
  return s == dir || (starts(s, dir) && s.size() > dir.size() && s[dir.size()] == '/');
}

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

constexpr std::string_view kMtdTable = "/proc/mtd";
constexpr std::string_view kI2cTable = "/proc/bus/i2c";

}  // namespace

std::optional<unsigned> number_after(std::string_view box_path, std::string_view prefix) {
  if (!starts(box_path, prefix)) return std::nullopt;
  std::string_view rest = box_path.substr(prefix.size());
  if (!digits(rest) || rest.size() > 6) return std::nullopt;
  return static_cast<unsigned>(std::stoul(std::string(rest)));
}

bool is_device_node(std::string_view p) {
  // Whole names, the numbered nodes, and the devfs-style folders of the same families.
  for (std::string_view exact : {"/dev/mem", "/dev/kmem", "/dev/port", "/dev/vsync", "/proc/driver/vsync"})
    if (p == exact) return true;
  for (std::string_view numbered : {"/dev/i2c-", "/dev/fb", "/dev/mtd", "/dev/mtdblock", "/dev/video", "/dev/audio"})
    if (number_after(p, numbered)) return true;
  if (starts(p, "/dev/mtd") && p.size() > 2 && p.substr(p.size() - 2) == "ro" &&
      number_after(p.substr(0, p.size() - 2), "/dev/mtd"))
    return true;
  if (starts(p, "/dev/spidev") && p.size() > 11) return true;
  for (std::string_view dir : {"/dev/i2c", "/dev/fb", "/dev/mtd", "/dev/spi", "/devices"})
    if (at_or_below(p, dir)) return true;
  return false;
}

bool is_hidden(std::string_view p) {
  for (std::string_view dir :
       {"/sys/class/i2c-dev", "/sys/class/i2c-adapter", "/sys/bus/i2c", "/sys/class/mtd", "/sys/bus/mtd",
        "/sys/class/graphics", "/sys/class/spidev", "/sys/class/spi_master", "/sys/bus/spi", "/proc/fb",
        "/dev/char", "/dev/block"})
    if (at_or_below(p, dir)) return true;
  return false;
}

bool is_kernel_table(std::string_view p) { return p == kMtdTable || p == kI2cTable; }

std::string kernel_table(Machine &m, std::string_view path) {
  std::vector<std::pair<unsigned, std::string>> lines;
  for (auto &c : m.devices()) {
    std::string err;
    Device *d = m.device(c.name, &err);
    if (!d) continue;
    std::string line = d->kernel_entry(path);
    if (path == kMtdTable) {
      if (auto n = number_after(c.box_path, "/dev/mtd"); n && !line.empty()) lines.emplace_back(*n, line);
    } else if (auto n = number_after(c.box_path, "/dev/i2c-")) {
      // Every bus is listed; a model may name its adapter, else it is named after the device.
      // The columns are the box kernel's: number, kind ("i2c": an adapter that makes plain I2C
      // transfers), adapter name, algorithm name.
      if (line.empty()) {
        char b[160];
        std::snprintf(b, sizeof b, "i2c-%u\ti2c       \t%-32s\t%-32s\n", *n, ("hwsim " + c.name).c_str(),
                      "hwsim bus");
        line = b;
      }
      lines.emplace_back(*n, line);
    }
  }
  std::stable_sort(lines.begin(), lines.end(), [](auto &a, auto &b) { return a.first < b.first; });
  std::string out = path == kMtdTable ? "dev:    size   erasesize  name\n" : "";
  for (auto &l : lines) out += l.second;
  return out;
}

Node node(std::string_view p) {
  if (p == "/dev/mem") return {makedev(1, 1), false};
  if (auto n = number_after(p, "/dev/fb")) return {makedev(29, *n), false};
  if (auto n = number_after(p, "/dev/i2c-")) return {makedev(89, *n), false};
  if (auto n = number_after(p, "/dev/mtdblock")) return {makedev(31, *n), true};
  if (auto n = number_after(p, "/dev/mtd")) return {makedev(90, 2 * *n), false};
  if (starts(p, "/dev/mtd") && p.size() > 2 && p.substr(p.size() - 2) == "ro")
    if (auto n = number_after(p.substr(0, p.size() - 2), "/dev/mtd")) return {makedev(90, 2 * *n + 1), false};
  return {};
}

}  // namespace hwsim::boxpaths
