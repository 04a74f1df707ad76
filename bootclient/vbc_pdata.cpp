// The run state kept between boots in "pdata.vbc": the object versions, the box's offset and its
// configuration name and key. Written through a temporary file renamed over the old one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "vbc_pdata.h"
#include "vbc_pdata.hpp"

#include "vbc_trace.h"
#include "vela/owner.hpp"

extern "C" void pdata_reset(pdata *pd) {
  pd->serialsver = pd->offset = pd->sessionsver = pd->configver = -1;
  std::memset(pd->cfgname, 0, sizeof pd->cfgname);
  std::memset(pd->aeshex, 0, sizeof pd->aeshex);
}

namespace {

bool known_version(std::int64_t v) { return v >= 0 && v <= static_cast<std::int64_t>(UINT32_MAX); }

}  // namespace

extern "C" int pdata_valid(const pdata *pd) {
  return known_version(pd->serialsver) && pd->offset >= 0 && pd->offset < 256 &&
         known_version(pd->sessionsver) && known_version(pd->configver) && pd->cfgname[0] != '\0' &&
         std::strlen(pd->cfgname) < sizeof pd->cfgname && std::strlen(pd->aeshex) == 32;
}

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A whole line "KEY=<decimal>" (line end optional) into `out`: an optional '-' and at most ten
// digits, so every object version and the unknown value -1 are read; the record's validity check
// decides what may stand.
template <class T>
bool number_line(std::string_view line, std::string_view key, T &out) {
  if (line.substr(0, key.size()) != key) return false;
  std::string_view v = line.substr(key.size());
  if (!v.empty() && v.back() == '\n') v.remove_suffix(1);
  const bool negative = !v.empty() && v[0] == '-';
  if (negative) v.remove_prefix(1);
  if (v.empty() || v.size() > 10) return false;
  long long n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (negative) n = -n;
  if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(n);
  return true;
}

}  // namespace

int vela::vbc::pdata_load_file(pdata *pd, const char *path) {
  pdata_reset(pd);
  vela::unique_file f(std::fopen(path, "r"));
  if (!f) {
    if (errno == ENOENT) {
      VBC_LOG(1, "[VBC] No previous PDATA file detected (OK)\n");
    } else {
      VBC_LOG(1, "[VBC] Failed to open PDATA file - deleting file\n");
      unlink(path);
    }
    return -1;
  }
  VBC_LOG(1, "[VBC] PDATA file detected - loading stored values\n");
  char error[320] = "";  // room for a whole unknown line in the message
  bool stop = false;  // every error but an invalid AES character stops the reading
  char line[256];
  const auto fail = [&](auto... args) {
    std::snprintf(error, sizeof error, args...);
    stop = true;
  };
  while (!stop && std::fgets(line, sizeof line, f.get())) {
    const std::string_view l(line);
    // The text between the first '=' and the line end; false when either is missing.
    const auto field = [&](std::string_view &v) {
      const std::size_t eq = l.find('='), nl = l.find('\n');
      if (eq == std::string_view::npos || nl == std::string_view::npos || nl < eq) return false;
      v = l.substr(eq + 1, nl - eq - 1);
      return true;
    };
    std::string_view v;
    if (l.starts_with("CFGNAME=")) {
      std::memset(pd->cfgname, 0, sizeof pd->cfgname);
      if (!field(v)) fail("CFGNAME field not properly formatted\n");
      else if (v.size() >= sizeof pd->cfgname)
        fail("CFGNAME too large (%zu bytes, max is %zu)\n", v.size(), sizeof pd->cfgname - 1);
      else v.copy(pd->cfgname, v.size());
    } else if (l.starts_with("AES=")) {
      std::memset(pd->aeshex, 0, sizeof pd->aeshex);
      if (!field(v)) {
        fail("AES field not properly formatted\n");
      } else if (v.size() != 32) {
        fail("invalid AES key size (%zu bytes)\n", v.size());
      } else {
        for (std::size_t i = 0; i < v.size(); ++i) {
          if (!is_hex(v[i])) {  // the short key makes the record invalid at the end
            std::snprintf(error, sizeof error, "AES key contains invalid character '%c'\n", v[i]);
            break;
          }
          pd->aeshex[i] = v[i];
        }
      }
    } else if (!number_line(l, "SERIALS=", pd->serialsver) &&
               !number_line(l, "OFFSET=", pd->offset) &&
               !number_line(l, "SESSIONS=", pd->sessionsver) &&
               !number_line(l, "CONFIG=", pd->configver)) {
      fail("unknown line format >> %s", line);
    }
  }
  const bool at_end = std::feof(f.get()) != 0;
  if (error[0] != '\0' || !at_end || !pdata_valid(pd)) {
    VBC_LOG(1, "[VBC] PDATA file error: %s", error[0] ? error : "unknown error\n");
    f.reset();
    pdata_reset(pd);
    unlink(path);
    return -1;
  }
  VBC_LOG(1, "[VBC] PDATA values successfully restored\n");
  return 0;
}

int vela::vbc::pdata_write_file(pdata *pd, const char *path) {
  static const char fn[] = "pdata_write";
  const std::string tmp_path = std::string(path) + ".tmp";
  const char *tmp = tmp_path.c_str();
  if (!pdata_valid(pd)) {
    VBC_ERR(1, fn, "*** Invalid PDATA value(s) - PDATA file not saved\n");
    return -1;
  }
  char text[256];
  const int n = std::snprintf(text, sizeof text,
                              "SERIALS=%lld\nOFFSET=%d\nSESSIONS=%lld\nCONFIG=%lld\nCFGNAME=%s\nAES=%s\n",
                              static_cast<long long>(pd->serialsver), pd->offset,
                              static_cast<long long>(pd->sessionsver),
                              static_cast<long long>(pd->configver), pd->cfgname, pd->aeshex);
  // Written beside the old file and renamed over it, so that a crash leaves either the old or
  // the new run state, never a half-written one.
  vela::unique_file f(std::fopen(tmp, "w"));
  if (!f) {
    VBC_ERR(1, fn, "*** Failed to open PDATA file - removing\n");
    unlink(path);
    return -1;
  }
  const bool ok = n > 0 && static_cast<std::size_t>(n) < sizeof text &&
                  std::fwrite(text, static_cast<std::size_t>(n), 1, f.get()) == 1 &&
                  std::fflush(f.get()) == 0 && fsync(fileno(f.get())) == 0;
  const bool closed = std::fclose(f.release()) == 0;
  if (!ok || !closed || std::rename(tmp, path) != 0) {
    VBC_ERR(1, fn, "*** Failed to write PDATA file - removing\n");
    unlink(tmp);
    unlink(path);
    pdata_reset(pd);
    return -1;
  }
  return 0;
}

extern "C" int pdata_load(pdata *pd) { return vela::vbc::pdata_load_file(pd, VBC_PDATA_FILE); }

extern "C" int pdata_write(pdata *pd) { return vela::vbc::pdata_write_file(pd, VBC_PDATA_FILE); }
