// cbcdecode: decrypts one file with a key given on the command line (hexadecimal text) or in a
// key file (raw bytes).
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "aesutil.h"
#include "staged_file.hpp"
#include "vela/io.hpp"
#include "vela/owner.hpp"
#include "vela/hex.hpp"

namespace {

// Printed to stderr on each command-line error, and to stdout for -h.
const char usage[] = "usage: cbcdecode {-a <ascii-key> | -f <key-file>} <input file> <output file>\n";

// The key-file buffer holds one byte more than this limit, so that a file longer than the limit
// can be told apart from one that is exactly at it.
constexpr long key_file_max = 32;  // the largest AES key

// The key file's bytes as upper-case hexadecimal text; exits like the tool's other key errors.
bool read_key_file(const char *path, std::string &hex) {
  vela::unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    std::perror("Error opening file");
    return false;
  }
  unsigned char buf[key_file_max + 1];
  const ssize_t got = vela::io::read_upto(fd.get(), buf, sizeof buf);
  if (got < 0) {
    std::perror("Error reading key file");
    return false;
  }
  // A read that fills all 33 bytes means the file holds more than 32. A 32-byte AES-256 key file
  // reads 32 bytes and is accepted.
  if (got == static_cast<ssize_t>(sizeof buf)) {
    std::fprintf(stderr, "cbcdecode: key file %s is longer than %ld bytes\n", path, key_file_max);
    return false;
  }
  const std::size_t n = static_cast<std::size_t>(got);
  hex.clear();
  // Each raw byte becomes two hex characters, so a 16-byte key file gives 32 characters. This is
  // the same text form that -a takes directly.
  for (std::size_t i = 0; i < n; ++i) vela::hex::append(hex, buf[i]);
  return true;
}



// Turns an allocation failure into null with errno set to ENOMEM, so the caller can report it
// through perror like the system-call failures. The contents are left uninitialised.
std::unique_ptr<unsigned char[]> allocate(std::size_t n) {
  try {
    return std::make_unique_for_overwrite<unsigned char[]>(n);
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    return nullptr;
  }
}

// Steps after the command line; 0, or 255 after a reported failure.
int decrypt_file(const char *key, const char *in_path, const char *out_path) {
  vela::unique_fd in(::open(in_path, O_RDONLY | O_CLOEXEC));
  if (!in) {
    std::perror("Error opening input file");
    return 1;
  }
  struct stat st;
  if (::fstat(in.get(), &st) != 0) {
    std::perror("Error reading file stats");
    return 255;
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // Both buffers are 32 bytes longer than the file, so a 100-byte input gets two 132-byte buffers.
  auto input = allocate(size + 32);
  if (!input) {
    std::perror("Failed to allocate memory for input buffer");
    return 255;
  }
  auto output = allocate(size + 32);
  if (!output) {
    std::perror("Failed to allocate memory for output buffer");
    return 255;
  }
  if (!vela::io::read_full(in.get(), input.get(), size)) {
    std::perror("Failed to read input file");
    return 255;
  }
  // The return value is used as the plaintext length, and only that many output bytes are written.
  // A negative value is treated as failure.
  const long plain = decrypt_with_cbc(input.get(), output.get(), key, static_cast<long>(size));
  if (plain < 0) {
    std::fputs("File decryption failed!\n", stderr);
    return 255;
  }
  // The ciphertext buffer is released before the output is written, so only one whole-file buffer
  // is still held.
  input.reset();
  // Written beside the output and renamed over it once whole: a failure leaves the previous
  // output file as it was.
  vela::vbc::staged_file out(out_path);
  if (!out.open()) {
    std::perror("Error opening output file");
    return 255;
  }
  // The || short-circuits, so commit runs only after the whole plaintext was written.
  if (!vela::io::write_full(out.fd(), output.get(), static_cast<std::size_t>(plain)) || !out.commit()) {
    std::perror("Error writing file");
    return 255;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    std::fputs(usage, stderr);
    return 1;
  }
  static const option longs[] = {{"ascii-key", required_argument, nullptr, 'a'},
                                 {"file-key", required_argument, nullptr, 'f'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  // With opterr at 0, getopt prints nothing itself. Unknown options and missing arguments come
  // back as '?' and fall to the default case.
  opterr = 0;
  std::string key;
  bool have_key = false;
  for (int c; (c = getopt_long(argc, argv, "a:f:h", longs, nullptr)) != -1;) {
    switch (c) {
      case 'a':
      case 'f':
        // A second -a or -f is rejected, so "-a K -f F in out" fails before any file is touched.
        if (have_key) {
          std::fputs("cbcdecode: give one key only\n", stderr);
          std::fputs(usage, stderr);
          return 1;
        }
        // -a passes the text as is, while -f converts the file's bytes to hex. Both paths
        // therefore hand decrypt_file a hex string.
        if (c == 'a') key = optarg;
        else if (!read_key_file(optarg, key)) return 1;
        have_key = true;
        break;
      case 'h':
        std::fputs(usage, stdout);
        return 0;
      default:
        std::fputs("Borken!\n", stderr);
        return 1;
    }
  }
  // Exactly two operands must follow the options. For "-a KEY in out", optind ends at 3, leaving
  // argv[3] and argv[4].
  if (!have_key || argc - optind != 2) {
    std::fputs(usage, stderr);
    return 1;
  }
  return decrypt_file(key.c_str(), argv[optind], argv[optind + 1]);
}
