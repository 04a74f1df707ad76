// refit-xmlparser: prints one item of a descriptor that the management server hands to the box,
// for the box's shell scripts.
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "parser.h"
#include "vela/owner.hpp"

namespace {

// Printed to stderr on any usage error, and to stdout for -h.
const char usage_text[] =
    "usage: refit-xmlparser <command> [subcommand] [OPTIONS]\n"
    "commands:\n"
    "  --addon-file,  -a\t Extract .add file data\n"
    "    files\t\t- List addon files and checksums\n"
    "    key\t\t\t- Print aes key\n"
    "    typerev\t\t- Print sw type and revision\n"
    "  --config-file, -c\tExtract .conf file data\n"
    "    conflist\t\t- List of configuration files to download\n"
    "    velaconf\t\t- Extract vela.conf\n"
    "    upgrade\t\t- Check if Hub wants us to upgrade\n"
    "  --help,        -h\tPrint this help message\n"
    "  --list-file,   -l\tExtract .list file data\n"
    "    files\t\t- List upgrade files and checksums\n"
    "    key\t\t\t- Print aes key\n"
    "    typerev\t\t- Print sw type and revision\n"
    "\n"
    "options:\n"
    "  --input-file,  -i\tInput file  ('-' for stdin)\n"
    "  --output-file, -o\tOutput file ('-' for stdout)\n"
    "\n";

// Each usage error exits with status 1, the same status as a file that cannot be opened.
int usage_error() {
  std::fputs(usage_text, stderr);
  return 1;
}

// The command code of an option and its subcommand; 0 for an unknown subcommand.
int command_code(int option, std::string_view sub) {
  struct entry {
    int option;
    std::string_view sub;
    int code;
  };
  // A subcommand maps to a different code under each option, e.g. "files" is list_files under -l
  // and addon_files under -a. Each code must be non-zero, since 0 marks an unknown pair.
  static constexpr entry table[] = {
      {'c', "conflist", refit::conf_conflist}, {'c', "velaconf", refit::conf_velaconf},
      {'c', "upgrade", refit::conf_upgrade},   {'l', "files", refit::list_files},
      {'l', "key", refit::list_key},           {'l', "typerev", refit::list_typerev},
      {'a', "files", refit::addon_files},      {'a', "key", refit::addon_key},
      {'a', "typerev", refit::addon_typerev},
  };
  for (const auto &e : table)
    if (e.option == option && e.sub == sub) return e.code;
  return 0;
}

}  // namespace

// Accepts exactly one command option with its subcommand, plus optional -i and -o paths. It opens
// those paths and hands the descriptors to refit::parse, whose result becomes the exit status.
int main(int argc, char **argv) {
  static const option longs[] = {{"addon-file", required_argument, nullptr, 'a'},
                                 {"config-file", required_argument, nullptr, 'c'},
                                 {"list-file", required_argument, nullptr, 'l'},
                                 {"input-file", required_argument, nullptr, 'i'},
                                 {"output-file", required_argument, nullptr, 'o'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  int code = 0;
  const char *in_path = "-";
  const char *out_path = "-";
  // The short options match longs: a, c, i, l and o each take an argument.
  for (int c; (c = getopt_long(argc, argv, "a:c:hi:l:o:", longs, nullptr)) != -1;) {
    switch (c) {
      case 'a':
      case 'c':
      case 'l':
        if (code != 0) return usage_error();  // one command only
        // e.g. "-l key" gives list_key, while "-l velaconf" gives 0 and so a usage error.
        code = command_code(c, optarg);
        if (code == 0) return usage_error();
        break;
      case 'i':
        in_path = optarg;
        break;
      case 'o':
        out_path = optarg;
        break;
      // -h returns at once, so options after it are never checked.
      case 'h':
        std::fputs(usage_text, stdout);
        return 0;
      default:
        return usage_error();
    }
  }
  // Refuses a missing command, and also leftover positional arguments such as an input path given
  // without -i.
  if (code == 0 || optind != argc) return usage_error();

  // The owners close any file opened here when main returns; the standard streams are used as they
  // are.
  vela::unique_fd in_owner, out_owner;
  int in_fd = STDIN_FILENO, out_fd = STDOUT_FILENO;
  // "-", which is also the default, means stdin for input and stdout for output.
  if (std::string_view(in_path) != "-") {
    in_owner.reset(::open(in_path, O_RDONLY | O_CLOEXEC));
    if (!in_owner) {
      std::perror("Error opening input file");
      return 1;
    }
    in_fd = in_owner.get();
  }
  if (std::string_view(out_path) != "-") {
    // Truncated: a shorter result must not leave the end of an earlier one behind.
    out_owner.reset(::open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out_owner) {
      std::fprintf(stderr, "refit-xmlparser: cannot open output file %s: %s\n", out_path,
                   std::strerror(errno));
      return 1;
    }
    out_fd = out_owner.get();
  }
  // parse returns 0 or 1, and that becomes the exit status.
  return refit::parse(code, in_fd, out_fd);
}
