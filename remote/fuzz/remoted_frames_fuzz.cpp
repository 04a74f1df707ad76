// remoted's frame assembly (get_irdata) on an arbitrary sample stream, handed over by a scripted
// receiver in reads of a size the input chooses. A frame ends after two successive space
// samples, at the next pulse; what follows is carried over to head the next frame. What must
// hold besides no crash: every frame starts with a pulse, ends with at least two spaces, has no
// pulse after two successive spaces, and fits the buffer; the frames are pieces of the stream, in
// order and without overlap, with the carry-over the samples right behind its frame; and between two frames the stream holds only spaces (the idle line,
// stripped), unless a buffer's worth of samples without a frame end was flushed there.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.hpp"
#include "remoted.hpp"

namespace {

struct stream {
  const uint8_t *data = nullptr;
  size_t size = 0, at = 0, chunk = 1;
} in;

int scripted_read(int, unsigned char *buffer, int size) {
  const size_t n = std::min({in.size - in.at, in.chunk, static_cast<size_t>(size > 0 ? size : 0)});
  if (n) std::memcpy(buffer, in.data + in.at, n);
  in.at += n;
  return static_cast<int>(n);
}

bool all_spaces(const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!IR_IS_SPACE(p[i])) return false;
  return true;
}

void check_frame(const unsigned char *f, int count) {
  FUZZ_CHECK(count >= 2 && count <= IR_BUFFER_SAMPLES);
  FUZZ_CHECK(!IR_IS_SPACE(f[0]));
  FUZZ_CHECK(IR_IS_SPACE(f[count - 1]) && IR_IS_SPACE(f[count - 2]));
  for (int k = 1; k < count; ++k)
    if (IR_IS_SPACE(f[k]) && IR_IS_SPACE(f[k - 1])) {
      FUZZ_CHECK(all_spaces(f + k, static_cast<size_t>(count - k)));
      break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 3 * IR_BUFFER_SAMPLES) return 0;
  in = stream{data + 1, size - 1, 0, 1 + static_cast<size_t>(data[0]) * 16};
  static remoted::daemon d;  // a buffer and a carry-over of 4 KB each: made once
  d.fs = remoted::frame_state{};
  d.buf = ir_buffer{};
  d.ext_reset = false;
  d.rx.read = scripted_read;

  size_t next = 0;  // where the search for the next frame starts in the stream
  for (int idle = 0; idle < 2;) {
    const bool more = in.at < in.size;
    const int count = remoted::get_irdata(d);
    if (count == 0) {
      if (!more) ++idle;
      continue;
    }
    idle = 0;
    FUZZ_CHECK(count == d.buf.count);
    check_frame(d.buf.samples, count);
    // The frame is a piece of the stream read so far, ending where the carry-over begins.
    FUZZ_CHECK(d.fs.carry.count >= 0 && static_cast<size_t>(count + d.fs.carry.count) <= in.at);
    const size_t end = in.at - static_cast<size_t>(d.fs.carry.count), start = end - static_cast<size_t>(count);
    FUZZ_CHECK(std::memcmp(in.data + start, d.buf.samples, static_cast<size_t>(count)) == 0);
    FUZZ_CHECK(d.fs.carry.count == 0 ||
               std::memcmp(in.data + end, d.fs.carry.samples, static_cast<size_t>(d.fs.carry.count)) == 0);
    FUZZ_CHECK(start >= next);
    const size_t gap = start - next;
    FUZZ_CHECK(all_spaces(in.data + next, gap) || gap >= IR_BUFFER_SAMPLES);
    next = end;
  }
  return 0;
}
