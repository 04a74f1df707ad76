/* File decryption (the box's "libaesutil"): a whole encrypted file in memory, AES in CBC mode with
 * a leading IV and ciphertext stealing for a final partial block. */
#ifndef VELA_AESUTIL_H
#define VELA_AESUTIL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Decrypts the `input_size` bytes of `input` into `output` (at least input_size + 32 bytes) with
 * the key given as hexadecimal text (32, 48 or 64 digits, NUL-terminated). Returns the plain-text
 * length, or -1 for a bad key or an input shorter than one block. */
long decrypt_with_cbc(const unsigned char *input, unsigned char *output, const char *key_text,
                      long input_size);

#ifdef __cplusplus
}
#endif

#endif
