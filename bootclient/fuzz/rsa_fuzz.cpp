// RSA key strings and cipher blocks on arbitrary input. The first byte chooses what the rest is:
// a public or a masked private key string (parsed, written back and parsed again to the same
// string), cipher blocks for both decryptions (whatever they hold, the payload length stays within
// the input), or a payload that a private-key encryption and a public-key decryption must give
// back exactly.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "rsa.h"

namespace {

// One key pair for the whole run, made once (a 512-bit modulus keeps the blocks small).
const rsa_keypair &pair() {
  static rsa_keypair kp = [] {
    rsa_keypair k{};
    FUZZ_CHECK(rsa_generate_key(&k, 512) == 0);
    return k;
  }();
  return kp;
}

const unsigned char mask[] = {0x5a, 0x13, 0xc7, 0x00};

void key_string(const std::string &text, bool priv) {
  rsa_key key{};
  const int rc = priv ? rsa_string_to_private_key(&key, text.c_str(), mask, sizeof mask)
                      : rsa_string_to_public_key(&key, text.c_str());
  if (rc != 0) {
    FUZZ_CHECK(key.n == nullptr && key.exp == nullptr);
    return;
  }
  // Lengths are at most 256 bytes each: 9 + 2 x 512 characters is the most a string needs.
  std::vector<char> out(9 + 2 * 512 + 1, '\0'), again(out.size(), '\0');
  FUZZ_CHECK((priv ? rsa_private_key_to_string(&key, out.data(), mask, sizeof mask)
                   : rsa_public_key_to_string(&key, out.data())) == 0);
  rsa_key back{};
  FUZZ_CHECK((priv ? rsa_string_to_private_key(&back, out.data(), mask, sizeof mask)
                   : rsa_string_to_public_key(&back, out.data())) == 0);
  FUZZ_CHECK((priv ? rsa_private_key_to_string(&back, again.data(), mask, sizeof mask)
                   : rsa_public_key_to_string(&back, again.data())) == 0);
  FUZZ_CHECK(std::strcmp(out.data(), again.data()) == 0);
  if (priv) {
    rsa_free_private_key(&key);
    rsa_free_private_key(&back);
  } else {
    rsa_free_public_key(&key);
    rsa_free_public_key(&back);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 1024) return 0;
  const uint8_t *body = data + 1;
  int len = static_cast<int>(size - 1);
  // Blocks cost a modular exponentiation each: four blocks are enough to reach every path.
  if (data[0] % 4 >= 2 && len > 240) len = 240;
  switch (data[0] % 4) {
    case 0:
    case 1:
      key_string(std::string(reinterpret_cast<const char *>(body), static_cast<size_t>(len)), data[0] % 4 == 1);
      break;
    case 2: {
      rsa_key pub{}, priv{};
      FUZZ_CHECK(rsa_generate_public_key(&pair(), &pub) == 0 && rsa_generate_private_key(&pair(), &priv) == 0);
      std::vector<unsigned char> buf(body, body + len);
      int n = rsa_public_decrypt(&pub, buf.data(), len);
      FUZZ_CHECK(n >= -1 && n <= len);
      buf.assign(body, body + len);
      n = rsa_private_decrypt(&priv, buf.data(), len);
      FUZZ_CHECK(n >= -1 && n <= len);
      rsa_free_public_key(&pub);
      rsa_free_private_key(&priv);
      break;
    }
    default: {
      if (len < 1) break;
      rsa_key pub{}, priv{};
      FUZZ_CHECK(rsa_generate_public_key(&pair(), &pub) == 0 && rsa_generate_private_key(&pair(), &priv) == 0);
      // Room for the blocks: a 64-byte block carries at least a few payload bytes.
      std::vector<unsigned char> buf(static_cast<size_t>(len) * 4 + 256, 0);
      std::memcpy(buf.data(), body, static_cast<size_t>(len));
      const int c = rsa_private_encrypt(&priv, buf.data(), static_cast<int>(buf.size()), len);
      FUZZ_CHECK(c > 0);
      const int p = rsa_public_decrypt(&pub, buf.data(), c);
      FUZZ_CHECK(p == len && std::memcmp(buf.data(), body, static_cast<size_t>(len)) == 0);
      rsa_free_public_key(&pub);
      rsa_free_private_key(&priv);
    }
  }
  return 0;
}
