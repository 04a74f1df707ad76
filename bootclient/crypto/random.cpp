// The process's random pool: 1200 bytes from the kernel's source, stirred with the SHA-1
// compression function, handed out byte by byte. Pool bytes are only ever handed out after the
// pool was stirred with fresh kernel randomness; when the kernel gives none, random_byte fails
// instead of handing out predictable bytes.
#include "bignum.h"

#include "bn_arith.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstring>

#include "vela/io.hpp"
#include "vela/owner.hpp"

namespace {

constexpr int kPoolSize = 1200;
constexpr int kKernelMax = 2048;

struct pool_state {
  unsigned char pool[kPoolSize];
  int position;
  uint32_t incoming_digest[5];
  unsigned char incoming_block[64];
  int incoming_count;
};
static_assert(sizeof(pool_state) == 1292);

pool_state state;
bool seeded = false;  // the pool holds kernel randomness and may be handed out

inline uint32_t rol(uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

// count bytes from the kernel: getrandom, or "/dev/urandom" where that system call is missing
// or refused (old kernels, filters); -1 on any shortfall.
int kernel_bytes(unsigned char *buf, int count) {
  if (count < 0 || count > kKernelMax) return -1;
  const auto from_kernel = [](unsigned char *p, size_t n) { return getrandom(p, n, 0); };
  if (vela::io::whole(buf, size_t(count), from_kernel)) return 0;
  vela::unique_fd fd(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  return vela::io::read_full(fd.get(), buf, size_t(count)) ? 0 : -1;
}

int stir();

void add_incoming(const unsigned char *data, int len) {
  pool_state &s = state;
  int used = 0;
  for (;;) {
    int take = std::min(64 - s.incoming_count, len - used);
    if (take < 0) take = 0;
    memcpy(s.incoming_block + s.incoming_count, data + used, size_t(take));
    s.incoming_count += take;
    used += take;
    if (s.incoming_count < 64) break;
    sha_transform(s.incoming_digest, s.incoming_block);
    for (int i = 0; i < 20; ++i) {
      if (s.position >= kPoolSize) s.position = 0;
      s.pool[s.position++] ^= s.incoming_block[i];
    }
    if (s.position < 20) stir();
    s.incoming_count = 0;
  }
  sha_transform(s.incoming_digest, s.incoming_block);
  s.incoming_count = 0;
}

int stir() {
  pool_state &s = state;
  unsigned char fresh[kPoolSize];
  if (kernel_bytes(fresh, kPoolSize) != 0) return -1;
  add_incoming(fresh, kPoolSize);
  vela::bn::wipe(fresh, sizeof fresh);

  uint32_t digest[5];
  unsigned char key[64];
  memcpy(digest, s.incoming_digest, sizeof digest);
  for (int pass = 0; pass < 2; ++pass) {
    memcpy(key, s.pool, sizeof key);
    for (int at = kPoolSize - 20; at >= 0; at -= 20) {
      unsigned char d[20];
      memcpy(d, digest, 20);
      for (int i = 0; i < 20; ++i) d[i] ^= s.pool[at + i];
      memcpy(digest, d, 20);
      sha_transform(digest, key);
      memcpy(s.pool + at, digest, 20);
    }
  }
  sha_transform(digest, key);
  memcpy(s.incoming_digest, digest, sizeof digest);
  vela::bn::wipe(digest, sizeof digest);
  vela::bn::wipe(key, sizeof key);
  s.position = 20;
  return 0;
}

}  // namespace

extern "C" {

void sha_transform(uint32_t state[5], const unsigned char block[64]) {
  uint32_t w[80];
  memcpy(w, block, 64);  // host byte order, as the pool has always fed it
  for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    uint32_t t = rol(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rol(b, 30);
    b = a;
    a = t;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  vela::bn::wipe(w, sizeof w);
}

int random_init(void) {
  memset(&state, 0, sizeof state);
  seeded = false;
  unsigned char fresh[kPoolSize];
  if (kernel_bytes(fresh, kPoolSize) != 0) return -1;
  for (int i = 0; i < kPoolSize; ++i) {
    if (state.position >= kPoolSize) stir();
    state.pool[state.position++] ^= fresh[i];
  }
  vela::bn::wipe(fresh, sizeof fresh);
  if (stir() != 0) return -1;
  seeded = true;
  return 0;
}

int random_byte(void) {
  // A pool never seeded (random_init not called, or failed) is seeded now; an exhausted pool
  // is handed out again only once a stir brought fresh kernel bytes.
  if (!seeded && random_init() != 0) return -1;
  if (state.position >= kPoolSize && stir() != 0) return -1;
  return state.pool[state.position++];
}

}  // extern "C"
