// RSA key generation, key strings and the box's block format (see rsa.h).
#include "rsa.h"

#include "bn_arith.hpp"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "vela/clock.hpp"
#include "vela/hex.hpp"
#include <vector>

namespace {

using bytes = std::vector<unsigned char, vela::bn::wipe_alloc<unsigned char>>;

// Each number in a key string and the box's length field are four hex digits, so a count here is
// at most 0xFFFF.
constexpr int kHeader = 4;        // hex length header in front of the payload
constexpr int kMaxPayload = 65531;  // total = payload + header must fit the 16-bit header
constexpr int kMaxKeyBytes = 256;   // longest number a key string may hold
using vela::hex::kUpper;

// Owner of a big number inside this unit.
struct num {
  // Owned pointer, null when empty; the destructor hands it to bignum_free whatever its state, so
  // a num that fails part way through a function frees what it already holds.
  bignum p = nullptr;
  num() = default;
  explicit num(bignum v) : p(v) {}
  num(const num &) = delete;
  num &operator=(const num &) = delete;
  ~num() { bignum_free(p); }
  // Gives up ownership and leaves the num empty, so its destructor frees nothing; this is how a
  // number moves into a key or keypair only once every step has succeeded.
  bignum release() {
    bignum r = p;
    p = nullptr;
    return r;
  }
  explicit operator bool() const { return p != nullptr; }
};

// One byte from two hex characters; -1 when either is not hex (a NUL included, so reading
// never passes the end of the text).
int hex_byte(const char *t) {
  int hi = vela::hex::digit(t[0]);
  if (hi < 0) return -1;
  int lo = vela::hex::digit(t[1]);
  return lo < 0 ? -1 : hi * 16 + lo;
}

void put_hex(char *t, unsigned v) {
  t[0] = kUpper[(v >> 4) & 0xF];
  t[1] = kUpper[v & 0xF];
}

// Walks the mask the way stored keys were written: index 0 .. masklen - 2, then again.
struct mask_cursor {
  const unsigned char *mask;
  // Byte count of the mask as passed; with a length of 1 each call returns mask[0], and with a
  // null mask or length 0 or less every byte is left unmasked.
  int len;
  int at = 0;
  unsigned char next() {
    if (!mask || len <= 0) return 0;
    unsigned char m = mask[at++];
    if (at >= len - 1) at = 0;
    return m;
  }
};

char *write_number(char *t, const bignum_word *a, mask_cursor &mc) {
  // Header is the byte count as four hex digits, high byte first; for the value 0x0100 with no
  // mask the text is "0002" then "0100". The caller's text must have room for 4 + 2 x count
  // characters per number plus the final NUL.
  int count = bignum_bytecount(a);
  put_hex(t, unsigned(count) >> 8);
  put_hex(t + 2, unsigned(count) & 0xFF);
  t += 4;
  for (int i = count - 1; i >= 0; --i, t += 2) put_hex(t, unsigned(bignum_byte(a, i)) ^ mc.next());
  return t;
}

// Reads one length-prefixed number; null on any fault. Advances t.
bignum read_number(const char *&t, mask_cursor &mc) {
  // A NUL in the header makes hex_byte fail, so a short string stops here before t advances.
  int hi = hex_byte(t), lo = hi < 0 ? -1 : hex_byte(t + 2);
  if (lo < 0) return nullptr;
  int count = hi * 256 + lo;
  // Counts above the 256-byte buffer are refused; a count of 0 is accepted and yields whatever
  // bignum_from_bytes makes of no bytes.
  if (count > kMaxKeyBytes) return nullptr;
  t += 4;
  unsigned char buf[kMaxKeyBytes];
  for (int i = 0; i < count; ++i, t += 2) {
    int b = hex_byte(t);
    if (b < 0) return nullptr;
    buf[i] = static_cast<unsigned char>(b ^ mc.next());
  }
  bignum r = bignum_from_bytes(buf, count);
  vela::bn::wipe(buf, sizeof buf);
  return r;
}

// Writes n and then the exponent, continuing one mask walk across both numbers, so the exponent's
// bytes are masked with the mask bytes that follow those used for n.
int key_to_string(const rsa_key *key, char *text, const unsigned char *mask, int masklen) {
  if (!key || !key->n || !key->exp || !text) return -1;
  mask_cursor mc{mask, masklen};
  char *t = write_number(text, key->n, mc);
  t = write_number(t, key->exp, mc);
  *t = '\0';
  return 0;
}

// On any failure the key is left untouched and a number already read is freed by its num; text
// after the second number is ignored.
int string_to_key(rsa_key *key, const char *text, const unsigned char *mask, int masklen) {
  if (!key || !text || !*text) return -1;
  mask_cursor mc{mask, masklen};
  num n(read_number(text, mc));
  if (!n) return -1;
  num e(read_number(text, mc));
  if (!e) return -1;
  key->n = n.release();
  key->exp = e.release();
  return 0;
}

// Block size k of a key usable for the format: the first chunk must hold the header.
int block_size(const rsa_key *key) {
  if (!key || !key->n || !key->exp) return -1;
  // bignum_bytesize counts whole 16-bit words (0x00FF gives 2), so a normalised n is at least
  // 256^(k-2) and a chunk of k-2 bytes always stays below n.
  int k = bignum_bytesize(key->n);
  return k >= kHeader + 2 && bignum_bitcount(key->n) > 0 ? k : -1;
}

void put_number(unsigned char *out, int k, const bignum_word *a) {
  // k bytes, most significant first, with leading zeros, so every cipher block has the same width.
  for (int i = 0; i < k; ++i) out[i] = static_cast<unsigned char>(bignum_byte(a, k - 1 - i));
}

int encrypt(const rsa_key *key, unsigned char *buf, int bufsize, int len) {
  if (!buf || bufsize < 1 || len < 1 || len > kMaxPayload) return -1;
  int k = block_size(key);
  if (k < 0) return -1;
  // Worked case: a 512-bit key gives k = 64 and chunk = 62; len 10 makes total 14, one block and a
  // 64-byte result, and len 200 makes total 204 and four blocks.
  const int total = len + kHeader, chunk = k - 2;
  const int blocks = (total + chunk - 1) / chunk;
  if (bufsize < blocks * k) return -1;
  // The plaintext is copied out first because the cipher blocks are written over the same buffer
  // and each chunk grows from chunk to k bytes.
  bytes plain(static_cast<size_t>(total));
  // Total as four upper-case hex digits, so total 14 becomes "000E"; these non-zero characters
  // also fix the first block's byte count at its chunk size.
  plain[0] = kUpper[(total >> 12) & 0xF];
  plain[1] = kUpper[(total >> 8) & 0xF];
  plain[2] = kUpper[(total >> 4) & 0xF];
  plain[3] = kUpper[total & 0xF];
  memcpy(plain.data() + kHeader, buf, size_t(len));
  for (int i = 0; i < blocks; ++i) {
    int size = std::min(chunk, total - i * chunk);
    num m(bignum_from_bytes(plain.data() + i * chunk, size));
    if (!m) return -1;
    num c(bignum_modpow(m.p, key->exp, key->n));
    if (!c) return -1;
    put_number(buf + i * k, k, c.p);
  }
  return blocks * k;
}

int decrypt(const rsa_key *key, unsigned char *buf, int len) {
  if (!buf || len < 1) return -1;
  int k = block_size(key);
  if (k < 0 || len < k) return -1;
  // Bytes past the last whole block of k are ignored.
  const int chunk = k - 2, blocks = len / k;
  int total = 0, last = chunk, out = 0;
  for (int i = 0; i < blocks; ++i) {
    num c(bignum_from_bytes(buf + i * k, k));
    if (!c) return -1;
    num m(bignum_modpow(c.p, key->exp, key->n));
    if (!m) return -1;
    int count = bignum_bytecount(m.p);
    if (i == 0) {  // the header: total length as four hex digits
      if (count < kHeader) return -1;
      int hi = -1, lo = -1;
      char h[4];
      for (int j = 0; j < 4; ++j) h[j] = char(bignum_byte(m.p, count - 1 - j));
      hi = hex_byte(h);
      lo = hex_byte(h + 2);
      if (hi < 0 || lo < 0) return -1;
      total = hi * 256 + lo;
      // Size of the final chunk: total 14 with chunk 62 gives 14, and total 124 gives 62, not 0.
      last = total % chunk ? total % chunk : chunk;
      // the header must describe exactly the blocks given
      if (total < kHeader || (total + chunk - 1) / chunk != blocks) return -1;
    }
    int size = i == blocks - 1 ? last : chunk;
    if (count > size) return -1;  // not a block of this key and format
    // Output trails the blocks still to read: out <= i x chunk < (i + 1) x k.
    memset(buf + out, 0, size_t(size - count));
    for (int j = 0; j < count; ++j) buf[out + size - count + j] = static_cast<unsigned char>(bignum_byte(m.p, count - 1 - j));
    out += size;
  }
  // Drops the four header characters; the result is the payload length, total - 4.
  memmove(buf, buf + kHeader, size_t(out - kHeader));
  return out - kHeader;
}

}  // namespace

