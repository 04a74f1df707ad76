// The boot client's driver: command line, run state ("pdata.vbc") and the state loop that moves
// between the stages of a boot.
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

#include "mcget.h"
#include "sdp.h"
#include "vbc_stages.h"
#include "vela/owner.hpp"

using namespace vela::vbc;

// ---- run state ----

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

extern "C" int pdata_load(pdata *pd) {
  pdata_reset(pd);
  vela::unique_file f(std::fopen(VBC_PDATA_FILE, "r"));
  if (!f) {
    if (errno == ENOENT) {
      VBC_LOG(1, "[VBC] No previous PDATA file detected (OK)\n");
    } else {
      VBC_LOG(1, "[VBC] Failed to open PDATA file - deleting file\n");
      unlink(VBC_PDATA_FILE);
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
    unlink(VBC_PDATA_FILE);
    return -1;
  }
  VBC_LOG(1, "[VBC] PDATA values successfully restored\n");
  return 0;
}

extern "C" int pdata_write(pdata *pd) {
  static const char fn[] = "pdata_write";
  static const char tmp[] = VBC_PDATA_FILE ".tmp";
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
    unlink(VBC_PDATA_FILE);
    return -1;
  }
  const bool ok = n > 0 && static_cast<std::size_t>(n) < sizeof text &&
                  std::fwrite(text, static_cast<std::size_t>(n), 1, f.get()) == 1 &&
                  std::fflush(f.get()) == 0 && fsync(fileno(f.get())) == 0;
  const bool closed = std::fclose(f.release()) == 0;
  if (!ok || !closed || std::rename(tmp, VBC_PDATA_FILE) != 0) {
    VBC_ERR(1, fn, "*** Failed to write PDATA file - removing\n");
    unlink(tmp);
    unlink(VBC_PDATA_FILE);
    pdata_reset(pd);
    return -1;
  }
  return 0;
}

// ---- command line ----

extern "C" void vbc_print_help(void) {
  trace_printf_pre(
      "Vela Boot Client v%s\n"
      "\n"
      "USAGE:\trunvbc.sh -- [COMMANDS...] | [OPTIONS...]\n\n"
      "\t(Note that you must always specify multicast address, serial number\n"
      "\tand RSA key path or VBC will not start)\n\n"
      "COMMANDS:\n"
      "  -mc [address|:port]\n  --multicast-adress=[address|:port]\n"
      "\tMulticast IPv4 address and port for SAP announcements. If no\n"
      "\tport number is specified, the default port %d will be used.\n\n"
      "  -s [serial]\n  --serial-number=[serial]\n"
      "\tThe box's full serial number. VBC will use the last part of this\n"
      "\tnumber when matching serials in the carousels and the full serial\n"
      "\tfor unicast requests to VBS.\n\n"
      "  -k [path]\n  --rsakey=[path]\n"
      "\tRSA key name and path\n\n"
      "OPTIONS:\n"
      "  -f\n  --force-unicast\n"
      "\tForce VBC directly into unicast mode without trying multicast boot\n"
      "\tfirst. Note that this still requires you to specify a multicast address!\n\n"
      "  -h\n  --help\n"
      "\tPrint this help and exit\n\n"
      "  -st [seconds]\n  --sdpget-timeout=[seconds]\n"
      "\tSet the number of seconds VBC will search for a specific SDP before\n"
      "\tgiving up. Default value is %d.\n\n"
      "  -t [module]\n  --trace=[module]\n"
      "\tAdd a trace module for additional program output. If you\n"
      "\tdo not specify this parameter, VBC will not produce any output at all.\n\n"
      "  -uc [address]\n  --unicast-address=[address]\n"
      "\tUnicast boot IPv4 address. Contrary to the MC address command,\n"
      "\tyou must NOT specify a port number (port 80 will always be used).\n\n"
      "  -v\n  --version\n"
      "\tPrint VBC version and exit\n\n"
      "EXAMPLES:\n"
      "  runvbc.sh -- -mc 239.255.0.1:4000 -k /tmp/box.key -s VO01-0000012345 -uc 10.2.0.1 "
      "-t +libvbc.debug:3\n"
      "  runvbc.sh -- --multicast-address=239.255.0.1:4000 --rsakey=/tmp/box.key "
      "--serial-number=VO01-0000012345 --unicast-address=10.2.0.1 --trace=+libvbc.debug:3\n\n"
      "DEBUG LEVELS:\n"
      "\tLevels range from 1 to 4. Without a trace module nothing at all is\n"
      "\tprinted, not even errors. Level 3 is recommended for testing, since it\n"
      "\tenables all error-related messages.\n\n",
      VBC_VERSION, VBC_DEFAULT_PORT, VBC_DEFAULT_TIMEOUT);
}

