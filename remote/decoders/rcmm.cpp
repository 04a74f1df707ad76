// RC-MM decoder plug-in: 12-, 24- and 32-bit frames of bit pairs coded in the space after each
// short pulse. Remote-control keys (with a filter against quick changes between keys), keyboard
// keys (two of them turned into mouse buttons) and pointer movements in G-mode, told apart by
// the address lists of the protocol record.
#define IRDECODER_PLUGIN

#include <cmath>
#include <cstdio>
#include <cstring>

#define IRDEC_NAME "rcmm"
#include "decoder_common.hpp"
#include "vela/clock.hpp"

namespace {

using vela::irdec::read_window;
using vela::irdec::window;

trace_handle tr_master = nullptr;
trace_handle tr_debug = nullptr;

// Every window is counted in sample periods. `pair[k]` takes the space after a data pulse that
// codes the bit pair k, and `freetime` is the shortest space that closes a frame.
struct limits {
  window hdr_on, hdr_onoff, data_on, pair[4];
  int freetime = 0;
} lim;

// Kept between decode calls, with `last_data`, so a frame split over two buffers goes on where the
// first one stopped.
struct parse_state {
  bool in_frame = false;
  int count = 0;
  uint32_t word = 0;
  char text[64] = {};
};

// The last sample whose level differed from its predecessor. It starts as the idle space 0xff, so
// the first pulse opens a pulse/space pair.
unsigned char last_data = 0xff;
parse_state parse;
// The remote-key filter's memory: the last accepted code, when it was last seen, and whether that
// frame was a release.
int last_valid_cmd = 0;
long time_last_valid_ms = 0;
int flag_previous_key_up = 0;
protocol *proto = nullptr;

constexpr int kMouseSpeed[16] = {1, 2, 3, 4, 5, 6, 8, 10, 12, 16, 22, 30, 40, 54, 72, 127};
// Direction by index: 0 is +x, 4 is +y, 8 is -x and 12 is -y, with the odd indices halfway
// between.
constexpr float kMouseDirection[16][2] = {{1, 0},     {1, 0.5f},   {1, 1},   {0.5f, 1},    {0, 1},  {-0.5f, 1},
                                          {-1, 1},    {-1, 0.5f},  {-1, 0},  {-1, -0.5f},  {-1, -1}, {-0.5f, -1},
                                          {0, -1},    {0.5f, -1},  {1, -1},  {1, -0.5f}};

void reset_parse() { parse = parse_state{}; }

long now_ms() { return static_cast<long>(vela::clock().monotonic_ms()); }

// The remote-key filter: 1 drops a key that follows a different accepted key too quickly.
int RCMM_IrFilter(int ir_cmd_code, int key_up) {
  IRDEC_TRACE(5, "irCmd: 0x%04x  lastValidIrCmd: 0x%04x  keyUp: %d   ", ir_cmd_code, last_valid_cmd, key_up);
  long now = now_ms();
  if (ir_cmd_code == last_valid_cmd) {
    time_last_valid_ms = now;
    flag_previous_key_up = key_up;
  } else {
    // The absolute difference, so a clock that steps back still gives a positive time.
    long elapsed = std::labs(now - time_last_valid_ms);
    IRDEC_TRACE(5, "   elapsedMS: %ld   ", elapsed);
    // A different key is dropped within 120 ms of a released key or 210 ms of a held one; a
    // dropped key does not replace the remembered one. Example: key 0x11 held at t, key 0x22 at
    // t+210 is dropped, at t+211 it is accepted.
    if (elapsed <= (flag_previous_key_up ? 120 : 210)) {
      IRDEC_TRACE(5, "   THROW: 0x%04x", ir_cmd_code);
      return 1;
    }
    last_valid_cmd = ir_cmd_code;
    time_last_valid_ms = now;
    flag_previous_key_up = key_up;
  }
  IRDEC_TRACE(5, "[[  0x%04x  %c  ]]", ir_cmd_code, key_up ? 'U' : ' ');
  return 0;
}

// Walks the samples; the index of the sample that completed a frame, or -1.
int find_frame(const ir_buffer *buf) {
  static const char *const kPairText[4] = {"00", "01", "10", "11"};
  for (int i = 0; i < buf->count; ++i) {
    unsigned char s = buf->samples[i];
    unsigned char p = last_data;
    // A sample at the same level as the remembered one is skipped, not added to its length.
    if (IR_IS_SPACE(s) == IR_IS_SPACE(p)) continue;
    if (IR_IS_SPACE(p)) {  // a pulse begins
      last_data = s;
      continue;
    }
    int on = IR_SAMPLE_LENGTH(p), off = IR_SAMPLE_LENGTH(s);
    last_data = s;
    // A header pulse restarts the frame even in the middle of one; count 1 stands for the header.
    if (lim.hdr_on.holds(on) && lim.hdr_onoff.holds(on + off)) {
      reset_parse();
      parse.in_frame = true;
      parse.count = 1;
      continue;
    }
    if (!parse.in_frame) continue;
    bool complete = false;
    if (!lim.data_on.holds(on)) {
      IRDEC_TRACE(10, "rcmm: data pulse %d out of window", on);
      parse.in_frame = false;
    } else {
      int pair = -1;
      // Should windows overlap, the lowest pair wins.
      for (int k = 0; k < 4 && pair < 0; ++k)
        if (lim.pair[k].holds(off)) pair = k;
      if (pair >= 0) {
        parse.word = (parse.word << 2) | static_cast<uint32_t>(pair);
        size_t len = std::strlen(parse.text);
        // The text is only for the trace; the memcpy also copies the terminator, and the text
        // stops growing before the 64 bytes are full.
        if (len + 2 < sizeof parse.text) std::memcpy(parse.text + len, kPairText[pair], 3);
      } else if (off < lim.freetime) {
        IRDEC_TRACE(10, "rcmm: space %d out of window", off);
        parse.in_frame = false;
      } else {
        // A long space closes the frame, whatever its length; lengths are checked by the caller.
        complete = true;
      }
    }
    // Counts the header, each pair and the closing space, so 6 pairs give count 8.
    parse.count += 1;
    if (complete) return i;
  }
  return -1;
}

}  // namespace