extern "C" {

int rsa_generate_key(rsa_keypair *keypair, int bits) {
  if (!keypair || (bits != 512 && bits != 1024 && bits != 2048)) return -1;
  // Primes of bits/2 and bits - bits/2 bits; q is drawn again while it equals p, and a failed draw
  // of either ends the loop with a null that is refused below.
  num p(primegen(bits / 2, RSA_PUBLIC_EXPONENT, 1));
  num q;
  do {
    bignum_free(q.release());
    q.p = primegen(bits - bits / 2, RSA_PUBLIC_EXPONENT, 1);
  } while (p && q && bignum_compare(p.p, q.p) == 0);
  if (!p || !q) return -1;
  // Puts the larger prime in p.
  if (bignum_compare(p.p, q.p) < 0) std::swap(p.p, q.p);
  num n(bignum_mul(p.p, q.p));
  // p and q become p-1 and q-1 only after n is formed, so phi is their product.
  bignum_decrement(p.p);
  bignum_decrement(q.p);
  num phi(n ? bignum_mul(p.p, q.p) : nullptr);
  num e(bignum_from_short(RSA_PUBLIC_EXPONENT));
  if (!phi || !e) return -1;
  num d(bignum_modinv(e.p, phi.p));
  if (!d) return -1;
  // Trims zero top words of n's length, which fixes the block size that block_size later reads
  // from it.
  bignum_res_inv(n.p);
  keypair->n = n.release();
  keypair->e = e.release();
  keypair->d = d.release();
  return 0;
}

// Both numbers are copied, so a key and its keypair are freed separately; nothing is written to
// key unless both copies exist.
static int copy_key(bignum n, bignum exp, rsa_key *key) {
  if (!n || !exp || !key) return -1;
  num cn(bignum_copy(n)), ce(bignum_copy(exp));
  if (!cn || !ce) return -1;
  key->n = cn.release();
  key->exp = ce.release();
  return 0;
}

int rsa_generate_private_key(const rsa_keypair *keypair, rsa_key *key) {
  return keypair ? copy_key(keypair->n, keypair->d, key) : -1;
}

int rsa_generate_public_key(const rsa_keypair *keypair, rsa_key *key) {
  return keypair ? copy_key(keypair->n, keypair->e, key) : -1;
}

void rsa_free_private_key(rsa_key *key) {
  if (!key) return;
  bignum_free(key->n);
  bignum_free(key->exp);
  // Cleared fields make the key read as absent to block_size and key_to_string.
  key->n = key->exp = nullptr;
}

void rsa_free_public_key(rsa_key *key) { rsa_free_private_key(key); }

void rsa_free_keypair(rsa_keypair *keypair) {
  if (!keypair) return;
  bignum_free(keypair->n);
  bignum_free(keypair->e);
  bignum_free(keypair->d);
  keypair->n = keypair->e = keypair->d = nullptr;
}

// mask needs count + 1 bytes: count random bytes and a closing zero; on failure all count + 1 are
// zeroed.
int rsa_generate_private_xor(unsigned char *mask, int bits) {
  int count = bits / 8;
  for (int i = 0; i < count; ++i) {
    int r = random_byte();
    if (r < 0) {  // never a mask of predictable bytes
      std::memset(mask, 0, size_t(count) + 1);
      return -1;
    }
    mask[i] = static_cast<unsigned char>(r);
  }
  mask[count > 0 ? count : 0] = 0;
  return 0;
}

void rsa_xor_to_string(const unsigned char *mask, char *text, int bits) { rsa_buf_to_string(mask, text, bits / 8); }

// Writes count bytes and no terminator; the text needs 2 x count hex characters.
int rsa_string_to_xor(unsigned char *mask, const char *text, int bits) {
  if (!mask || !text) return -1;
  int count = bits / 8;
  for (int i = 0; i < count; ++i)  // check the whole text before writing anything
    if (hex_byte(text + 2 * i) < 0) return -1;
  for (int i = 0; i < count; ++i) mask[i] = static_cast<unsigned char>(hex_byte(text + 2 * i));
  return 0;
}

void rsa_buf_to_string(const unsigned char *buf, char *text, int count) {
  for (int i = 0; i < count; ++i) put_hex(text + 2 * i, buf[i]);
  // text needs 2 x count + 1 characters; a count of 0 or less writes only the NUL.
  text[count > 0 ? 2 * count : 0] = '\0';
}

void rsa_debug_convert(const unsigned char *buf, char *text, int count) { rsa_buf_to_string(buf, text, count); }

int rsa_string_to_buf(unsigned char *buf, const char *text, int chars) {
  if (!buf || !text) return -1;
  // An odd final character is ignored; the return value is the number of bytes written.
  int count = chars / 2;
  for (int i = 0; i < count; ++i)
    if (hex_byte(text + 2 * i) < 0) return -1;
  for (int i = 0; i < count; ++i) buf[i] = static_cast<unsigned char>(hex_byte(text + 2 * i));
  return count > 0 ? count : 0;
}

int rsa_public_key_to_string(const rsa_key *key, char *text) { return key_to_string(key, text, nullptr, 0); }

int rsa_private_key_to_string(const rsa_key *key, char *text, const unsigned char *mask, int masklen) {
  return key_to_string(key, text, mask, masklen);
}

int rsa_string_to_public_key(rsa_key *key, const char *text) { return string_to_key(key, text, nullptr, 0); }

int rsa_string_to_private_key(rsa_key *key, const char *text, const unsigned char *mask, int masklen) {
  return string_to_key(key, text, mask, masklen);
}

int rsa_public_encrypt(const rsa_key *key, unsigned char *buf, int bufsize, int len) {
  return encrypt(key, buf, bufsize, len);
}
int rsa_private_encrypt(const rsa_key *key, unsigned char *buf, int bufsize, int len) {
  return encrypt(key, buf, bufsize, len);
}
int rsa_public_decrypt(const rsa_key *key, unsigned char *buf, int len) { return decrypt(key, buf, len); }
int rsa_private_decrypt(const rsa_key *key, unsigned char *buf, int len) { return decrypt(key, buf, len); }

int rsa_public_time_encrypt(const rsa_key *key, unsigned char *buf, int bufsize, int len) {
  // The payload grows by a four-byte stamp in front, so both the length limit and the needed
  // buffer account for it.
  if (!buf || len < 1 || len > kMaxPayload - 4 || bufsize < len + 4) return -1;
  int k = block_size(key);
  if (k < 0) return -1;
  int chunk = k - 2, total = len + 4 + kHeader;
  if (bufsize < (total + chunk - 1) / chunk * k) return -1;  // refuse before touching buf
  memmove(buf + 4, buf, size_t(len));
  int32_t now = static_cast<int32_t>(vela::clock().wall_seconds());
  // Seconds since the epoch, cut to 32 bits and stored in host byte order in front of the payload.
  memcpy(buf, &now, 4);
  return encrypt(key, buf, bufsize, len + 4);
}

int rsa_private_time_decrypt(const rsa_key *key, unsigned char *buf, int len, int no_expiry) {
  int n = decrypt(key, buf, len);
  if (n < 4) return -1;
  int32_t stamp;
  memcpy(&stamp, buf, 4);
  // A stamp earlier than the current second is refused unless no_expiry is set; buf already holds
  // the decrypted bytes when this fails.
  if (!no_expiry && int64_t(stamp) < int64_t(vela::clock().wall_seconds())) return -1;
  memmove(buf, buf + 4, size_t(n - 4));
  return n - 4;
}

}  // extern "C"
