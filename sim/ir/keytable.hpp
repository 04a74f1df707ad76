// The remote's key table ("remote.keys", installed in share/remoted): one line a key, its Linux
// input name (KEY_OK, KEY_UP, KEY_VOLUMEUP, KEY_1, ...), then the protocol, address and command of
// its IR frame; "#" starts a comment. The whole-box tools and the console read the same file.
#pragma once

#include <string>
#include <vector>

namespace irsim {

struct key {
  std::string name;
  std::string protocol;  // rc5, rcmm or 4ppm
  long long address;
  long long command;
};

// Reads a key table; false with `error` ("FILE: line N: ...") on a file it cannot open or a line
// that is not "NAME PROTOCOL ADDRESS COMMAND" (numbers decimal, 0x hex or 0 octal).
bool read_keys(const std::string &path, std::vector<key> &out, std::string &error);

// The key `name` stands for: the name itself, in capitals, or with "KEY_" before it ("ok",
// "volumeup"); nullptr when none is in the table.
const key *find_key(const std::vector<key> &keys, const std::string &name);

// The table beside the program, where an installed tree and the build tree keep it:
// DIR/../share/remoted/remote.keys for a program in DIR.
std::string default_keys_path();

}  // namespace irsim
