// RC5 decoder plug-in: 14-bit Manchester frames (two start bits, toggle, 5 address bits, 6
// command bits, the second start bit doubling as the seventh command bit of RC5X). Keys of
// addresses on the remote or the keyboard list become remote-control events. A changed toggle
// while the previous key counts as held gives that key's break first, then the new make.
#define IRDECODER_PLUGIN
#include <algorithm>
#include <cstring>

#define IRDEC_NAME "rc5"
#include "decoder_common.hpp"

namespace {

using vela::irdec::window;

trace_handle tr_master = nullptr;
trace_handle tr_debug = nullptr;

constexpr int kSecondHalf = 0x200;  // the next sample starts in the middle of a bit
constexpr int kLastLevel = 0x100;   // level of the last half-bit (pulse)
constexpr int kToggle = 0x800;

window half, full;  // a run of half a bit, a run of a whole bit
// The lengths a frame's first pulse may have below those two windows. A receiver's automatic
// gain control settles on the first burst after the idle line and starts that pulse late, so it
// can be shorter than any other run of the frame. Only that one run is let through: every other
// run still has to fit the windows, which is what keeps the Manchester codes of other remotes
// with shorter units (500 to 600 µs where RC5 has 889) from passing for RC5.
window first_half, first_full;
int last_toggle = 0;
int state = kSecondHalf;  // last key code (low byte), last level, second-half flag
protocol *proto = nullptr;
ir_cmd enqueued{};

void reset_halfbit() { state = (state & 0xff) | kSecondHalf; }

constexpr int kBadLength = -2;

// True while nothing of a frame has been read: the next sample is its first.
bool at_frame_start() { return (state & (kSecondHalf | kLastLevel)) == kSecondHalf; }

// One sample of the Manchester stream: 0 or 1 (a bit), 2 (first half seen), -1 (no bit), or
// kBadLength for a run that fits neither window (it cannot belong to an RC5 frame). `first` says
// that the sample is the first of a frame.
int manchester_decode(unsigned char sample, bool first) {
  int level = IR_IS_SPACE(sample) ? 0 : 1;
  int len = IR_SAMPLE_LENGTH(sample);
  bool first_pulse = first && level == 1;
  int weight;
  if (sample == 0xff || half.holds(len) || (first_pulse && first_half.holds(len))) weight = 1;
  else if (full.holds(len) || (first_pulse && first_full.holds(len))) weight = 2;
  else {
    IRDEC_TRACE(10, "rc5: Bad sample length (%d)! Limits: %d-%d/%d-%d", len, half.min, half.max, full.min, full.max);
    return kBadLength;
  }
  int last = (state & kLastLevel) ? 1 : 0;
  if (!(state & kSecondHalf)) {
    state = (state & ~kLastLevel) | (level ? kLastLevel : 0) | kSecondHalf;
    return 2;
  }
  if (last == level) {
    state &= ~kSecondHalf;
    return -1;
  }
  state = (state & ~kLastLevel) | (level ? kLastLevel : 0);
  if (weight == 1) state &= ~kSecondHalf;
  return level;
}

}  // namespace

