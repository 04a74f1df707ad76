// sapget's gathering of a file from data blocks (sapget::assembly) on arbitrary datagrams. The
// first bytes choose the announced block size and count. Then either:
// - hostile datagrams (length-prefixed): every result must be what the block format gives, read
//   here independently (header, block number, file-id flag, sizes, duplicates), and the blocks
//   held must be exactly the payloads of the datagrams that stored them; or
// - a round trip: a file made from the input is cut into blocks and sent in an order, with
//   repeats and runts, that the input chooses; the blocks put together must be the file, byte
//   for byte.
#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "announcement.hpp"
#include "assembly.hpp"
#include "fuzz_check.hpp"

namespace {

using bytes = std::vector<uint8_t>;
using sapget::block_result;

bytes datagram(uint32_t number, int flag, const uint8_t *payload, size_t size) {
  bytes d = {static_cast<uint8_t>(flag & 1), 0xa5, 0x5a, 0xff, static_cast<uint8_t>(number >> 24),
             static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number)};
  d.insert(d.end(), payload, payload + size);
  return d;
}

void check_held(const sapget::assembly &a, const std::map<unsigned long, bytes> &held) {
  FUZZ_CHECK(a.received() == held.size());
  FUZZ_CHECK(a.missing() == a.block_count() - held.size());
  for (unsigned long i = 0; i < a.block_count(); ++i) {
    auto it = held.find(i);
    auto b = a.block(i);
    if (it == held.end()) {
      FUZZ_CHECK(b.empty());
    } else {
      FUZZ_CHECK(b.size() == it->second.size() && std::equal(b.begin(), b.end(), it->second.begin()));
    }
  }
}

void hostile(unsigned long size, unsigned long count, const uint8_t *p, size_t n) {
  sapget::assembly a;
  a.start(size, count);
  std::map<unsigned long, bytes> held;
  int first = -1;
  while (n >= 2) {
    size_t len = (static_cast<size_t>(p[0]) << 8 | p[1]) % 2100;
    p += 2;
    n -= 2;
    len = std::min(len, n);
    const bytes d(p, p + len);
    p += len;
    n -= len;

    // What the format says this datagram is.
    block_result want;
    unsigned long index = 0;
    if (d.size() < sapget::block_header) {
      want = block_result::too_short;
    } else {
      const uint32_t number = static_cast<uint32_t>(d[4]) << 24 | static_cast<uint32_t>(d[5]) << 16 |
                              static_cast<uint32_t>(d[6]) << 8 | d[7];
      index = number - 1UL;
      const size_t payload = d.size() - sapget::block_header;
      const int flag = d[0] & 1;
      if (number == 0 || number > count) want = block_result::bad_number;
      else if (first >= 0 && flag != first) want = block_result::new_file;
      else if (held.count(index)) want = block_result::duplicate;
      else if (index + 1 == count ? payload < 1 || payload > size : payload != size) want = block_result::bad_size;
      else want = block_result::stored;
      if (number != 0 && number <= count && first < 0) first = flag;
    }

    sapget::block_info info;
    const block_result got = a.add(d, info);
    FUZZ_CHECK(got == want);
    if (got == block_result::stored) held[index] = bytes(d.begin() + sapget::block_header, d.end());
    if (got == block_result::bad_number || got == block_result::bad_size) return;  // sapget stops
    if (got == block_result::new_file) {  // sapget drops the download; a new announcement restarts it
      a.start(size, count);
      held.clear();
      first = -1;
    }
    check_held(a, held);
  }
}

void round_trip(unsigned long size, unsigned long count, const uint8_t *p, size_t n) {
  if (n < 2) return;
  const size_t last = 1 + p[0] % size;
  const int flag = p[1] & 1;
  p += 2;
  n -= 2;
  // The file: the remaining input repeated (or a counter when there is none).
  const size_t file_size = (count - 1) * size + last;
  bytes file(file_size);
  for (size_t i = 0; i < file_size; ++i) file[i] = n ? static_cast<uint8_t>(p[i % n] + i / n) : static_cast<uint8_t>(i);

  sapget::assembly a;
  a.start(size, count);
  auto send = [&](unsigned long i) {
    const size_t off = i * size, len = i + 1 == count ? last : size;
    sapget::block_info info;
    const bool had = !a.block(i).empty();
    const block_result r = a.add(datagram(static_cast<uint32_t>(i + 1), flag, file.data() + off, len), info);
    FUZZ_CHECK(r == (had ? block_result::duplicate : block_result::stored));
    FUZZ_CHECK(info.index == i && info.size == len);
  };
  // The input's bytes pick blocks (repeats allowed) and now and then a runt that is no block.
  for (size_t k = 0; k < n && k < 4 * count; ++k) {
    if (p[k] == 0xff) {
      sapget::block_info info;
      FUZZ_CHECK(a.add(bytes(p[k] % 8), info) == block_result::too_short);
      continue;
    }
    send(p[k] % count);
  }
  for (unsigned long i = 0; i < count; ++i)
    if (a.block(i).empty()) send(i);  // what the carousel's next round brings
  FUZZ_CHECK(a.missing() == 0 && a.received() == count);
  bytes out;
  for (unsigned long i = 0; i < count; ++i) {
    auto b = a.block(i);
    out.insert(out.end(), b.begin(), b.end());
  }
  FUZZ_CHECK(out == file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4 || size > sapget::max_packet * 2) return 0;
  const unsigned long block_size = 1 + (static_cast<unsigned long>(data[0]) << 8 | data[1]) % 1500;
  const unsigned long block_count = 1 + data[2] % 48;
  if (data[3] & 1) round_trip(block_size, block_count, data + 4, size - 4);
  else hostile(block_size, block_count, data + 4, size - 4);
  return 0;
}
