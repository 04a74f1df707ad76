/* IR decoder plug-ins: the interface between remoted and the shared objects that decode one IR
 * protocol each ("rc5.so", "rcmm.so", "4ppm.so" in /lib/remoted).
 *
 * Samples. The receiver delivers one byte per run: bit 7 set for a space (no carrier), clear for
 * a pulse; bits 0-6 hold the run's length in sample periods minus 1 (1 to 128 periods). 0xff is
 * a space of 128 periods and also marks the idle line. A sample period is 1000000 / rate µs,
 * truncated (52 µs at the default 19230 Hz); every timing limit in a decoder's configuration is
 * counted in sample periods.
 *
 * Calling order: init once after loading; for each frame decode repeatedly while the result has
 * IRCMD_MORE; scan_decode on a copy of each keyboard or remote record, once for its make and once
 * for its break; reset after every key-release time-out; the library is closed on unload.
 *
 * The records keep their field order and widths; the documented sizes hold where pointers are
 * 32 bits wide (the box), and the platform's own pointer size is used elsewhere.
 */
#ifndef VELA_IRDECODER_H
#define VELA_IRDECODER_H

#include <stdint.h>

#include "trace.h"

#ifdef IRDECODER_PLUGIN
#include <stdlib.h>

#include "conf.h"
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define IR_BUFFER_SAMPLES 4072

/* Sample byte helpers. */
#define IR_SAMPLE_SPACE 0x80
#define IR_IS_SPACE(s) (((s) & 0x80) != 0)
#define IR_SAMPLE_LENGTH(s) (((s) & 0x7f) + 1)

/* One frame handed to decode. A decoder consumes samples from the front by moving the rest down
 * and lowering the count. */
typedef struct ir_buffer {
  uint32_t reserved;
  unsigned char samples[IR_BUFFER_SAMPLES];
  int32_t count;
} ir_buffer;

/* Device identifiers: which FIFO a record goes to. */
#define DEVID_KEYBOARD 1 /* "/dev/irkeyb" */
#define DEVID_REMOTE 2   /* "/dev/irremote" */
#define DEVID_MOUSE 3    /* "/dev/gpmdata" */

#define IR_CMD_DATA 32

/* One decoded command. `next` links the daemon's key-down lists and decoders' own queues; a
 * decoder hands a record over with it null. */
typedef struct ir_cmd {
  struct ir_cmd *next;
  int32_t device;
  unsigned char data[IR_CMD_DATA];
  int32_t length;
} ir_cmd;

/* Decode results: the low four bits give the kind; IRCMD_MORE says samples (or queued events)
 * remain and decode is to be called again. Results 3 to 7 are makes with a modifier held. */
enum {
  IRCMD_NONE = 0,
  IRCMD_MAKE = 1,
  IRCMD_BREAK = 2,
  IRCMD_SHIFT_LEFT = 3,
  IRCMD_SHIFT_RIGHT = 4,
  IRCMD_CTRL = 5,
  IRCMD_ALT = 6,
  IRCMD_ALTGR = 7,
  IRCMD_MORE = 0x20
};
#define IRCMD_KIND(r) ((r) & 0x0f)

struct protocol;
typedef int (*ir_init_fn)(struct protocol *p);
typedef int (*ir_decode_fn)(ir_buffer *buf, ir_cmd *out);
typedef int (*ir_scan_decode_fn)(ir_cmd *cmd, int brk);
typedef int (*ir_reset_fn)(void);
typedef int (*ir_cleanup_fn)(void);

/* One loaded decoder, owned by the daemon. Decoders read `timeout` to `pending` through the
 * pointer that init receives; init may set `timeout` (milliseconds, 0 = not configured). */
