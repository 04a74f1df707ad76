/* Unsigned big numbers, the process's random pool and probable-prime generation.
 *
 * A big number is a malloc'ed array of 16-bit words: word 0 holds the length n (number of
 * value words), words 1..n the value, least significant word first. A normalised number has
 * a non-zero top word, except that normalisation never goes below length 1 (zero is then
 * length 1, value 0); a zero of length 0 also occurs (bnZero). Every function that returns a
 * number returns a new one (null when memory runs out) that the caller releases with
 * bignum_free; arguments are left unchanged unless said otherwise.
 *
 * Usable from C and C++. Single-threaded: the random pool is one static state per process. */
#ifndef VELA_BIGNUM_H
#define VELA_BIGNUM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint16_t bignum_word;
typedef bignum_word *bignum;

/* The constants zero (length 0) and one (length 1, value 1), and pointers to them. */
extern const bignum_word bnZero[1];
extern const bignum_word bnOne[2];
extern const bignum_word *const Zero;
extern const bignum_word *const One;

/* Construction and release. */
bignum bignum_from_bytes(const unsigned char *data, int count); /* big-endian bytes */
bignum bignum_from_short(unsigned v);                           /* length 1, room for 2 words */
bignum bignum_power2(int k);                                    /* 2^k, length k/16 + 1 */
bignum bignum_copy(const bignum_word *a);                       /* exact copy, null on failure */
void bignum_free(bignum a);                                     /* wipes, then releases */

/* Queries. Bytes and bits beyond the length read as 0. */
int bignum_bitcount(const bignum_word *a);  /* highest set bit + 1; 0 for zero */
int bignum_bytesize(const bignum_word *a);  /* 2 x length */
int bignum_bytecount(const bignum_word *a); /* significant bytes; 1 for zero of length 1 */
int bignum_byte(const bignum_word *a, int i);
int bignum_bit(const bignum_word *a, int i);
int bignum_compare(const bignum_word *a, const bignum_word *b); /* -1, 0, 1 by value */

/* In-place changes. */
void bignum_setbit(bignum a, int i, int v); /* ignored when i is beyond length x 16 */
void bignum_decrement(bignum a);            /* a - 1; a zero is left unchanged */
void bignum_res_inv(bignum a);              /* normalises the length */

/* Arithmetic. */
bignum bignum_rshift(const bignum_word *a, int k);
bignum bignum_add_long(const bignum_word *a, uint32_t v);
bignum bignum_mul(const bignum_word *a, const bignum_word *b);
bignum bignum_muladd(const bignum_word *a, const bignum_word *b, const bignum_word *c);
unsigned bignum_mod_short(const bignum_word *a, unsigned m); /* m = 0 gives 0 */
/* rem: room for length(m) value words, receives a mod m with length(m); quot (optional):
 * zeroed number of length >= length(a), a / m is added into it. A zero m writes a zero rem
 * and leaves quot alone. */
void bignum_mod(const bignum_word *a, const bignum_word *m, bignum rem, bignum quot);
bignum bignum_modmul(const bignum_word *a, const bignum_word *b, const bignum_word *m);
bignum bignum_modpow(const bignum_word *base, const bignum_word *exp, const bignum_word *m);
/* Inverse of a modulo m; 0 when none exists (a and m not coprime, or m zero). */
bignum bignum_modinv(const bignum_word *a, const bignum_word *m);

/* Prints fmt (when not null) with the further arguments, then a in upper-case hex in a field
 * of 4 x length characters padded with '-', then a line feed. */
void bignum_printf(const char *fmt, const bignum_word *a, ...);

/* Random pool over the kernel's source (getrandom, else "/dev/urandom"). random_byte seeds the
 * pool itself when random_init was not called, and never hands out a byte of a pool that was
 * not stirred with fresh kernel randomness: it returns -1 when the kernel gives none. */
int random_init(void); /* 0, or -1 when the kernel source fails */
int random_byte(void); /* next pool byte, 0..255, or -1 when the kernel source fails */

/* A probable prime of exactly `bits` bits not congruent to `residue` modulo `modulus`.
 * Null for bits below 17, a modulus that cannot be satisfied (below 2, or 2 with an odd
 * residue), or when the random pool fails. */
bignum primegen(int bits, unsigned modulus, unsigned residue);

/* The SHA-1 compression function on a 5-word state and one 64-byte block, the block read as
 * sixteen 32-bit words in host byte order. */
void sha_transform(uint32_t state[5], const unsigned char block[64]);

#ifdef __cplusplus
}
#endif

#endif
