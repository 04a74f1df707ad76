// Descriptor parser of refit-xmlparser: reads one of the management server's documents
// (configuration ".conf", upgrade list ".list", add-on list ".add") and prints one item of it.
#pragma once

namespace refit {

// Command codes: the command and its subcommand together.
enum command : int {
  conf_conflist = 1,
  conf_velaconf = 2,
  conf_upgrade = 3,
  list_files = 10,
  list_key = 12,
  list_typerev = 13,
  addon_files = 20,
  addon_key = 21,
  addon_typerev = 22,
};

// Parses the whole document read from `in_fd` and writes the command's lines to `out_fd`.
// Returns the exit status: 0, or 1 after an error reported on standard error (output written
// before the error stays written).
int parse(int code, int in_fd, int out_fd);

}  // namespace refit
