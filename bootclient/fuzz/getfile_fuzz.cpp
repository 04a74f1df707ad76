// The datagram path of a carousel download: the part of getfile that takes each received datagram
// (CarouselFile), fed directly without a socket. The input chooses the object (block size, file
// size, version) and up to 256 datagrams: raw bytes, blocks of the object with a chosen header, or
// blocks of a wrong length. A small model of the rules decides what each datagram must do, and
// the file must hold exactly the bytes of the first accepted datagram of every block: nothing is
// written past the announced size, no block twice, and a complete file is the object itself.
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "carousel_file.hpp"
#include "fuzz_check.hpp"
#include "scratch.hpp"
#include "vbc_result.h"

namespace {

using vela::fuzz::Input;

void put_be32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint32_t get_be32(const uint8_t *p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

int output_fd() {
  static int fd = -1;
  if (fd < 0) {
    const std::string path = std::string(vela::fuzz::scratch_dir()) + "/download";
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0);
  }
  FUZZ_CHECK(::ftruncate(fd, 0) == 0);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in{data, size};
  vela::vbc::CarouselFields f;
  f.blocksize = 13 + in.le16() % 300;
  f.size = 1 + in.le16() % 3000;
  f.version = in.byte() % 4;
  f.index = 5;
  const int fd = output_fd();
  vela::vbc::CarouselFile file(f, fd);
  FUZZ_CHECK(file.ok());
  const uint32_t payload = f.blocksize - 12;
  const uint32_t blocks = (f.size + payload - 1) / payload;
  FUZZ_CHECK(file.blocks() == blocks);

  // The model: the bytes each block must hold once accepted.
  std::vector<std::vector<uint8_t>> expected(blocks);
  uint32_t accepted = 0;
  bool ended = false;
  for (int count = 0; count < 256 && in.n > 0 && !ended; ++count) {
    const uint8_t op = in.byte();
    std::vector<uint8_t> d;
    if ((op & 3) == 1) {  // raw bytes
      d.resize(in.le16() % 4096);
      for (auto &b : d) b = in.byte();
    } else {
      // A block: number 0 .. blocks + 1, header mostly right, payload a pattern or input bytes.
      const uint32_t number = in.byte() % (blocks + 2);
      size_t len = f.blocksize;
      if ((op & 3) == 2) len = (op >> 2) % 2 ? len + 1 + in.byte() % 8 : len - 1 - in.byte() % 8;
      if (len < 12) len = 12;  // room for the header, still shorter than any block
      d.assign(len, 0);
      put_be32(&d[0], (op >> 4) == 15 ? f.version + 1 : f.version);
      put_be32(&d[4], (op >> 4) == 14 ? f.index + 1 : f.index);
      put_be32(&d[8], number);
      const uint8_t seed = in.byte();
      for (size_t i = 12; i < d.size(); ++i)
        d[i] = (op & 3) == 3 ? in.byte() : static_cast<uint8_t>(seed + i * 31 + number * 7);
    }
    // What the rules say this datagram does.
    int want = vela::vbc::CarouselFile::DISCARDED;
    if (d.size() == f.blocksize && get_be32(&d[4]) == f.index) {
      const uint32_t number = get_be32(&d[8]);
      if (get_be32(&d[0]) != f.version) {
        want = VBC_ERR_UPDATED;
      } else if (number >= 1 && number <= blocks) {
        std::vector<uint8_t> &e = expected[number - 1];
        if (e.empty()) {
          const size_t len = number == blocks ? f.size - (number - 1) * payload : payload;
          e.assign(d.begin() + 12, d.begin() + 12 + static_cast<long>(len));
          ++accepted;
          want = accepted == blocks ? vela::vbc::CarouselFile::COMPLETE : vela::vbc::CarouselFile::NEW;
        } else {
          want = vela::vbc::CarouselFile::REPEATED;
        }
      }
    }
    const int got = file.take(d);
    FUZZ_CHECK(got == want);
    FUZZ_CHECK(file.written() == accepted);
    struct stat st {};
    FUZZ_CHECK(::fstat(fd, &st) == 0 && st.st_size <= static_cast<off_t>(f.size));
    ended = got == VBC_ERR_UPDATED || got == vela::vbc::CarouselFile::COMPLETE;
  }

  // Every accepted block holds the bytes of its first datagram; a complete file is all of them.
  std::vector<uint8_t> back(f.size);
  const ssize_t n = ::pread(fd, back.data(), back.size(), 0);
  FUZZ_CHECK(n >= 0);
  for (uint32_t b = 0; b < blocks; ++b) {
    if (expected[b].empty()) continue;
    const size_t at = static_cast<size_t>(b) * payload;
    FUZZ_CHECK(static_cast<size_t>(n) >= at + expected[b].size());
    FUZZ_CHECK(std::memcmp(back.data() + at, expected[b].data(), expected[b].size()) == 0);
  }
  if (accepted == blocks) FUZZ_CHECK(static_cast<size_t>(n) == f.size);
  FUZZ_CHECK(vela::fuzz::scratch_listing() == std::vector<std::string>{"download"});
  return 0;
}