extern "C" void vbc_ctx_init(boot_ctx *ctx) {
  std::memset(ctx, 0, sizeof *ctx);
  ctx->mc_port = VBC_DEFAULT_PORT;
  ctx->sdp_timeout = VBC_DEFAULT_TIMEOUT;
  ctx->result = -1;
  ctx->state = VBC_SERIALS;
}

extern "C" void vbc_ctx_free(boot_ctx *ctx) {
  std::free(ctx->serial);
  std::free(ctx->mc_address);
  std::free(ctx->uc_address);
  ctx->serial = ctx->mc_address = ctx->uc_address = nullptr;
  if (ctx->sdp) sdp_free_pkt(ctx->sdp);
  ctx->sdp = nullptr;
  // The key material of this box does not outlive the run.
  explicit_bzero(ctx->rsakey, sizeof ctx->rsakey);
  explicit_bzero(ctx->xorkey, sizeof ctx->xorkey);
  explicit_bzero(ctx->aeskey, sizeof ctx->aeskey);
}

namespace {

// Replaces *slot with a copy of `value`; false when memory runs out.
bool set_text(char *&slot, std::string_view value) {
  char *copy = strndup(value.data(), value.size());
  if (!copy) return false;
  std::free(slot);
  slot = copy;
  return true;
}

int read_key_file(boot_ctx *ctx, const char *path) {
  std::memset(ctx->rsakey, 0, sizeof ctx->rsakey);
  // The file that is opened is the one measured and read, whatever its path names (a symbolic
  // link reads its target); one byte more than the limit tells a file that is too big.
  vela::unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    trace_printf_pre(errno == ENOENT ? "Failed to retrieve RSA file stats (file does not exist?)\n"
                                     : "Failed to open RSA key file\n");
    return -1;
  }
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = read(fd.get(), ctx->rsakey + got, sizeof ctx->rsakey - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      trace_printf_pre("Failed to read RSA key\n");
      std::memset(ctx->rsakey, 0, sizeof ctx->rsakey);
      return -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got > VBC_RSAKEY_MAX) {
      trace_printf_pre("RSA key '%s' is too big (>%d)\n", path, VBC_RSAKEY_MAX);
      std::memset(ctx->rsakey, 0, sizeof ctx->rsakey);
      return -1;
    }
  }
  return 0;  // rsakey keeps a terminator after the largest allowed file
}

}  // namespace