typedef struct protocol {
  struct protocol *next;
  char *name;
  int32_t timeout;
  int *keyboard;
  int32_t nkeyboard;
  int *remote;
  int32_t nremote;
  int *mouse;
  int32_t nmouse;
  int32_t reserved;
  ir_cmd *pending;
  ir_cmd *keys_down;
  void *handle;
  ir_init_fn init;
  ir_decode_fn decode;
  ir_scan_decode_fn scan_decode;
  ir_reset_fn reset;
  ir_cleanup_fn cleanup;
} protocol;

/* Keymap entry: the key code and its press and release sequences (zero-terminated byte strings of
 * 1 to 9 bytes, or null for none). A keymap is a table of IR_KEYMAP_ENTRIES entries indexed by
 * key code; entries no line filled are all zero. */
#define IR_KEYMAP_ENTRIES 129
#define IR_KEYMAP_SEQ_MAX 9
typedef struct keymap_entry {
  unsigned char code;
  unsigned char *press;
  unsigned char *release;
} keymap_entry;

/* Exported by remoted to its plug-ins. */
/* 1 when `key` equals one of the `count` integers at `values`, else 0. */
int is_address(const int *values, int count, int key);
/* The key-release time-out in microseconds for a protocol list: the global "timeout" of
 * "/etc/ir.conf" when it is > 0, else the largest of the protocols' `timeout`. */
int calculate_timeout(protocol *list);
/* Reads a keymap file ("code, press, release" lines); null on failure. */
keymap_entry *load_keymap(const char *path);
/* Frees a table of load_keymap; null is ignored. */
void free_keymap(keymap_entry *table);
/* The daemon's trace handles: master "remoted", slaves "debug", "ipc", "ir". */
extern trace_handle remoted_trace[4];

#ifdef IRDECODER_PLUGIN
/* The five names a decoder exports (the daemon looks them up in this order). */
int init(protocol *p);
int decode(ir_buffer *buf, ir_cmd *out);
int scan_decode(ir_cmd *cmd, int brk);
int reset(void);
int cleanup(void);

/* Shared helpers of the decoders (header-only). */
/* Drops the first `n` samples of `buf`, moving the rest down. */
static inline void ir_buffer_consume(ir_buffer *buf, int n) {
  if (n <= 0) return;
  if (n >= buf->count) {
    buf->count = 0;
    return;
  }
  for (int i = n; i < buf->count; ++i) buf->samples[i - n] = buf->samples[i];
  buf->count -= n;
}
/* Reads the number (C notation) of `key` in `section` into `out`; 0 when present and valid. */
static inline int ir_conf_number(struct conflist *section, const char *key, int *out) {
  struct conflist *v = findconfvalue(section, key);
  if (!v || !v->str) return -1;
  char *end = 0;
  long n = strtol(v->str, &end, 0);
  while (end && (*end == ' ' || *end == '\t')) ++end;
  if (end == v->str || (end && *end) || n < INT32_MIN || n > INT32_MAX) return -1;
  *out = (int)n;
  return 0;
}
/* Index of the first pulse at or after `from`, or -1 when only spaces follow. */
static inline int ir_next_pulse(const ir_buffer *buf, int from) {
  for (int i = from; i < buf->count; ++i)
    if (!IR_IS_SPACE(buf->samples[i])) return i;
  return -1;
}
#endif

#ifdef __cplusplus
}
#endif

#if UINTPTR_MAX == 0xffffffffu
#ifdef __cplusplus
static_assert(sizeof(ir_cmd) == 44, "ir_cmd is 44 bytes");
static_assert(sizeof(protocol) == 72, "protocol is 18 words");
static_assert(sizeof(keymap_entry) == 12, "keymap entry");
#else
_Static_assert(sizeof(ir_cmd) == 44, "ir_cmd is 44 bytes");
_Static_assert(sizeof(protocol) == 72, "protocol is 18 words");
#endif
#endif
#ifdef __cplusplus
static_assert(sizeof(ir_buffer) == 4080, "ir_buffer: word, 4072 samples, count");
#endif

#endif
