// AES-128/192/256 block decryption on libcrypto's AES key schedule.
#include "aes.h"

#include <openssl/aes.h>

// The key schedule is kept inside aes_context's opaque storage; these checks catch at compile time
// a context too small or too weakly aligned for it.
static_assert(sizeof(AES_KEY) <= sizeof(aes_context), "aes_context too small for AES_KEY");
static_assert(alignof(AES_KEY) <= alignof(aes_context), "aes_context under-aligned");

extern "C" int aes_dec_key(const unsigned char *key, int key_length, aes_context *context) {
  if (!key || !context) return -1;
  if (key_length != 16 && key_length != 24 && key_length != 32) return -1;
  auto *k = reinterpret_cast<AES_KEY *>(context->opaque);
  // key_length is in bytes and AES_set_decrypt_key takes bits: 16 bytes gives 128.
  return AES_set_decrypt_key(key, key_length * 8, k) == 0 ? 0 : -1;
}

extern "C" void aes_dec_blk(const unsigned char *in, unsigned char *out, const aes_context *context) {
  AES_decrypt(in, out, reinterpret_cast<const AES_KEY *>(context->opaque));
}