extern "C" int vbc_parse_cmdline(boot_ctx *ctx, int argc, char **argv) {
  static const char fn[] = "vbc_main";
  struct option {
    const char *shortform;
    const char *longform;  // with '=' when the option takes a value
  };
  enum { VERSION, HELP, TIMEOUT, MC, SERIAL, TRACE, KEY, UC, FORCE };
  static const option options[] = {
      {"-v", "--version"},          {"-h", "--help"},
      {"-st", "--sdpget-timeout="}, {"-mc", "--multicast-address="},
      {"-s", "--serial-number="},   {"-t", "--trace="},
      {"-k", "--rsakey="},          {"-uc", "--unicast-address="},
      {"-f", "--force-unicast"}};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    int which = -1;
    for (int o = 0; o <= FORCE && which < 0; ++o) {
      const std::string_view l(options[o].longform);
      const bool takes_value = l.back() == '=';
      if (arg == options[o].shortform || (takes_value ? arg.starts_with(l) : arg == l)) which = o;
    }
    if (which < 0) continue;  // unknown arguments are ignored
    std::string_view value;
    if (std::string_view(options[which].longform).back() == '=') {
      const std::size_t eq = arg.find('=');
      if (eq != std::string_view::npos) {
        value = arg.substr(eq + 1);
      } else if (i + 1 < argc) {
        value = argv[++i];
      } else {
        trace_printf_pre("Option '%s' needs a value\n", argv[i]);
        return -1;
      }
    }
    switch (which) {
      case VERSION:
        trace_printf_pre("Vela Boot Client %s\n", VBC_VERSION);
        return -1;
      case HELP:
        vbc_print_help();
        return -1;
      case TIMEOUT: {
        std::uint32_t t = 0;
        if (!::vbc::clean_u32(value, t) || t > INT_MAX) {
          trace_printf_pre("SDP search time-out appears to be incorrect\n");
          return -1;
        }
        ctx->sdp_timeout = static_cast<int>(t);
        break;
      }
      case MC: {
        const std::size_t colon = value.find(':');
        if (colon != std::string_view::npos) {
          std::uint32_t port = 0;
          if (!::vbc::clean_u32(value.substr(colon + 1), port) || port == 0 ||
              port > 65535) {
            trace_printf_pre("Port number appears to be incorrect\n");
            return -1;
          }
          if (!set_text(ctx->mc_address, value.substr(0, colon))) {
            trace_printf("libvbc:%s: Failed allocate memory for MC address\n", fn);
            return -1;
          }
          ctx->mc_port = static_cast<int>(port);
        } else {
          if (!set_text(ctx->mc_address, value)) {
            trace_printf("libvbc:%s: Failed to allocate memory for MC address\n", fn);
            return -1;
          }
          ctx->mc_port = VBC_DEFAULT_PORT;
        }
        break;
      }
      case SERIAL: {
        const std::size_t dash = value.find('-');
        std::uint32_t no = 0;
        if (dash == std::string_view::npos ||
            !::vbc::clean_u32(value.substr(dash + 1), no) || no == 0) {
          trace_printf_pre("Serial number appears to be incorrect\n");
          return -1;
        }
        if (!set_text(ctx->serial, value)) {
          trace_printf("libvbc:%s: Failed to allocate memory for serial number\n", fn);
          return -1;
        }
        ctx->serialno = no;
        break;
      }
      case TRACE:
        trace_module(std::string(value).c_str());
        break;
      case KEY:
        if (read_key_file(ctx, std::string(value).c_str()) != 0) return -1;
        break;
      case UC:
        if (!set_text(ctx->uc_address, value)) {
          trace_printf("libvbc:%s: Failed to allocate memory for UC address\n", fn);
          return -1;
        }
        break;
      case FORCE:
        ctx->force_unicast = 1;
        break;
    }
  }
  // The multicast address is needed even for a forced unicast boot: the configuration and the
  // software are always found over SAP.
  if (!ctx->mc_address || !ctx->serial || ctx->rsakey[0] == '\0') {
    vbc_print_help();
    return -1;
  }
  if (ctx->force_unicast && !ctx->uc_address) {
    trace_printf_pre("Forced unicast boot selected but no unicast boot address given!\n");
    return -1;
  }
  VBC_LOG(1, "Starting Vela Boot Client v%s\n\n", VBC_VERSION);
  return 0;
}

// ---- the run ----

extern "C" int vbc_main(int argc, char **argv) {
  boot_ctx ctx;
  vbc_ctx_init(&ctx);
  libvbc_trace_init();
  pdata pd;
  pdata_reset(&pd);
  if (vbc_parse_cmdline(&ctx, argc, argv) == 0) {
    ctx.state = ctx.force_unicast ? VBC_UNICAST : VBC_SERIALS;
    pdata_load(&pd);
    bool ended = false;
    while (!ended && ctx.state != VBC_FINISH) {
      const int before = ctx.state;
      switch (ctx.state) {
        case VBC_SERIALS: stage_serials(&ctx, &pd); break;
        case VBC_SESSIONS: stage_sessions(&ctx, &pd); break;
        case VBC_UNICAST: stage_unicast(&ctx, &pd); break;
        case VBC_DECRYPT: stage_decrypt(&ctx, &pd); break;
        case VBC_CONFIG: stage_config(&ctx, &pd); break;
        case VBC_SOFTWARE: stage_software(&ctx, &pd); break;
        default: ctx.state = -1; break;
      }
      if (ctx.sdp) {
        sdp_free_pkt(ctx.sdp);
        ctx.sdp = nullptr;
      }
      // A stage that ends the run leaves the state at -1.
      ended = ctx.state < 0;
      (void)before;
    }
    if (!ended) pdata_write(&pd);
  }
  const int result = ctx.result;
  vbc_ctx_free(&ctx);
  if (result == 0) VBC_LOG(1, "*** VBC COMPLETED ***\n");
  else VBC_LOG(1, "*** VBC FAILED >> EXIT CODE %d ***\n", result);
  return result;
}
