/* AES block decryption (the box's "libaes"), a thin adapter over OpenSSL's libcrypto. */
#ifndef VELA_AES_H
#define VELA_AES_H

#ifdef __cplusplus
extern "C" {
#endif

/* Key schedule block, sized by the caller. */
typedef struct aes_context {
  unsigned char opaque[256] __attribute__((aligned(16)));
} aes_context;

/* Prepares decryption with a key of `key_length` bytes (16, 24 or 32). 0, or -1. */
int aes_dec_key(const unsigned char *key, int key_length, aes_context *context);
/* Decrypts one 16-byte block; `in` and `out` may be the same buffer. */
void aes_dec_blk(const unsigned char *in, unsigned char *out, const aes_context *context);

#ifdef __cplusplus
}
#endif

#endif
