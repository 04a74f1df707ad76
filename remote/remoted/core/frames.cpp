/*
 * Cuts the sample stream into frames across calls, keeping its state in d.fs. After a frame is
 * returned, int_reset makes the next call clear the buffer and resume from the carry-over.
 * ext_reset, set by the time-out, drops the carry-over too.
 */
#include "frames.hpp"

#include <cstring>

#include "exports.hpp"

namespace remoted {

int get_irdata(daemon &d) {
  frame_state &fs = d.fs;
  ir_buffer &buf = d.buf;
  // Only samples after those already scanned are walked; fs.spaces keeps a space run that
  // straddles two reads.
  int walk_from = buf.count;
  if (fs.int_reset || d.ext_reset) {
    buf.count = 0;
    fs.spaces = 0;
    walk_from = 0;
    if (d.ext_reset) {
      // After a time-out the samples carried over are stale: the next frame starts afresh.
      RD_IR(5, "ext-resetting");
      fs.carry.count = 0;
      d.ext_reset = false;
    }
    if (fs.int_reset) {
      RD_IR(5, "int-resetting");
      if (fs.carry.count > 0) {
        // Copies the whole carry-over record, count included, back into the buffer.
        std::memcpy(&buf, &fs.carry, sizeof buf);
        fs.carry.count = 0;
        RD_IR(5, "dequeued");
      }
      fs.int_reset = false;
    }
  }
  if (buf.count >= IR_BUFFER_SAMPLES) {
    RD_ERROR("The rcvbuf is full! Flushing IR data.");
    buf.count = 0;
    fs.spaces = 0;
    walk_from = 0;
  }
  bool was_empty = buf.count == 0;
  int want = IR_BUFFER_SAMPLES - buf.count;
  int n = d.rx.read(d.ir_fd, buf.samples + buf.count, want);
  if (n < 0) n = 0;
  fs.last_read = n;
  // A read that filled what was asked may have left samples in the receiver library's ring,
  // where no select sees them: they are fetched without waiting.
  fs.maybe_more = n > 0 && n == want;
  RD_IR(9, "read %d samples, %d in the buffer before", n, buf.count);
  // A dequeued carry-over with no new read still gets walked, since walk_from is then 0.
  if (n == 0 && walk_from >= buf.count) return 0;
  if (was_empty && n > 0 && IR_IS_SPACE(buf.samples[0])) {
    int lead = 0;
    while (lead < n && IR_IS_SPACE(buf.samples[lead])) ++lead;
    RD_IR(5, "stripping %d leading 0xff", lead);
    if (lead == n) {
      RD_IR(5, "empty data, resetting (%d)", n);
      fs.int_reset = true;
      return 0;
    }
    std::memmove(buf.samples, buf.samples + lead, static_cast<size_t>(n - lead));
    n -= lead;
  }
  buf.count += n;
  for (int k = walk_from; k < buf.count; ++k) {
    if (!IR_IS_SPACE(buf.samples[k])) {
      fs.spaces = 0;
      continue;
    }
    if (++fs.spaces < 2) continue;
    // Example: the samples mark, space, space, mark end a frame at index 3. The last mark moves to
    // the carry-over and 3 is returned; trailing spaces stay with the frame.
    int j = k + 1;
    while (j < buf.count && IR_IS_SPACE(buf.samples[j])) ++j;
    if (j < buf.count) {
      RD_IR(5, "enqueued! (%d) (%d)", j, buf.count - j);
      fs.carry.reserved = 0;
      fs.carry.count = buf.count - j;
      std::memcpy(fs.carry.samples, buf.samples + j, static_cast<size_t>(fs.carry.count));
      buf.count = j;
    }
    fs.int_reset = true;
    fs.spaces = 0;
    return buf.count;
  }
  return 0;
}

}  // namespace remoted
