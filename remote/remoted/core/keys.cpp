/*
 * Runs each assembled frame through the protocols' decoders and turns their results into records
 * on the outputs. Each protocol keeps a list of held keys: a make adds the raw result once, a
 * break removes it, and the time-out or an unload releases what remains. Five modifier keys are
 * tracked per output device in d.modifier_device and are broken again on the next make or at the
 * time-out.
 */
#include "keys.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "exports.hpp"
#include "outputs.hpp"
#include "vela/clock.hpp"

namespace remoted {

namespace {

// Keeps a decoder that always reports more results from looping forever on one frame.
constexpr int kDecodeCallsMax = 4096;  // bound on decode calls for one frame

struct modifier {
  int result;
  const char *word;
  unsigned char code;
};
constexpr modifier kModifiers[5] = {{IRCMD_SHIFT_LEFT, "SHIFT LEFT", 0x07},
                                    {IRCMD_SHIFT_RIGHT, "SHIFT RIGHT", 0x37},
                                    {IRCMD_CTRL, "CTRL", 0x5f},
                                    {IRCMD_ALT, "ALT", 0x71},
                                    {IRCMD_ALTGR, "ALTGR", 0x21}};

// A negative length compares no bytes; a longer one stops at the data array's size.
int clamp_length(int length) { return std::clamp(length, 0, IR_CMD_DATA); }

bool same_key(const ir_cmd &a, const ir_cmd &b) {
  if (a.device != b.device || a.length != b.length) return false;
  return std::memcmp(a.data, b.data, static_cast<size_t>(clamp_length(a.length))) == 0;
}

bool key_is_down(const protocol *p, const ir_cmd &rec) {
  for (const ir_cmd *n = p->keys_down; n; n = n->next)
    if (same_key(*n, rec)) return true;
  return false;
}

void set_key_down(protocol *p, const ir_cmd &rec) {
  auto *node = static_cast<ir_cmd *>(std::calloc(1, sizeof(ir_cmd)));
  if (!node) {
    RD_ERROR("WARNING! calloc() failed!");
    return;
  }
  *node = rec;
  node->next = p->keys_down;
  p->keys_down = node;
  RD_DEBUG(3, "0x%02x:0x%02x down", rec.device, rec.data[0]);
}

// Removes the first node equal to `rec`; true when there was one.
bool set_key_up(protocol *p, const ir_cmd &rec) {
  for (ir_cmd **link = &p->keys_down; *link; link = &(*link)->next) {
    if (same_key(**link, rec)) {
      ir_cmd *n = *link;
      *link = n->next;
      std::free(n);
      return true;
    }
  }
  return false;
}

void write_modifier(daemon &d, int device, unsigned char code, bool brk) {
  // A modifier record is its code, two zero bytes, and 0x80 in the last byte for a break.
  const unsigned char ev[4] = {code, 0, 0, static_cast<unsigned char>(brk ? 0x80 : 0)};
  write_record(d, device, ev, 4);
}

// Breaks every key `p` holds (`traced`: one debug line per key, as the time-out writes).
void release_keys(daemon &d, protocol *p, bool traced) {
  while (p->keys_down) {
    ir_cmd node = *p->keys_down;
    node.next = nullptr;
    if (traced) RD_DEBUG(3, "flushing key up  (0x%04x:0x%02x)", node.device, node.data[0]);
    // If scan_decode fails the head is still removed, so the loop always ends.
    kbd_rmt_break(d, p, node);  // removes the head: it is the first node equal to itself
  }
}

}  // namespace

void kbd_rmt_make(daemon &d, protocol *p, const ir_cmd &rec) {
  ir_cmd copy = rec;
  copy.next = nullptr;
  if (p->scan_decode(&copy, 0) != 0) {
    RD_DEBUG(2, "kbd_rmt_make - scan_decode failed!");
    return;
  }
  // A repeated make of a held key writes its record again but adds no second node, so one break
  // releases it.
  if (!key_is_down(p, rec)) {
    RD_DEBUG(3, "kbd_rmt_make() - key wasn't down!");
    ir_cmd as_decoded = rec;
    as_decoded.next = nullptr;
    set_key_down(p, as_decoded);
  }
  write_record(d, copy.device, copy.data, copy.length);
}

void kbd_rmt_break(daemon &d, protocol *p, const ir_cmd &rec) {
  ir_cmd copy = rec;
  copy.next = nullptr;
  int r = p->scan_decode(&copy, 1);
  // The key is taken off the list even when scan_decode failed; only a break that both decoded and
  // found the key held is written.
  bool was_down = set_key_up(p, rec);
  if (r != 0 || !was_down) {
    RD_DEBUG(2, "kbd_rmt_break - break failed!");
    return;
  }
  write_record(d, copy.device, copy.data, copy.length);
}

void decode_irdata(daemon &d) {
  bool decoded = false;
  for (protocol *p = d.list; p; p = p->next) {
    RD_DEBUG(5, "trying %s", p->name);
    int events = 0;
    for (int calls = 0; calls < kDecodeCallsMax; ++calls) {
      ir_cmd rec{};
      int r = p->decode(&d.buf, &rec);
      RD_DEBUG(5, "try %d - retval: %d", calls, r);
      int kind = IRCMD_KIND(r);
      if (kind == IRCMD_NONE) {
        RD_DEBUG(5, "no data decoded");
        break;
      }
      decoded = true;
      d.last_event_ms = vela::clock().monotonic_ms();
      d.have_event = true;
      rec.next = nullptr;
      // A result whose kind is a modifier also carries a key: its modifier is made on this device
      // (after being broken on another device that held it), then the key follows. Any other make
      // breaks every modifier still held.
      if (kind == IRCMD_MAKE || (kind >= IRCMD_SHIFT_LEFT && kind <= IRCMD_ALTGR)) {
        for (size_t m = 0; m < 5; ++m) {
          int &held_on = d.modifier_device[m];
          if (kind == kModifiers[m].result) {
            RD_DEBUG(3, "@@@@@@@@@@@@%s", kModifiers[m].word);
            if (held_on && held_on != rec.device) write_modifier(d, held_on, kModifiers[m].code, true);
            write_modifier(d, rec.device, kModifiers[m].code, false);
            held_on = rec.device;
          } else if (held_on) {
            // Released where it was pressed: a mouse packet that follows a shifted key must not
            // carry the shift's break into "/dev/gpmdata".
            write_modifier(d, held_on, kModifiers[m].code, true);
            held_on = 0;
          }
        }
        ++events;
        if (rec.device == DEVID_KEYBOARD || rec.device == DEVID_REMOTE) kbd_rmt_make(d, p, rec);
        else if (rec.device == DEVID_MOUSE) write_record(d, DEVID_MOUSE, rec.data, rec.length);
        else RD_DEBUG(2, "unknown device (%d)", rec.device);
      } else if (kind == IRCMD_BREAK) {
        ++events;
        if (rec.device == DEVID_KEYBOARD || rec.device == DEVID_REMOTE) kbd_rmt_break(d, p, rec);
        else RD_DEBUG(2, "invalid device (%d) for operation", rec.device);
      } else {
        RD_DEBUG(2, "unknown result %d", r);
      }
      if (!(r & IRCMD_MORE)) {
        RD_DEBUG(5, "end of decode");
        break;
      }
    }
    // The first protocol that produced a make or break ends the pass. One that gave only unknown
    // results lets the next protocol try, though it still counts as decoded for the flash.
    if (events > 0) break;
  }
  // The flash sleeps 25 ms: it comes after the records are written, so it never delays them.
  if (decoded && d.led_flash && d.rx.leds_flash) d.rx.leds_flash();
}

long long timeout_left_us(const daemon &d, int64_t now_ms) {
  // Example with timeout_us 200000: a last event at 1000 ms with now at 1150 ms leaves 50000 µs.
  // With no event and first samples at 1000 ms, the deadline is 1400 ms.
  long long deadline_us = d.have_event ? d.last_event_ms * 1000LL + d.timeout_us : d.first_data_ms * 1000LL + 2LL * d.timeout_us;
  long long left = deadline_us - now_ms * 1000LL;
  return left > 0 ? std::min(left, 2LL * kTimeoutMaxMs * 1000) : 0;
}

void handle_timeout(daemon &d) {
  RD_DEBUG(3, "flushing pressed");
  for (protocol *p = d.list; p; p = p->next) {
    release_keys(d, p, true);
    if (p->reset) p->reset();
  }
  // Modifiers held with the last keys go up with them.
  for (size_t m = 0; m < d.modifier_device.size(); ++m) {
    if (!d.modifier_device[m]) continue;
    write_modifier(d, d.modifier_device[m], kModifiers[m].code, true);
    d.modifier_device[m] = 0;
  }
  // Makes get_irdata drop the carry-over, so samples from before the time-out never start a frame.
  d.ext_reset = true;
  d.frame_pending = false;
  d.have_event = false;
  d.last_event_ms = 0;
  d.first_data_ms = 0;
}

void release_protocol_keys(daemon &d, const char *name) {
  for (protocol *p = d.list; p; p = p->next) {
    if (std::strcmp(p->name, name) != 0) continue;
    // Untraced, and only for the first record of that name.
    release_keys(d, p, false);
    return;
  }
}

}  // namespace remoted
