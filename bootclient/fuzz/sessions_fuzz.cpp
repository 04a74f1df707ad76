// The Sessions list reader on arbitrary datagrams, and on Sessions objects built from the input.
// Raw datagrams of the carousel's size must never crash it or make it hand out a configuration
// name without its terminator. A list built by the boot server's own layout code (any block
// size, any number of entries, this box's entry anywhere) and sent in order must give this box's
// XOR key, AES key and configuration name exactly, at the datagram that completes the entry and
// not before.
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "sessions_reader.hpp"
#include "scratch.hpp"
#include "sessionstream.hpp"

namespace {

namespace ss = vela::sessions;
using Reader = vela::vbc::SessionsReader;

using vela::fuzz::Input;

// Key bytes and serials from a small generator seeded by the input.
struct Gen {
  uint32_t s;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
};

void check_name(const Reader &r) {
  FUZZ_CHECK(r.cfgname().back() == '\0' && r.cfgname()[0] != '\0');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in{data, size};
  const size_t bs = ss::min_blocksize + in.le16() % 500;
  const size_t count = 1 + in.byte() % 12;
  const size_t mine = in.byte() % count;
  const uint32_t first = in.le16();  // block number of the start block
  const size_t name_len = 1 + in.byte() % 31;
  const uint8_t hi = in.byte();
  Gen gen{0x9e3779b9u ^ (uint32_t{hi} << 8 | in.byte())};
  const uint32_t serial = gen.next() | 1;

  // Raw datagrams of the carousel's size: whatever they hold, no crash and no unterminated name.
  {
    Reader raw(serial, bs);
    for (int k = 0; k < 64 && in.n > 0; ++k) {
      std::vector<uint8_t> d(bs, 0);
      const size_t take = std::min(in.n, bs);
      std::memcpy(d.data(), in.p, take);
      in.p += take;
      in.n -= take;
      if (raw.feed(d) == Reader::FOUND) check_name(raw);
    }
  }

  // A list built with the server's layout, sent in order from its start block.
  std::vector<ss::SessionEntry> entries(count);
  for (size_t i = 0; i < count; ++i) {
    entries[i].serial = i == mine ? serial : (gen.next() & ~1u);  // others even, never this box's
    for (auto &b : entries[i].xorkey) b = static_cast<uint8_t>(gen.next());
    for (auto &b : entries[i].aeskey) b = static_cast<uint8_t>(gen.next());
  }
  std::string name(name_len, 'n');
  for (auto &c : name) c = static_cast<char>('a' + gen.next() % 26);
  const std::vector<uint8_t> object = ss::build_sessions_object(bs, name, entries);
  FUZZ_CHECK(!object.empty());
  const size_t payload = bs - ss::header_size;
  const size_t blocks = object.size() / payload;
  const size_t completing = ss::block_of(bs, ss::aes_pos(mine) + ss::aes_size - 1);
  FUZZ_CHECK(completing < blocks);
  Reader r(serial, bs);
  for (size_t k = 0; k < blocks; ++k) {
    std::vector<uint8_t> d(bs);
    ss::put_be32(&d[0], 7);
    ss::put_be32(&d[4], 3);
    ss::put_be32(&d[8], first + static_cast<uint32_t>(k));
    std::memcpy(&d[ss::header_size], object.data() + k * payload, payload);
    const Reader::Feed fed = r.feed(d);
    if (k < completing) {
      FUZZ_CHECK(fed != Reader::FOUND);
      continue;
    }
    FUZZ_CHECK(fed == Reader::FOUND);
    check_name(r);
    FUZZ_CHECK(std::string(r.cfgname().data()) == name);
    FUZZ_CHECK(std::memcmp(r.xorkey().data(), entries[mine].xorkey.data(), ss::xor_size) == 0);
    FUZZ_CHECK(std::memcmp(r.aeskey().data(), entries[mine].aeskey.data(), ss::aes_size) == 0);
    break;
  }
  return 0;
}
