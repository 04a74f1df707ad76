// 4PPM decoder plug-in: a header pulse and 17 two-bit symbols, each the position of a pulse in
// four time slots, from an IR keyboard, remote control and pointer. A nibble checksum guards the
// 32-bit word, which carries a 9-bit address, a key code or pointer step and the keyboard's
// modifier state; changed modifiers become key events of their own, handed out by further calls.
#define IRDECODER_PLUGIN
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#define IRDEC_NAME "4ppm"
#include "decoder_common.hpp"

namespace {

using vela::irdec::window;

trace_handle tr_master = nullptr;
trace_handle tr_debug = nullptr;

struct limits {
  window head, pulse[2], space[6];
} decoder;

struct modifier_key {
  int mask;
  unsigned char code;
  const char *name;
};
constexpr modifier_key _4ppm_mod[] = {
    {0x002, 0x5f, "[Left ctrl]"},  {0x004, 0x21, "[Right alt]"},    {0x008, 0x71, "[Left alt]"},
    {0x010, 0x37, "[Right shift]"}, {0x020, 0x07, "[Left shift]"},  {0x200, 0x1e, "[Left windows]"},
    {0x400, 0x6d, "[Application]"},
};

int modifier = 0;
ir_cmd *queue = nullptr;   // last added first
ir_cmd *free_q = nullptr;  // spare records, reused; never freed while loaded
protocol *proto = nullptr;

ir_cmd *addircmd(unsigned char code, const char *name, int pressed) {
  ir_cmd *c = free_q;
  if (c) free_q = c->next;
  else c = static_cast<ir_cmd *>(std::calloc(1, sizeof(ir_cmd)));
  if (!c) return nullptr;
  IRDEC_TRACE(5, "4ppm: enqueue %s", name);
  std::memset(c, 0, sizeof *c);
  c->device = DEVID_KEYBOARD;
  c->data[0] = code;
  c->data[1] = pressed ? 1 : 0;
  c->length = 2;
  c->next = queue;
  queue = c;
  return c;
}

void to_free_q(ir_cmd *c) {
  c->next = free_q;
  free_q = c;
}

// Moves the head of the queue into `out`: a plain one-byte key record whose press flag becomes
// the result (make or break), so that its break later matches its make in the key-down list.
int take_queued(ir_cmd *out) {
  ir_cmd *c = queue;
  queue = c->next;
  *out = *c;
  out->next = nullptr;
  to_free_q(c);
  if (out->device != DEVID_KEYBOARD) return IRCMD_MAKE;
  int r = out->data[1] ? IRCMD_MAKE : IRCMD_BREAK;
  out->data[1] = 0;
  out->length = 1;
  return r;
}

// The records go with the library: an unload (or a reload) leaks none of them.
__attribute__((destructor)) void free_records() {
  for (ir_cmd **list : {&queue, &free_q})
    while (*list) {
      ir_cmd *c = *list;
      *list = c->next;
      std::free(c);
    }
}

int space_width(int len) {
  for (int k = 0; k < 6; ++k)
    if (decoder.space[k].holds(len)) return k + 1;
  return 0;
}

}  // namespace

