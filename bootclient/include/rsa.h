/* RSA keys, their hexadecimal key strings and block-wise encryption in the box's format:
 * plain RSA (no padding) on chunks of k - 2 bytes, k being the modulus's byte size, behind a
 * 4-character hex length header. Usable from C and C++.
 *
 * All functions report failure as -1 and print nothing. Key records own their numbers. */
#ifndef VELA_RSA_H
#define VELA_RSA_H

#include "bignum.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rsa_keypair {
  bignum n; /* modulus */
  bignum e; /* public exponent */
  bignum d; /* private exponent */
} rsa_keypair;

typedef struct rsa_key {
  bignum n;   /* modulus */
  bignum exp; /* exponent: d for a private key, e for a public one */
} rsa_key;

/* Public exponent of generated keys (a prime). */
#define RSA_PUBLIC_EXPONENT 65519

/* Generates n, e, d for a modulus of 512, 1024 or 2048 bits; 0, or -1 (also when the random
 * pool gets no kernel randomness). */
int rsa_generate_key(rsa_keypair *keypair, int bits);
/* key = copies of (n, d) or (n, e); 0, or -1 for a null argument or no memory. */
int rsa_generate_private_key(const rsa_keypair *keypair, rsa_key *key);
int rsa_generate_public_key(const rsa_keypair *keypair, rsa_key *key);
/* Release both numbers and set the fields to null. */
void rsa_free_private_key(rsa_key *key);
void rsa_free_public_key(rsa_key *key);
void rsa_free_keypair(rsa_keypair *keypair);

/* Masks: bits/8 random bytes followed by a zero byte (mask needs bits/8 + 1 bytes). 0, or -1
 * (mask zeroed) when the random pool fails. */
int rsa_generate_private_xor(unsigned char *mask, int bits);
/* Mask as hex text: text needs 2 x bits/8 + 1 characters. */
void rsa_xor_to_string(const unsigned char *mask, char *text, int bits);
/* Reads bits/8 mask bytes from hex text; -1 when the text is shorter or not hex, else 0. */
int rsa_string_to_xor(unsigned char *mask, const char *text, int bits);

/* Hex text of count bytes, NUL-terminated (text needs 2 x count + 1). The two are identical. */
void rsa_buf_to_string(const unsigned char *buf, char *text, int count);
void rsa_debug_convert(const unsigned char *buf, char *text, int count);
/* Reads chars/2 bytes of hex text; the byte count, or -1 for text that is not hex. */
int rsa_string_to_buf(unsigned char *buf, const char *text, int chars);

/* Key strings: 4-digit byte length and the bytes of the modulus, then of the exponent, in hex;
 * the private form XORs the bytes with a mask whose last byte is never used (the mask index
 * runs 0 .. masklen - 2 and starts again). text needs
 * 9 + 2 x (bytecount(n) + bytecount(exp)) characters. 0, or -1 for a null argument. */
int rsa_public_key_to_string(const rsa_key *key, char *text);
int rsa_private_key_to_string(const rsa_key *key, char *text, const unsigned char *mask, int masklen);
/* Parse a key string into key (its previous numbers are not released). 0, or -1 for null or
 * empty text, a length above 256, text that ends early or is not hex; key is then untouched. */
int rsa_string_to_public_key(rsa_key *key, const char *text);
int rsa_string_to_private_key(rsa_key *key, const char *text, const unsigned char *mask, int masklen);

/* Encrypt len (1..65531) payload bytes at buf in place; bufsize is buf's capacity.
 * The cipher length, or -1 (bad arguments, buffer too small: nothing beyond bufsize is
 * written). */
int rsa_public_encrypt(const rsa_key *key, unsigned char *buf, int bufsize, int len);
int rsa_private_encrypt(const rsa_key *key, unsigned char *buf, int bufsize, int len);
/* Decrypt len cipher bytes in place (bytes past the last whole block are ignored).
 * The payload length, or -1 (bad arguments, or blocks that do not decrypt to the format). */
int rsa_public_decrypt(const rsa_key *key, unsigned char *buf, int len);
int rsa_private_decrypt(const rsa_key *key, unsigned char *buf, int len);

/* As encrypt, with the current time (32 bits, host order) in front of the payload. */
int rsa_public_time_encrypt(const rsa_key *key, unsigned char *buf, int bufsize, int len);
/* As decrypt, then -1 when the stamp lies in the past (unless no_expiry is non-zero);
 * removes the stamp and returns the payload length. */
int rsa_private_time_decrypt(const rsa_key *key, unsigned char *buf, int len, int no_expiry);

#ifdef __cplusplus
}
#endif

#endif
