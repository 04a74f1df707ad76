/* Decryption of the files the boot client receives encrypted: AES in CBC mode with a leading IV
 * and ciphertext stealing for a final partial block. */
#ifndef VELA_VBC_CBC_H
#define VELA_VBC_CBC_H

#ifdef __cplusplus
extern "C" {
#endif

/* Decrypts the file `in_path` into `out_path` with the raw AES key of `key_length` bytes. 0 on
 * success; -1 when a file cannot be opened, read or written, the key is refused, or the input is
 * shorter than one block. The plain text is written beside `out_path` and renamed over it once
 * whole, so a failure leaves the previous file of that name untouched. */
int cbcdecode(const char *in_path, const char *out_path, const unsigned char *key, int key_length);

#ifdef __cplusplus
}
#endif

#endif
