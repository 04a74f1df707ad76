// ipcsend: sends one message to a daemon's channel from the command line, or, with a ":" after
// the channel's name, sends it as a request and prints the reply.
//   ipcsend <channel> "<name=value&name=value...>"
//   ipcsend --channel <channel> [--key value ...]
// Either way the pairs are rebuilt with cmd_arg_nput, so values reach the daemon encoded as the
// message service expects. An option's value arrives whole, "&" and "=" included.
#include <cstring>
#include <string>
#include <string_view>

#include "ipc.h"
#include "trace.h"

namespace {

constexpr int kMsgSize = 3000;
constexpr size_t kChannelChars = 99;
constexpr size_t kNameLimit = 100;   // a name of this many characters or more is refused
constexpr size_t kValueLimit = 512;  // likewise for a value
constexpr int kReplySeconds = 10;

#define ITRACE(fmt, ...) trace_printf("ipcsend:%s: " fmt, __func__ __VA_OPT__(, ) __VA_ARGS__)

// The next name=value pair of `text` from `pos`: 1 with a pair, 0 at the end, -1 on an error
// (traced with the rest of the text).
int get_name_value(std::string_view text, size_t &pos, std::string &name, std::string &value) {
  while (pos < text.size() && text[pos] == '&') ++pos;
  if (pos >= text.size()) return 0;
  std::string_view rest = text.substr(pos);
  size_t eq = rest.find('=');
  size_t amp = rest.find('&');
  size_t name_end = std::min(eq, std::min(amp, rest.size()));
  if (name_end >= kNameLimit) {
    ITRACE("buffer overflow: name too long: %.*s", static_cast<int>(rest.size()), rest.data());
    return -1;
  }
  if (eq == std::string_view::npos || (amp != std::string_view::npos && amp < eq)) {
    ITRACE("invalid input command: name with no value: %.*s", static_cast<int>(rest.size()), rest.data());
    return -1;
  }
  std::string_view v = rest.substr(eq + 1);
  size_t vend = v.find('&');
  if (vend == std::string_view::npos) vend = v.size();
  if (vend >= kValueLimit) {
    ITRACE("buffer overflow: value too long: %.*s", static_cast<int>(rest.size()), rest.data());
    return -1;
  }
  name.assign(rest.substr(0, eq));
  value.assign(v.substr(0, vend));
  pos += eq + 1 + vend;
  if (pos < text.size()) ++pos;  // the "&" after the value
  return 1;
}

// Appends the pairs of `text`; false on any failure.
bool append_pairs(std::string_view text, char *msg) {
  size_t pos = 0;
  std::string name, value;
  for (;;) {
    int r = get_name_value(text, pos, name, value);
    if (r == 0) return true;
    if (r < 0 || cmd_arg_nput(name.c_str(), value.c_str(), msg, kMsgSize) < 0) return false;
  }
}

// Appends one pair of the option form. The value is taken whole: an "&" or "=" in it is part
// of the value (cmd_arg_nput encodes it), never a separator. The limits are those of a pair of
// the text form; a name that holds "=" or "&" could not be read back and is refused.
bool append_option(std::string_view name, const std::string &value, char *msg) {
  constexpr const char *fn = "get_name_value";
  if (name.size() >= kNameLimit) {
    trace_printf("ipcsend:%s: buffer overflow: name too long: %.*s", fn, static_cast<int>(name.size()), name.data());
    return false;
  }
  if (name.find_first_of("=&") != std::string_view::npos) {
    trace_printf("ipcsend:%s: invalid input command: \"=\" or \"&\" in a name: %.*s", fn,
                 static_cast<int>(name.size()), name.data());
    return false;
  }
  if (value.size() >= kValueLimit) {
    trace_printf("ipcsend:%s: buffer overflow: value too long: %s", fn, value.c_str());
    return false;
  }
  return cmd_arg_nput(std::string(name).c_str(), value.c_str(), msg, kMsgSize) == 0;
}

struct target {
  std::string channel;
  bool reply = false;
  bool given = false;
};

// Takes the channel argument: a ":" turns on reply mode and is cut off with what follows it.
bool set_channel(std::string_view arg, target &t) {
  size_t colon = arg.rfind(':');
  if (colon != std::string_view::npos) {
    t.reply = true;
    arg = arg.substr(0, colon);
  }
  if (arg.size() > kChannelChars) {
    ITRACE("Oops, failed... channel name longer than %zu characters", kChannelChars);
    return false;
  }
  t.channel.assign(arg);
  t.given = true;
  return true;
}

int usage() {
  ITRACE("Usage: ipcsend <ipc-channel-name> \"<ipc-command>\"");
  ITRACE("   or: ipcsend --channel <ipc-channel-name> [--key value ...]");
  return 1;
}

int send(const target &t, const char *msg) {
  if (t.reply) {
    char reply[IPC_REPLY_MAX];
    if (ipc_rpc_call_timeout(t.channel.c_str(), msg, reply, kReplySeconds) < 0) {
      ITRACE("ipcsend: rpc_call failed");
      return 1;
    }
    ITRACE("ipcsend: reply: %s", reply);
    return 0;
  }
  ipc_send_msg(t.channel.c_str(), msg);
  return 0;
}

int from_options(int argc, char **argv, target &t, char *msg) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (!a.starts_with("--")) {
      ITRACE("Oops, failed... command did not start with -- '%s'", argv[i]);
      return 1;
    }
    if (a == "--channel") {
      if (i + 1 >= argc) {
        ITRACE("Oops, failed... no channel given");
        return 1;
      }
      if (!set_channel(argv[++i], t)) return 1;
      continue;
    }
    std::string value;
    if (i + 1 < argc && argv[i + 1][0] != '-') value = argv[++i];
    if (!append_option(a.substr(2), value, msg)) {
      ITRACE("Oops, failed... not sending ipc");
      return 1;
    }
  }
  if (!t.given) {
    ITRACE("Oops, failed... no channel given");
    return 1;
  }
  if (!msg[0]) {
    ITRACE("Oops, failed... no arguments given");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  trace_init(argc, argv);
  target t;
  char msg[kMsgSize] = "";
  if (argc == 3) {
    if (!set_channel(argv[1], t)) return 1;
    if (!append_pairs(argv[2], msg)) {
      ITRACE("Oops, failed... not sending ipc");
      return 1;
    }
  } else if (argc > 3 && argv[1][0] == '-') {
    if (int r = from_options(argc, argv, t, msg); r != 0) return r;
  } else {
    return usage();
  }
  return send(t, msg);
}
