// cts_encrypt: encrypts a file for the box as the head-end does (AES-128-CBC, random IV,
// ciphertext stealing).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <vector>

#include "cts_encrypt.h"
#include "vela/cli.hpp"

static const char usage[] =
    "usage: cts_encrypt <hex-key> <input file> <output file>\n"
    "  Encrypts the input with AES-128-CBC under a random IV, with ciphertext stealing for a\n"
    "  final partial block; <hex-key> is the 16-byte key as 32 hexadecimal digits.\n"
    "       cts_encrypt --help\n";

int main(int argc, char **argv) {
  // Help is given only when the flag is the sole argument; a flag followed by more arguments falls
  // through to the count check and is a misuse.
  if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")))
    return vela::cli::help(usage);
  if (argc != 4) return vela::cli::misuse("cts_encrypt", "three arguments expected", usage);
  vela::sim::aes128_key key;
  // Anything other than exactly 32 hexadecimal digits is refused here, before the input file is
  // opened.
  if (!vela::sim::parse_hex_key(argv[1], key)) {
    std::fprintf(stderr, "cts_encrypt: the key must be 32 hexadecimal digits\n");
    return 1;
  }
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cts_encrypt: cannot read %s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  std::vector<std::uint8_t> plain((std::istreambuf_iterator<char>(in)), {});
  // Only a bad stream counts as a read error, since reaching the end of the file is expected. An
  // empty file is accepted and becomes one 16-byte block.
  if (in.bad()) {
    std::fprintf(stderr, "cts_encrypt: cannot read %s\n", argv[2]);
    return 1;
  }
  try {
    // Each run draws a new IV, so the same input and key give a different file every time. A
    // failing random source or cipher set-up ends in the catch below.
    const auto enc = vela::sim::cts_encrypt(key, plain, vela::sim::random_iv());
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(enc.data()), static_cast<std::streamsize>(enc.size()));
    // Closing flushes the buffered bytes, so the stream state checked next also covers errors that
    // only show up on that flush.
    out.close();
    if (!out) {
      std::fprintf(stderr, "cts_encrypt: cannot write %s\n", argv[3]);
      return 1;
    }
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
