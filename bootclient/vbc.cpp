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

#include "vbc.h"

#include "sdp.h"
#include "vbc_num.hpp"
#include "vbc_stages.hpp"
#include "vbc_trace.h"
#include "vela/io.hpp"
#include "vela/owner.hpp"

using namespace vela::vbc;

// ---- command line ----

extern "C" void vbc_print_help(void) {
  // The format fills in the version, the default SAP port and the default SDP time-out, in that
  // order.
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

// Zeroing leaves every pointer null, every key empty and force_unicast off. result stays -1 until
// a stage sets it, so a run that never starts reports failure.
extern "C" void vbc_ctx_init(boot_ctx *ctx) {
  std::memset(ctx, 0, sizeof *ctx);
  ctx->mc_port = VBC_DEFAULT_PORT;
  ctx->sdp_timeout = VBC_DEFAULT_TIMEOUT;
  ctx->result = -1;
  ctx->state = VBC_SERIALS;
}

// The pointers are nulled and the packet dropped, so a second call finds nothing left to free.
extern "C" void vbc_ctx_free(boot_ctx *ctx) {
  std::free(ctx->serial);
  std::free(ctx->mc_address);
  std::free(ctx->uc_address);
  ctx->serial = ctx->mc_address = ctx->uc_address = nullptr;
  if (ctx->sdp) sdp_free_pkt(ctx->sdp);
  ctx->sdp = nullptr;
  // The key material of this box does not outlive the run.
  explicit_bzero(ctx->rsakey, sizeof ctx->rsakey);
  // explicit_bzero is used rather than memset because the compiler may not remove it, even though
  // ctx is not read again.
  explicit_bzero(ctx->xorkey, sizeof ctx->xorkey);
  explicit_bzero(ctx->aeskey, sizeof ctx->aeskey);
}

namespace {

// Replaces *slot with a copy of `value`; false when memory runs out.
bool set_text(char *&slot, std::string_view value) {
  // strndup copies at most value.size() bytes and adds a terminator, which matters for views cut
  // from the middle of an argument. The old text is freed only after the copy succeeds, so on
  // failure the slot keeps its previous value.
  char *copy = strndup(value.data(), value.size());
  if (!copy) return false;
  std::free(slot);
  slot = copy;
  return true;
}

// Reads the key file into ctx->rsakey, which is cleared first and again on each failure, so a
// refused file never leaves part of a key behind.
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
  // The read asks for sizeof rsakey, which is VBC_RSAKEY_MAX + 1 bytes. A file of 1025 bytes or
  // more therefore returns 1025 and is refused below.
  const ssize_t got = vela::io::read_upto(fd.get(), ctx->rsakey, sizeof ctx->rsakey);
  if (got < 0) {
    trace_printf_pre("Failed to read RSA key\n");
    std::memset(ctx->rsakey, 0, sizeof ctx->rsakey);
    return -1;
  }
  if (got > VBC_RSAKEY_MAX) {
    trace_printf_pre("RSA key '%s' is too big (>%d)\n", path, VBC_RSAKEY_MAX);
    std::memset(ctx->rsakey, 0, sizeof ctx->rsakey);
    return -1;
  }
  return 0;  // rsakey keeps a terminator after the largest allowed file
}

}  // namespace

