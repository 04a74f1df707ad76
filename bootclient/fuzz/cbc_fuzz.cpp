// File decryption (AES-128-CBC, leading IV, ciphertext stealing) on arbitrary files, and against
// the head-end's independent encryptor: whatever the file holds, cbcdecode writes a whole result
// or leaves the old one; a file the head-end encrypts decrypts to exactly its plain text.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cbc.h"
#include "cts_encrypt.h"
#include "fuzz_check.hpp"
#include "scratch.hpp"

namespace {

std::string read_all(const std::string &path) {
  std::string s;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return s;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  std::fclose(f);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 17) return 0;
  vela::sim::aes128_key key;
  std::copy(data, data + 16, key.begin());
  std::span<const uint8_t> rest(data + 16, size - 16);
  const std::string out = std::string(vela::fuzz::scratch_dir()) + "/plain";

  // The rest as an encrypted file: a result, or the previous file untouched.
  vela::fuzz::scratch_file("plain", "previous");
  const std::string in = vela::fuzz::scratch_file(
      "cipher", std::string_view(reinterpret_cast<const char *>(rest.data()), rest.size()));
  const int rc = cbcdecode(in.c_str(), out.c_str(), key.data(), 16);
  if (rc == 0) FUZZ_CHECK(read_all(out).size() + 16 == rest.size());
  else FUZZ_CHECK(read_all(out) == "previous");

  // The rest as a plain text, encrypted by the head-end with an IV of its first bytes.
  vela::sim::aes_iv iv{};
  for (size_t i = 0; i < iv.size() && i < rest.size(); ++i) iv[i] = rest[i] ^ 0xa5;
  const std::vector<uint8_t> cipher = vela::sim::cts_encrypt(key, rest, iv);
  vela::fuzz::scratch_file("cipher", std::string_view(reinterpret_cast<const char *>(cipher.data()), cipher.size()));
  FUZZ_CHECK(cbcdecode(in.c_str(), out.c_str(), key.data(), 16) == 0);
  FUZZ_CHECK(read_all(out) == std::string_view(reinterpret_cast<const char *>(rest.data()), rest.size()));
  return 0;
}
