// liboxir's frame parser on arbitrary device bytes. The bytes reach ir_read through a pipe (the
// library reads its descriptor with plain read calls, so no device simulation is needed), cut
// into writes of a size the input chooses and taken out with reads of a size it chooses. What
// ir_read hands out must be exactly the samples of the checked frames of the byte stream, in
// order, as they can be told apart from what has arrived at each write; a partial frame waits
// for its rest unless a whole frame already follows inside it; and nothing is lost or invented.
// The rings are the library's static state: after each input the stream is closed with zero
// bytes that complete any partial frame, so every input starts from empty rings.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz_check.hpp"
#include "oxir.h"
#include "fuzz_quiet.hpp"

namespace {

constexpr uint8_t kStart = 0x86;
constexpr size_t kMaxSamples = 125;
constexpr size_t kFlush = 130;  // more than the longest frame: completes any partial one

// A whole checked frame at s[i..end): its length, or 0.
size_t good_frame_at(const std::vector<uint8_t> &s, size_t i, size_t end) {
  if (i + 2 > end || s[i] != kStart) return 0;
  size_t n = s[i + 1];
  if (n > kMaxSamples || i + n + 3 > end) return 0;
  uint8_t sum = 0;
  for (size_t k = 0; k < n + 2; ++k) sum = static_cast<uint8_t>(sum + s[i + k]);
  return sum == s[i + n + 2] ? n + 3 : 0;
}

// The first whole checked frame that starts in (from, to) with the bytes up to `end`, or 0.
size_t next_good_frame(const std::vector<uint8_t> &s, size_t from, size_t to, size_t end) {
  for (size_t q = from + 1; q < to; ++q)
    if (good_frame_at(s, q, end)) return q;
  return 0;
}

// The frames of a stream that arrives `chunk` bytes at a time, read independently of the
// library's rings: skip to a start byte; a length above 125 is no frame (resynchronise after
// the start byte); a frame whose 8-bit sum matches gives its samples; a frame whose sum fails,
// or one still incomplete when the bytes so far hold a whole checked frame that starts inside
// it (a frame cut short), is dropped and reading goes on at that inner frame (else after the
// failed frame, or the incomplete one waits for more bytes); an incomplete frame at the end
// gives nothing.
std::vector<uint8_t> expected_samples(const std::vector<uint8_t> &s, size_t chunk) {
  std::vector<uint8_t> out;
  size_t i = 0;
  for (size_t end = std::min(chunk, s.size());; end = std::min(end + chunk, s.size())) {
    while (i < end) {
      if (s[i] != kStart) {
        ++i;
        continue;
      }
      if (i + 1 >= end) break;
      size_t n = s[i + 1];
      if (n > kMaxSamples) {
        ++i;
        continue;
      }
      if (i + n + 3 > end) {
        size_t q = next_good_frame(s, i, end, end);
        if (!q) break;
        i = q;
        continue;
      }
      if (good_frame_at(s, i, end)) {
        out.insert(out.end(), s.begin() + static_cast<long>(i + 2), s.begin() + static_cast<long>(i + 2 + n));
        i += n + 3;
      } else {
        size_t q = next_good_frame(s, i, i + n + 3, end);
        i = q ? q : i + n + 3;
      }
    }
    if (end == s.size()) return out;
  }
}

struct pipe_pair {
  int rd = -1, wr = -1;
  pipe_pair() {
    int p[2];
    FUZZ_CHECK(::pipe2(p, O_NONBLOCK | O_CLOEXEC) == 0);
    rd = p[0];
    wr = p[1];
  }
};

pipe_pair &device() {
  static pipe_pair p;
  return p;
}

size_t pending(int fd) {
  int n = 0;
  FUZZ_CHECK(::ioctl(fd, FIONREAD, &n) == 0);
  return static_cast<size_t>(n);
}

// Reads until the library has nothing more to hand out and the pipe is empty.
void drain(int fd, size_t read_size, std::vector<uint8_t> &got) {
  std::vector<uint8_t> buf(read_size + 16, 0xee);
  for (int calls = 0;; ++calls) {
    FUZZ_CHECK(calls < 100000);
    int n = ir_read(fd, buf.data(), static_cast<int>(read_size));
    FUZZ_CHECK(n >= 0 && static_cast<size_t>(n) <= read_size);
    for (size_t k = read_size; k < buf.size(); ++k) FUZZ_CHECK(buf[k] == 0xee);  // nothing past `size`
    got.insert(got.end(), buf.begin(), buf.begin() + n);
    if (n == 0 && pending(fd) == 0) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size > 8192) return 0;
  const size_t write_size = static_cast<size_t>(data[0]) % 200 + 1;  // bytes per device write
  const size_t read_size = static_cast<size_t>(data[1]) + 1;          // ir_read's size, 1 to 256
  std::vector<uint8_t> stream(data + 2, data + size);
  stream.insert(stream.end(), kFlush, 0);

  const int fd = device().rd;
  std::vector<uint8_t> got;
  {
    fuzz_quiet q(1);  // "crc error!" for every bad frame
    for (size_t at = 0; at < stream.size(); at += write_size) {
      size_t len = std::min(write_size, stream.size() - at);
      FUZZ_CHECK(::write(device().wr, stream.data() + at, len) == static_cast<ssize_t>(len));
      drain(fd, read_size, got);
    }
  }
  FUZZ_CHECK(got == expected_samples(stream, write_size));
  return 0;
}
