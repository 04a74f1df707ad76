// The command line of the developer tools (programs never installed on a box): options are read
// with getopt_long, so "--opt value" and "--opt=value" both work; --help prints the usage to
// standard output and exits 0; a command line that cannot be read prints the reason and the
// usage to standard error and exits 2. Errors of a command line that reads well (a missing file,
// a value out of range) keep the tool's own exit status.
#pragma once

#include <getopt.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace vela::cli {

inline constexpr int kHelp = 0;
inline constexpr int kMisuse = 2;

// For --help: the usage on standard output.
inline int help(std::string_view usage) {
  std::fwrite(usage.data(), 1, usage.size(), stdout);
  return kHelp;
}

// For a command line that cannot be read: "prog: reason" and the usage on standard error.
inline int misuse(std::string_view prog, std::string_view reason, std::string_view usage) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(prog.size()), prog.data(),
               static_cast<int>(reason.size()), reason.data());
  std::fwrite(usage.data(), 1, usage.size(), stderr);
  return kMisuse;
}

// Why getopt_long returned `c` ('?' or ':'), for a caller that set opterr to 0 and began its
// short options with ':'. Reads getopt's optind and optopt, so call it straight after.
inline std::string option_error(int c, char *const argv[], const option *longopts) {
  std::string_view arg = optind > 0 ? argv[optind - 1] : "";
  const bool is_long = arg.substr(0, 2) == "--";
  std::string name = is_long ? std::string(arg.substr(0, arg.find('=')))
                             : std::string("-") + static_cast<char>(optopt);
  if (c == ':') return "option " + name + " needs a value";
  if (is_long && arg.find('=') != std::string_view::npos) {
    for (const option *o = longopts; o && o->name; ++o)
      if (name.substr(2) == o->name && o->has_arg == no_argument)
        return "option " + name + " takes no value";
  }
  return "unknown option " + name;
}

}  // namespace vela::cli