// Options are matched in table order and the first match wins, so plain "-mc" always selects MC.
// Only the long form "--multicast-adress=" reaches the last entry. A repeated option replaces the
// earlier value, since set_text frees the old text.
extern "C" int vbc_parse_cmdline(boot_ctx *ctx, int argc, char **argv) {
  static const char fn[] = "vbc_main";
  struct option {
    const char *shortform;
    const char *longform;  // with '=' when the option takes a value
  };
  enum { VERSION, HELP, TIMEOUT, MC, SERIAL, TRACE, KEY, UC, FORCE, MC_AS_HELP_SPELLS_IT };
  static const option options[] = {
      {"-v", "--version"},          {"-h", "--help"},
      {"-st", "--sdpget-timeout="}, {"-mc", "--multicast-address="},
      {"-s", "--serial-number="},   {"-t", "--trace="},
      {"-k", "--rsakey="},          {"-uc", "--unicast-address="},
      {"-f", "--force-unicast"},
      // The help text has always shown this spelling; integrators' scripts may use it.
      {"-mc", "--multicast-adress="}};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    int which = -1;
    // A short form must equal the argument exactly. A long form with '=' need only begin it, so
    // "--trace=+libvbc.debug:3" matches "--trace=".
    for (int o = 0; o <= MC_AS_HELP_SPELLS_IT && which < 0; ++o) {
      const std::string_view l(options[o].longform);
      const bool takes_value = l.back() == '=';
      if (arg == options[o].shortform || (takes_value ? arg.starts_with(l) : arg == l)) which = o;
    }
    // An unknown argument does not consume the one after it, so a stray value that follows it is
    // checked as an option in turn.
    if (which < 0) continue;  // unknown arguments are ignored
    if (which == MC_AS_HELP_SPELLS_IT) which = MC;
    std::string_view value;
    // The first '=' in a matched long form is the one that ends the option name, so
    // "--serial-number=A=B" gives the value "A=B". A short form never contains '=', so its value
    // is always the next argument, even one that starts with '-'.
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
    // VERSION and HELP return -1 after printing, so the run ends as a refusal.
    switch (which) {
      case VERSION:
        trace_printf_pre("Vela Boot Client %s\n", VBC_VERSION);
        return -1;
      case HELP:
        vbc_print_help();
        return -1;
      case TIMEOUT: {
        std::uint32_t t = 0;
        // The time-out is stored in an int, so values above INT_MAX are refused along with
        // anything clean_u32 rejects.
        if (!clean_u32(value, t) || t > INT_MAX) {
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
          if (!clean_u32(value.substr(colon + 1), port) || port == 0 ||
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
          // An address without a port resets the port, so "-mc a:5000 -mc b" leaves port
          // VBC_DEFAULT_PORT.
          ctx->mc_port = VBC_DEFAULT_PORT;
        }
        break;
      }
      case SERIAL: {
        // The text after the first '-' must be a nonzero number for clean_u32, or the serial is
        // refused. "VO01-0000012345" is kept whole in serial, and serialno gets the number read
        // from "0000012345".
        const std::size_t dash = value.find('-');
        std::uint32_t no = 0;
        if (dash == std::string_view::npos ||
            !clean_u32(value.substr(dash + 1), no) || no == 0) {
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
        // The key is read as soon as its option is seen, so a later -k replaces it, and a failing
        // file ends parsing at once.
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
    // An empty key file leaves rsakey[0] zero and counts as no key at all.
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
  // Tracing is set up before the command line is read, because -t options call trace_module while
  // parsing.
  libvbc_trace_init();
  pdata pd;
  pdata_reset(&pd);
  if (vbc_parse_cmdline(&ctx, argc, argv) == 0) {
    // A forced unicast run skips the carousel searches for serials and sessions and begins at the
    // unicast stage.
    ctx.state = ctx.force_unicast ? VBC_UNICAST : VBC_SERIALS;
    // The result of loading is not used. The stages run with whatever pd holds afterwards: either
    // the stored values or the reset ones.
    pdata_load(&pd);
    bool ended = false;
    // Each pass runs the stage named by ctx.state, and that stage sets the next state.
    while (!ended && ctx.state != VBC_FINISH) {
      const int before = ctx.state;
      switch (ctx.state) {
        case VBC_SERIALS: stage_serials(&ctx, &pd); break;
        case VBC_SESSIONS: stage_sessions(&ctx, &pd); break;
        case VBC_UNICAST: stage_unicast(&ctx, &pd); break;
        case VBC_DECRYPT: stage_decrypt(&ctx, &pd); break;
        case VBC_CONFIG: stage_config(&ctx, &pd); break;
        case VBC_SOFTWARE: stage_software(&ctx, &pd); break;
        // An unknown state ends the run the same way a failing stage does.
        default: ctx.state = -1; break;
      }
      // A packet left by a stage is freed after every pass, so no stage sees the packet of an
      // earlier one.
      if (ctx.sdp) {
        sdp_free_pkt(ctx.sdp);
        ctx.sdp = nullptr;
      }
      // A stage that ends the run leaves the state at -1.
      ended = ctx.state < 0;
      (void)before;
    }
    // Run state is saved only when the loop reached VBC_FINISH, not when a stage ended the run
    // with -1.
    if (!ended) pdata_write(&pd);
  }
  // The result is read before vbc_ctx_free, which clears the context.
  const int result = ctx.result;
  vbc_ctx_free(&ctx);
  if (result == 0) VBC_LOG(1, "*** VBC COMPLETED ***\n");
  else VBC_LOG(1, "*** VBC FAILED >> EXIT CODE %d ***\n", result);
  return result;
}