extern "C" {

int init(protocol *p) {
  tr_master = trace_install_master_module("rc5", 2, nullptr);
  tr_debug = trace_install_slave_module("debug", 2, tr_master);
  conflist *sec = findconfsection("rc5");
  window h;
  if (!p || !sec || !vela::irdec::read_window(sec, "minsamples", "maxsamples", h)) {
    IRDEC_INFO("rc5: section \"rc5\" needs \"minsamples\" and \"maxsamples\"");
    return -1;
  }
  // A whole bit: twice a half, with half the half-bit window's spread and a sample more on
  // each side.
  int f = (h.max - h.min) / 2;
  half = h;
  full = {h.max + h.min - f - 1, h.max + h.min + f + 1};
  // The first pulse may fall short of either window by up to a quarter of a nominal half bit
  // (the window's middle); a whole bit cut short is never looked for where a half bit fits.
  int cut = (h.min + h.max) / 8;
  first_half = {h.min - cut, h.min - 1};
  first_full = {std::max(full.min - cut, h.max + 1), full.min - 1};
  state = kSecondHalf;
  last_toggle = 0;
  if (p->timeout == 0) p->timeout = 300;
  IRDEC_INFO("rc5_init: rmt: %d, timeout: %d", p->nremote, p->timeout);
  proto = p;
  p->pending = nullptr;
  return 0;
}

int decode(ir_buffer *buf, ir_cmd *out) {
  if (!proto || !buf || !out) return IRCMD_NONE;
  if (proto->pending) {
    *out = *proto->pending;
    out->next = nullptr;
    proto->pending = nullptr;
    return buf->count < 1 ? IRCMD_MAKE : IRCMD_MAKE | IRCMD_MORE;
  }
  int word = 0, bits = 0, i = 0;
  bool ended_on_idle = false;
  for (; i < buf->count && bits < 14; ++i) {
    unsigned char s = buf->samples[i];
    int b = manchester_decode(s, i == 0 && at_frame_start());
    if (b == kBadLength) {
      // A run of another protocol (NEC's 560 µs marks, an air conditioner's pulse distances):
      // skipping it would pair the runs around it into RC5 bits, so the attempt ends here and
      // no half-bit carries over into the next one.
      reset_halfbit();
      return IRCMD_NONE;
    }
    if (b == 0 || b == 1) {
      word |= b << (13 - bits);
      ++bits;
    }
    if (s == 0xff) {
      ended_on_idle = true;
      ++i;
      break;
    }
  }
  int address = (word >> 6) & 0x1f;
  int command = (word & 0x3f) | ((word & 0x1000) ? 0 : 0x40);
  int toggle = word & kToggle;
  if (bits == 14)
    IRDEC_TRACE(5, "rc5: addr 0x%x, data 0x%x%s", address, command, toggle ? " T" : "");
  if (bits < 14 || !(is_address(proto->remote, proto->nremote, address) ||
                     is_address(proto->keyboard, proto->nkeyboard, address))) {
    if (ended_on_idle || bits == 14) reset_halfbit();
    return IRCMD_NONE;
  }
  reset_halfbit();
  std::memset(out, 0, sizeof *out);
  out->device = DEVID_REMOTE;
  out->length = 1;
  int result;
  bool whole_frame = false;
  if (toggle == last_toggle) {
    proto->pending = nullptr;
    out->data[0] = static_cast<unsigned char>(command);
    state = (state & ~0xff) | command;
    result = IRCMD_MAKE;
  } else {
    // A new press while the previous key counts as held: its break now, the make next call.
    last_toggle = toggle;
    std::memset(&enqueued, 0, sizeof enqueued);
    enqueued.device = DEVID_REMOTE;
    enqueued.length = 1;
    enqueued.data[0] = static_cast<unsigned char>(command);
    proto->pending = &enqueued;
    out->data[0] = static_cast<unsigned char>(state & 0xff);
    state = (state & ~0xff) | command;
    result = IRCMD_BREAK | IRCMD_MORE;
    // The frame is used up by the break and the queued make: decoding it again would send a
    // second make for the same frame.
    whole_frame = true;
  }
  int next = ir_next_pulse(buf, i);
  if (next >= 0) {
    IRDEC_TRACE(5, "rc5: used %d, length %d", next, buf->count);
    ir_buffer_consume(buf, next);
    result |= IRCMD_MORE;
  } else if (whole_frame) {
    buf->count = 0;
  }
  return result;
}

int scan_decode(ir_cmd *cmd, int brk) {
  if (!cmd || cmd->length >= 2) return -1;
  if (cmd->device == DEVID_REMOTE) {
    if (brk == 1) {
      cmd->data[1] = cmd->data[2] = 0;
      cmd->data[3] = 0x80;
    } else {
      cmd->data[1] = cmd->data[2] = cmd->data[3] = 0;
    }
    cmd->length = 4;
    return 0;
  }
  if (cmd->device == DEVID_KEYBOARD) IRDEC_TRACE(5, "rc5: the thing that could not be...");
  else IRDEC_TRACE(5, "rc5: invalid device for this operation");
  return -1;
}

int reset(void) {
  IRDEC_INFO("rc5_reset");
  reset_halfbit();
  last_toggle = last_toggle ? 0 : kToggle;
  if (proto) proto->pending = nullptr;
  return 0;
}

int cleanup(void) {
  IRDEC_INFO("rc5_cleanup");
  proto = nullptr;
  return 0;
}

}  // extern "C"