extern "C" {

int init(protocol *p) {
  tr_master = trace_install_master_module("rcmm", 2, nullptr);
  tr_debug = trace_install_slave_module("debug", 2, tr_master);
  conflist *sec = findconfsection("rcmm");
  limits l;
  if (!p || !sec || !read_window(sec, "min_hdr_on_samples", "max_hdr_on_samples", l.hdr_on) ||
      !read_window(sec, "min_hdr_onoff_samples", "max_hdr_onoff_samples", l.hdr_onoff) ||
      !read_window(sec, "min_data_on_samples", "max_data_on_samples", l.data_on) ||
      !read_window(sec, "min00samples", "max00samples", l.pair[0]) ||
      !read_window(sec, "min01samples", "max01samples", l.pair[1]) ||
      !read_window(sec, "min10samples", "max10samples", l.pair[2]) ||
      !read_window(sec, "min11samples", "max11samples", l.pair[3]) ||
      ir_conf_number(sec, "freetime_samples", &l.freetime) != 0) {
    IRDEC_INFO("rcmm: section \"rcmm\" lacks a sample limit");
    return -1;
  }
  lim = l;
  p->timeout = 350;
  int t;
  if (ir_conf_number(sec, "timeout", &t) == 0) p->timeout = t;
  IRDEC_INFO("rcmm_init: rmt: %d, timeout: %d", p->nremote, p->timeout);
  proto = p;
  return 0;
}

int decode(ir_buffer *buf, ir_cmd *out) {
  if (!proto || !buf || !out) return IRCMD_NONE;
  int end = find_frame(buf);
  // The buffer is left as it is; what was walked lives on in `parse` and `last_data`.
  if (end < 0) return buf->count > 0 ? IRCMD_NONE | IRCMD_MORE : IRCMD_NONE;
  // Drops the frame up to its closing space; the samples of a next frame stay for the next call.
  ir_buffer_consume(buf, end + 1);
  int more = buf->count > 0 ? IRCMD_MORE : IRCMD_NONE;
  uint32_t w = parse.word;
  IRDEC_TRACE(5, "rcmm: %s (0x%x)", parse.text, w);
  // Header and closing space count 2 against the pairs' 2 bits each: count 8 gives 16 - 4 = 12
  // bits.
  int nbits = parse.count * 2 - 4;
  ir_cmd rec{};
  if (nbits == 12 || nbits == 24) {
    // Puts 12- and 24-bit words where 32-bit ones have their address nibble and data byte.
    // Example: a 12-bit word's top nibble lands in bits 16-19 and its low byte in bits 8-15, so
    // data[1] is 0.
    w <<= 8;
    rec.length = 1;
  } else if (nbits == 32) {
    rec.length = 2;
  } else {
    IRDEC_TRACE(5, "Length %d bits", nbits);
    reset_parse();
    return IRCMD_NONE | more;
  }
  IRDEC_TRACE(5, "rcmm: [%04x %04x]", w >> 16, w & 0xffff);
  bool release = false;
  // G-mode: the top seven bits are 0000001, bit 24 is the release flag, bits 8-23 the address and
  // bits 0-7 the data.
  if ((w >> 25) == 1) {
    int address = static_cast<int>((w >> 8) & 0xffff);
    unsigned char data = static_cast<unsigned char>(w & 0xff);
    IRDEC_TRACE(5, "rcmm: G-mode addr 0x%04x, data 0x%02x", address, data);
    rec.data[0] = data;
    rec.data[1] = 0;
    if (is_address(proto->remote, proto->nremote, address)) {
      rec.device = DEVID_REMOTE;
      rec.length = 1;
    } else if (is_address(proto->keyboard, proto->nkeyboard, address)) {
      rec.device = DEVID_KEYBOARD;
      rec.length = 1;
      // Only keyboard G-mode frames carry a release; remote and pointer ones are always makes.
      release = (w >> 24) & 1;
    } else if (is_address(proto->mouse, proto->nmouse, address)) {
      int speed = data >> 4, direction = data & 0x0f;
      int max = kMouseSpeed[speed];
      float x = static_cast<float>(max) * kMouseDirection[direction][0];
      float y = static_cast<float>(max) * kMouseDirection[direction][1];
      IRDEC_TRACE(5, "rcmm: speed=%d, direction=%d, max=%d, x=%f, y=%f", speed, direction, max, static_cast<double>(x),
                 static_cast<double>(y));
      rec.device = DEVID_MOUSE;
      rec.data[0] = 0;
      // Truncated toward zero, then stored as a signed byte. Example: speed 15 to the left gives
      // -127, 0x81.
      rec.data[1] = static_cast<unsigned char>(static_cast<signed char>(static_cast<int>(x)));
      rec.data[2] = static_cast<unsigned char>(static_cast<signed char>(static_cast<int>(y)));
      rec.data[3] = 0;
      rec.length = 4;
      IRDEC_TRACE(5, "rcmm: G-mode mouse %x, x=%d, y=%d", address, static_cast<int>(x), static_cast<int>(y));
    } else {
      reset_parse();
      return IRCMD_NONE | more;
    }
  } else {
    int address = static_cast<int>((w >> 16) & 0x0f);
    rec.data[0] = static_cast<unsigned char>((w >> 8) & 0xff);
    rec.data[1] = static_cast<unsigned char>(w & 0xff);
    // Modes 0 and 2 (address nibble 0-3 or 8-11) keep a release flag in bit 7 of the first data
    // byte.
    int mode = (address >> 2) & 3;
    if (mode == 0 || mode == 2) {
      release = (rec.data[0] & 0x80) != 0;
      rec.data[0] &= 0x7f;
    }
    IRDEC_TRACE(5, "rcmm: addr 0x%x, data 0x%04x%s", address, rec.data[0] << 8 | rec.data[1], release ? " B" : "");
    if (is_address(proto->keyboard, proto->nkeyboard, address)) {
      rec.device = DEVID_KEYBOARD;
    } else if (is_address(proto->remote, proto->nremote, address)) {
      // The filter sees both data bytes as one code; a release of the same key has the same code.
      if (RCMM_IrFilter(rec.data[0] * 256 + rec.data[1], release)) {
        reset_parse();
        return IRCMD_NONE | more;
      }
      rec.device = DEVID_REMOTE;
    } else if (is_address(proto->mouse, proto->nmouse, address)) {
      rec.device = DEVID_MOUSE;
    } else {
      reset_parse();
      return IRCMD_NONE | more;
    }
  }
  *out = rec;
  // A decoded frame clears word, count and text, so the next one needs its own header.
  reset_parse();
  return (release ? IRCMD_BREAK : IRCMD_MAKE) | more;
}

int scan_decode(ir_cmd *cmd, int brk) {
  if (!cmd) return -1;
  if (cmd->device == DEVID_REMOTE) {
    IRDEC_TRACE(5, "rcmm: scan_decode() - DEVID_REMOTE");
    // data[0] and data[1] are kept, as 32-bit frames fill both. A `brk` other than 0 or 1 only
    // sets the length.
    if (brk == 1) {
      cmd->data[2] = 0;
      cmd->data[3] = 0x80;
    } else if (brk == 0) {
      cmd->data[2] = cmd->data[3] = 0;
    }
    cmd->length = 4;
    return 0;
  }
  if (cmd->device == DEVID_KEYBOARD) {
    IRDEC_TRACE(5, "rcmm: scan_decode() - DEVID_KEYBOARD");
    unsigned char code = cmd->data[0];
    // These two keys become mouse button packets: button 1 or 2 on the make, no button on the
    // break.
    if (code == 0x57 || code == 0x58) {
      IRDEC_TRACE(5, "rcmm - *** kbd -> mouse ***");
      cmd->device = DEVID_MOUSE;
      cmd->data[0] = brk ? 0 : (code == 0x57 ? 1 : 2);
      cmd->data[1] = cmd->data[2] = cmd->data[3] = 0;
      cmd->length = 4;
      return 0;
    }
    cmd->data[1] = cmd->data[2] = 0;
    cmd->data[3] = brk == 1 ? 0x80 : 0;
    cmd->length = 4;
    return 0;
  }
  IRDEC_TRACE(5, "rcmm: invalid device for this operation");
  return -1;
}

int reset(void) {
  IRDEC_INFO("rcmm_reset");
  return 0;
}

int cleanup(void) {
  IRDEC_INFO("rcmm_cleanup");
  // With `proto` null, decode returns IRCMD_NONE until init runs again.
  proto = nullptr;
  return 0;
}

}  // extern "C"