extern "C" {

int init(protocol *p) {
  tr_master = trace_install_master_module("4ppm", 2, nullptr);
  tr_debug = trace_install_slave_module("debug", 2, tr_master);
  if (!p) return -1;
  if (p->timeout == 0) p->timeout = 220;
  conflist *sec = findconfsection("4ppm");
  if (!sec) return -1;
  limits l;
  auto win = [sec](const char *a, const char *b, window &w) { return vela::irdec::read_window(sec, a, b, w); };
  if (!win("headpulse_min", "headpulse_max", l.head)) return -1;
  if (!win("datapulse_1min", "datapulse_1max", l.pulse[0])) return -1;
  if (!win("datapulse_2min", "datapulse_2max", l.pulse[1])) return -2;
  static const char *const kSpace[6][2] = {{"dataspace_1min", "dataspace_1max"}, {"dataspace_2min", "dataspace_2max"},
                                           {"dataspace_3min", "dataspace_3max"}, {"dataspace_4min", "dataspace_4max"},
                                           {"dataspace_5min", "dataspace_5max"}, {"dataspace_6min", "dataspace_6max"}};
  for (int k = 0; k < 6; ++k)
    if (!win(kSpace[k][0], kSpace[k][1], l.space[k])) return -(k + 1);
  decoder = l;
  IRDEC_INFO("4ppm_init: kbd %d, rmt %d, ms %d, timeout %d", p->nkeyboard, p->nremote, p->nmouse, p->timeout);
  proto = p;
  modifier = 0;
  return 0;
}

int decode(ir_buffer *buf, ir_cmd *out) {
  if (!proto || !buf || !out) return IRCMD_NONE;
  if (queue) {
    int r = take_queued(out);
    return (queue || buf->count > 0) ? r | IRCMD_MORE : r;
  }
  if (buf->count < 1 || IR_IS_SPACE(buf->samples[0]) || !decoder.head.holds(IR_SAMPLE_LENGTH(buf->samples[0]))) {
    if (buf->count > 0)
      IRDEC_TRACE(10, "4ppm: Invalid header! [0x%02x, min 0x%02x, max 0x%02x]", buf->samples[0], decoder.head.min,
                decoder.head.max);
    return IRCMD_NONE;
  }
  IRDEC_TRACE(10, "4ppm: header found!");
  int slots = 0, bits = 0;
  uint32_t w = 0;
  int i = 1;
  for (; i < buf->count && bits < 34; ++i) {
    unsigned char s = buf->samples[i];
    bool want_space = (i % 2) == 1;
    if (IR_IS_SPACE(s) != want_space) {
      IRDEC_TRACE(10, "4ppm: expected %s, got %s (%d)", want_space ? "space" : "pulse", want_space ? "pulse" : "space", i);
      return IRCMD_NONE;
    }
    int len = IR_SAMPLE_LENGTH(s);
    if (want_space) {
      int v = space_width(len);
      if (v == 0) {
        if (bits != 32) {
          IRDEC_TRACE(10, "4ppm: bad space length (%d:%d)", i, len);
          return IRCMD_NONE;
        }
        v = 4 - slots;  // the trailing space closes the last symbol
      }
      if (slots + v < 4) {
        slots += v;
      } else {
        if (slots >= 1 && slots <= 3) {
          w = w * 4 + static_cast<uint32_t>(slots - 1);
          bits += 2;
        }
        slots = slots + v - 4;
      }
    } else {
      int v = decoder.pulse[0].holds(len) ? 1 : decoder.pulse[1].holds(len) ? 2 : 0;
      if (v == 0) {
        IRDEC_TRACE(10, "4ppm: bad pulse length (%d:%d)", i, len);
        return IRCMD_NONE;
      }
      if (slots + v < 4) {
        if (v == 2) {
          IRDEC_TRACE(10, "4ppm: bad pulse in midle of sequence (%d:%d/%d)", i, len, slots);
          return IRCMD_NONE;
        }
        slots += 1;
      } else {
        if (slots == 3) {
          w = w * 4 + 3;
          bits += 2;
        }
        slots = slots + v - 4;
        if (bits == 2 && w != 3) IRDEC_TRACE(10, "4ppm: start bits not 3? (%d)", static_cast<int>(w));
      }
    }
  }
  if (bits < 34) return IRCMD_NONE;
  IRDEC_TRACE(5, "4ppm: received 0x%08x", w);
  unsigned sum = 0;
  for (int k = 1; k < 8; ++k) sum += (w >> (4 * k)) & 0xf;
  if ((sum & 0xf) != (w & 0xf)) {
    IRDEC_TRACE(10, "4ppm: checksum error (0x%x != 0x%x)", sum & 0xf, w & 0xf);
    return IRCMD_NONE;
  }
  int address = static_cast<int>(((w >> 4) & 0xf) | (((w >> 27) & 0x1f) << 4));
  IRDEC_TRACE(5, "4ppm: address 0x%x", address);
  ir_cmd rec{};
  if (is_address(proto->keyboard, proto->nkeyboard, address)) rec.device = DEVID_KEYBOARD;
  else if (is_address(proto->remote, proto->nremote, address)) rec.device = DEVID_REMOTE;
  else if (is_address(proto->mouse, proto->nmouse, address)) rec.device = DEVID_MOUSE;
  else return IRCMD_NONE;
  int group = address & 0x1f0;
  int result;
  if (group == 0x000 || group == 0x020) {
    unsigned char code = static_cast<unsigned char>((w >> 8) & 0xff);
    rec.length = 1;
    rec.data[0] = code;
    IRDEC_TRACE(5, "4ppm: keyboard/remote %02x", code);
    // Bit 23 is set while the key is down.
    bool pressed = (w >> 23) & 1;
    result = !pressed            ? IRCMD_BREAK
             : (w & (1u << 21)) ? IRCMD_SHIFT_LEFT
             : (w & (1u << 20)) ? IRCMD_SHIFT_RIGHT
             : (w & (1u << 19)) ? IRCMD_ALT
             : (w & (1u << 18)) ? IRCMD_ALTGR
             : (w & (1u << 17)) ? IRCMD_CTRL
                                : IRCMD_MAKE;
    if (group == 0x000) {
      // The keyboard group keeps its modifier state here and sends modifiers as keys of their
      // own; the modifier results would make the daemon send them a second time.
      result = pressed ? IRCMD_MAKE : IRCMD_BREAK;
      int f = static_cast<int>((w >> 16) & 0xf7f);
      const modifier_key *own = nullptr;
      for (const auto &m : _4ppm_mod)
        if (m.code == code) own = &m;
      if (own) {
        if (pressed) modifier |= own->mask;
        else modifier &= ~own->mask;
      } else if (f != modifier) {
        addircmd(code, "the key", pressed);
        for (const auto &m : _4ppm_mod)
          if ((m.mask & modifier) != (m.mask & f)) addircmd(m.code, m.name, m.mask & f);
        modifier = f;
        if (queue) result = take_queued(&rec) | IRCMD_MORE;
      }
    }
  } else if (group == 0x1f0) {
    result = IRCMD_MAKE;
    rec.length = 4;
    rec.data[0] = static_cast<unsigned char>((w >> 24) & 0x7);
    rec.data[1] = static_cast<unsigned char>((w >> 16) & 0xff);
    rec.data[2] = static_cast<unsigned char>((w >> 8) & 0xff);
    rec.data[3] = 0;
    IRDEC_TRACE(5, "4ppm: mouse %02x%02x%02x%02x", rec.data[0], rec.data[1], rec.data[2], rec.data[3]);
  } else {
    IRDEC_TRACE(5, "4ppm: what device %x?", group);
    return IRCMD_NONE;
  }
  *out = rec;
  int next = ir_next_pulse(buf, i);
  if (next >= 0) {
    IRDEC_TRACE(5, "4ppm: used %d, length %d", next, buf->count);
    ir_buffer_consume(buf, next);
    result |= IRCMD_MORE;
  } else if (queue) {
    // The queued events finish this frame; decoding it again would repeat its key.
    buf->count = 0;
  }
  return result;
}

int scan_decode(ir_cmd *cmd, int brk) {
  if (!cmd) return -1;
  if (cmd->device == DEVID_REMOTE) {
    if (brk == 1) {
      cmd->data[1] = cmd->data[2] = 0;
      cmd->data[3] = 0x80;
    } else if (brk == 0) {
      cmd->data[1] = cmd->data[2] = cmd->data[3] = 0;
    }
    cmd->length = 4;
    return 0;
  }
  if (cmd->device == DEVID_KEYBOARD) {
    cmd->data[1] = cmd->data[2] = 0;
    cmd->data[3] = brk == 1 ? 0x80 : 0;
    cmd->length = 4;
    return 0;
  }
  IRDEC_TRACE(5, "4ppm: invalid device for this operation");
  return -1;
}

// After a time-out the daemon has sent the break of every key it held, the modifier keys among
// them: the keyboard's modifiers count as released here too, so that a modifier still held on
// the next key is sent again before it.
int reset(void) {
  modifier = 0;
  return 0;
}

int cleanup(void) {
  proto = nullptr;
  modifier = 0;
  while (queue) {
    ir_cmd *c = queue;
    queue = c->next;
    c->next = nullptr;
    ir_cmd **tail = &free_q;
    while (*tail) tail = &(*tail)->next;
    *tail = c;
  }
  return 0;
}

}  // extern "C"
