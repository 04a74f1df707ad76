// Small helpers for state files: whole reads, atomic replacement, appends, numbers, errno
// names, hex bytes, time stamps and the program's name.
#include "hwsim/hwsim.hpp"
#include "vela/hex.hpp"
#include "vela/io.hpp"
#include "vela/self.hpp"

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
#include <limits>
#include <set>
#include <sstream>


namespace hwsim {

// Reads the whole file with no size cap; nullopt when it cannot be opened or read.
std::optional<std::string> read_file(const std::string &path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  const int r = vela::io::read_to_end(fd, &out, std::numeric_limits<size_t>::max());
  ::close(fd);
  if (r != 0) return std::nullopt;
  return out;
}

// The temporary name carries the pid so that two processes never write the same temporary file.
// close is checked because write errors may only show there; on any failure the temporary is
// removed and the target is left as it was.
bool write_file_atomic(const std::string &path, std::string_view data) {
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = vela::io::write_full(fd, data.data(), data.size());
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

// O_APPEND places every write at the current end; the file is created with mode 0644 when absent.
bool append_file(const std::string &path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = vela::io::write_full(fd, data.data(), data.size());
  return (::close(fd) == 0) && ok;
}

// Base 0: "16", "0x10" and "020" are all 16. Text that overflows long long is retried as unsigned,
// so "0xffffffffffffffff" gives -1 as a long long, while negative text is refused in that retry.
std::optional<long long> parse_number(std::string_view s) {
  if (s.empty() || s.size() > 40) return std::nullopt;
  std::string t(s);
  char *end = nullptr;
  errno = 0;
  long long v = std::strtoll(t.c_str(), &end, 0);
  if (errno || !end || *end) {
    // values above LLONG_MAX written in hex still fit 64 bits unsigned
    errno = 0;
    unsigned long long u = std::strtoull(t.c_str(), &end, 0);
    if (errno || !end || *end || t[0] == '-') return std::nullopt;
    return static_cast<long long>(u);
  }
  return v;
}

// Accepts a name from the list or a plain number from 1 to 4095.
std::optional<int> parse_errno(std::string_view s) {
  static const std::pair<const char *, int> names[] = {
      {"EIO", EIO},       {"ENOENT", ENOENT},     {"EACCES", EACCES},   {"EPERM", EPERM},
      {"ENODEV", ENODEV}, {"ENXIO", ENXIO},       {"EBUSY", EBUSY},     {"EAGAIN", EAGAIN},
      {"EINVAL", EINVAL}, {"ETIMEDOUT", ETIMEDOUT}, {"ENOMEM", ENOMEM}, {"EFAULT", EFAULT},
      {"EREMOTEIO", EREMOTEIO}, {"ENOTTY", ENOTTY}, {"EINTR", EINTR}, {"ENOSPC", ENOSPC},
  };
  for (auto &[n, v] : names)
    if (s == n) return v;
  if (auto v = parse_number(s); v && *v > 0 && *v < 4096) return static_cast<int>(*v);
  return std::nullopt;
}

// Spaces, colons, commas, tabs and newlines may only fall between bytes: "de:ad" and "dead" both
// give {0xde, 0xad}, while "d e" and an odd digit count are refused. Empty text gives an empty
// vector.
std::optional<std::vector<uint8_t>> parse_hex(std::string_view s) {
  std::vector<uint8_t> out;
  int nib = -1;
  for (char c : s) {
    if (c == ' ' || c == ':' || c == ',' || c == '\t' || c == '\n') {
      if (nib >= 0) return std::nullopt;  // digits come in pairs
      continue;
    }
    const int v = vela::hex::digit(c);
    if (v < 0) return std::nullopt;
    if (nib < 0) {
      nib = v;
    } else {
      out.push_back(static_cast<uint8_t>(nib << 4 | v));
      nib = -1;
    }
  }
  if (nib >= 0) return std::nullopt;
  return out;
}

// Two digits per byte, separated by single spaces.
std::string to_hex(std::span<const uint8_t> bytes) {
  std::string s;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) s += ' ';
    vela::hex::append(s, bytes[i], true);
  }
  return s;
}

// Wall-clock time in microseconds, so it moves when the system clock is set.
int64_t now_us() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Trailing newlines and spaces are trimmed; "?" stands for a name that cannot be read or is empty.
std::string program_name() {
  auto comm = read_file("/proc/self/comm");
  if (!comm) return "?";
  while (!comm->empty() && (comm->back() == '\n' || comm->back() == ' ')) comm->pop_back();
  // Under a cross build's user-mode emulator (VELA_TEST_EMULATOR) the kernel's name of the
  // process is the emulator's; the program is the one the emulator shows as this process's file,
  // named as the kernel would name it (at most 15 characters).
  if (const char *emu = std::getenv("VELA_TEST_EMULATOR"); emu && *emu) {
    // The first word of the variable is the emulator's path; its base name cut to 15 characters is
    // what the kernel would show as the process name.
    std::string first(emu, std::strcspn(emu, " "));
    const std::string file = vela::self_exe();
    if (!file.empty() && *comm == first.substr(first.rfind('/') + 1).substr(0, 15))
      comm = file.substr(file.rfind('/') + 1).substr(0, 15);
  }
  return comm->empty() ? "?" : *comm;
}

}  // namespace hwsim
