// userkey: derives a user's key from the global secret and the user name: the MD5 digest of the
// user name followed by the secret, in Base64 without padding.
#include <cstdio>
#include <cstring>
#include <memory>

#include "base64.h"
#include "vela_md5.h"

namespace {

// The text (user name, then secret) lives in a buffer of 80 bytes: 79 characters and a NUL.
constexpr size_t text_max = 79;

struct buffer_release {
  void operator()(buffer *b) const { buffer_free(b); }
};

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "%s <globalsecret> <username>\n", argv[0]);
    return 1;
  }
  const char *secret = argv[1];
  const char *user = argv[2];
  const size_t user_len = std::strlen(user), secret_len = std::strlen(secret);
  if (user_len > text_max || secret_len > text_max - user_len) {
    std::fprintf(stderr, "%s: user name and secret together are %zu characters long, at most %zu are allowed.\n",
                 argv[0], user_len + secret_len, text_max);
    return 1;
  }
  char text[text_max + 1];
  std::memcpy(text, user, user_len);
  std::memcpy(text + user_len, secret, secret_len);
  text[user_len + secret_len] = '\0';

  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5_CTX ctx;
  MD5_Init(&ctx);
  MD5_Update(&ctx, text, user_len + secret_len);
  MD5_Final(digest, &ctx);

  std::unique_ptr<buffer, buffer_release> out(buffer_new());
  if (!out || base64_encode(out.get(), digest, sizeof digest) < 0) {
    std::fprintf(stderr, "%s: out of memory.\n", argv[0]);
    return 1;
  }
  // Drop the padding and the newline the encoder ends with.
  size_t n = out->length;
  while (n > 0 && (out->data[n - 1] == '=' || out->data[n - 1] == '\n')) --n;
  std::printf("%.*s\n", static_cast<int>(n), out->data);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
