// remoted: turns the IR receiver's samples into key and pointer events for the browser.
//
// One thread, one select loop over the receiver and the channel "remoted". Samples are cut into
// frames (a frame ends with two successive space samples), each frame is offered to the decoder
// plug-ins head first, held keys are tracked per protocol, and make and break records go into
// the FIFOs "/dev/irkeyb", "/dev/irremote" and "/dev/gpmdata". Held keys are released when the
// key-release time-out expires.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "conf.h"
#include "ipc.h"
#include "remoted.hpp"
#include "velapath.h"
#include "wardend_client.h"

namespace remoted {

// The trace handles are exported (the plug-ins write to them); installing them is the daemon's.
void install_trace() {
  remoted_trace[0] = trace_install_master_module("remoted", 2, nullptr);
  remoted_trace[1] = trace_install_slave_module("debug", 2, remoted_trace[0]);
  remoted_trace[2] = trace_install_slave_module("ipc", 2, remoted_trace[0]);
  remoted_trace[3] = trace_install_slave_module("ir", 2, remoted_trace[0]);
}

namespace {

constexpr const char *kChannel = "remoted";
constexpr int kMsgSize = 256;
constexpr int kDecodeCallsMax = 4096;  // bound on decode calls for one frame
constexpr int kRecordSize = 4;         // key events and mouse packets alike
constexpr int kEmptyReadsMax = 10;     // reads of a readable receiver that give nothing, in a row
constexpr int kReopenPauseMs = 1000;   // before such a receiver is opened again
constexpr int kReopenTriesMax = 3;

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

timeval now_tv() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return timeval{ts.tv_sec, ts.tv_nsec / 1000};
}

long long usec(const timeval &t) { return static_cast<long long>(t.tv_sec) * 1000000LL + t.tv_usec; }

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

void free_keys_down(protocol *p) {
  while (p->keys_down) {
    ir_cmd *n = p->keys_down;
    p->keys_down = n->next;
    std::free(n);
  }
}

void write_modifier(daemon &d, int device, unsigned char code, bool brk) {
  const unsigned char ev[4] = {code, 0, 0, static_cast<unsigned char>(brk ? 0x80 : 0)};
  write_record(d, device, ev, 4);
}

int parse_addresses(const char *text, int **values, int32_t *count) {
  *values = nullptr;
  *count = 0;
  int cap = 0;
  const char *p = text;
  for (;;) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(p, &end, 0);
    if (end == p || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) break;
    if (*count == cap) {
      cap = cap ? cap * 2 : 8;
      auto *bigger = static_cast<int *>(std::realloc(*values, static_cast<size_t>(cap) * sizeof(int)));
      if (!bigger) return -1;
      *values = bigger;
    }
    (*values)[(*count)++] = static_cast<int>(v);
    p = end;
  }
  return 0;
}

// The receiver's sample period is 1000000 / rate µs, truncated, and must lie in 30 to 255.
constexpr int kPeriodMin = 30, kPeriodMax = 255, kRateMin = 3921, kRateMax = 33333;
bool rate_possible(long rate) {
  int period = static_cast<int>(1000000.0 / static_cast<double>(rate));
  return rate > 0 && period >= kPeriodMin && period <= kPeriodMax;
}

bool work_waiting(const daemon &d) { return (d.fs.carry.count > 0 && d.fs.int_reset) || d.fs.maybe_more; }

bool timed_out(const daemon &d) { return d.frame_pending && timeout_left_us(d, now_tv()) == 0; }

}  // namespace

bool valid_protocol_name(const char *name) {
  if (!name || !*name) return false;
  size_t n = 0;
  for (const char *c = name; *c; ++c, ++n)
    if (!std::isalnum(static_cast<unsigned char>(*c)) || n >= 127) return false;
  return true;
}

void free_protocol(protocol *p) {
  if (!p) return;
  free_keys_down(p);
  if (p->handle) dlclose(p->handle);
  std::free(p->name);
  std::free(p->keyboard);
  std::free(p->remote);
  std::free(p->mouse);
  std::free(p);
}

void free_protocol_list(protocol **list) {
  // From the tail to the head.
  while (*list) {
    protocol **last = list;
    while ((*last)->next) last = &(*last)->next;
    free_protocol(*last);
    *last = nullptr;
  }
}

int load_protocol(protocol **list, const char *name) {
  if (!valid_protocol_name(name)) {
    RD_ERROR("invalid protocol name");
    return -1;
  }
  for (protocol *q = *list; q; q = q->next)
    if (std::strcmp(q->name, name) == 0) {
      RD_ERROR("%s is loaded already", name);
      return -1;
    }
  char path[1024];
  std::string dir = vela::path("/lib/remoted");
  if (std::snprintf(path, sizeof path, "%s/%s.so", dir.c_str(), name) >= static_cast<int>(sizeof path)) return -1;
  auto *p = static_cast<protocol *>(std::calloc(1, sizeof(protocol)));
  if (!p) return -1;
  conflist *sec = findconfsection(name);
  if (!sec) {
    RD_ERROR("no section [%s] in the configuration", name);
    free_protocol(p);
    return -1;
  }
  if (conflist *t = findconfvalue(sec, "timeout"); t && t->str) {
    long ms = std::strtol(t->str, nullptr, 0);
    p->timeout = static_cast<int32_t>(std::clamp(ms, 0L, kTimeoutMaxMs));
  }
  struct {
    const char *key;
    int **values;
    int32_t *count;
  } lists[3] = {{"remote", &p->remote, &p->nremote}, {"keyboard", &p->keyboard, &p->nkeyboard}, {"mouse", &p->mouse, &p->nmouse}};
  for (auto &l : lists) {
    conflist *v = findconfvalue(sec, l.key);
    if (!v || !v->str) {
      RD_ERROR("section [%s] lacks the address list \"%s\"", name, l.key);
      free_protocol(p);
      return -1;
    }
    if (parse_addresses(v->str, l.values, l.count) != 0) {
      free_protocol(p);
      return -1;
    }
  }
  p->name = strdup(name);
  if (!p->name) {
    free_protocol(p);
    return -1;
  }
  p->handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!p->handle) {
    RD_ERROR("error [%s]: %s", "dlopen", dlerror());
    free_protocol(p);
    return -1;
  }
  const char *names[5] = {"init", "decode", "scan_decode", "reset", "cleanup"};
  void *syms[5] = {};
  for (int i = 0; i < 5; ++i) {
    dlerror();
    syms[i] = dlsym(p->handle, names[i]);
    if (!syms[i]) {
      const char *err = dlerror();
      RD_ERROR("error [%s]: %s", names[i], err ? err : "null symbol");
      free_protocol(p);
      return -1;
    }
  }
  p->init = reinterpret_cast<ir_init_fn>(syms[0]);
  p->decode = reinterpret_cast<ir_decode_fn>(syms[1]);
  p->scan_decode = reinterpret_cast<ir_scan_decode_fn>(syms[2]);
  p->reset = reinterpret_cast<ir_reset_fn>(syms[3]);
  p->cleanup = reinterpret_cast<ir_cleanup_fn>(syms[4]);
  if (p->init(p) < 0) {
    RD_ERROR("init(%s) failed!", name);
    free_protocol(p);
    return -1;
  }
  p->next = *list;
  *list = p;
  return 0;
}

int unload_protocol(protocol **list, const char *name) {
  RD_INFO("unloading %s", name);
  for (protocol **link = list; *link; link = &(*link)->next) {
    if (std::strcmp((*link)->name, name) == 0) {
      protocol *p = *link;
      *link = p->next;
      free_protocol(p);
      return 0;
    }
  }
  return -1;
}

int open_outputs(daemon &d) {
  for (auto &o : d.out) {
    o.path = vela::path(o.box_path);
    if (::mkfifo(o.path.c_str(), 0666) != 0 && errno != EEXIST) {
      RD_ERROR("Error creating FiFo: %s!", std::strerror(errno));
      close_outputs(d);
      return -1;
    }
    // Write-only and non-blocking: a FIFO nobody reads takes no records (ENXIO until a reader
    // opens it), so nothing piles up for a reader that comes later.
    o.fd = ::open(o.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (o.fd < 0 && errno != ENXIO) {
      RD_ERROR("Error opening FiFo: %s!", std::strerror(errno));
      close_outputs(d);
      return -1;
    }
  }
  return 0;
}

void close_outputs(daemon &d) {
  for (auto &o : d.out) {
    if (o.fd >= 0) ::close(o.fd);
    o.fd = -1;
  }
}

void write_record(daemon &d, int device, const unsigned char *data, int length) {
  // Each FIFO carries 4-byte records (key events, mouse packets) and its reader counts on that
  // framing: a record of another length (a decoder's raw record for an address listed on the
  // wrong device) would shift every record after it, so it is never written.
  if (device < 1 || device > 3 || length != kRecordSize) {
    RD_INFO("record for device %d of length %d not written", device, length);
    return;
  }
  output &o = d.out[static_cast<size_t>(device - 1)];
  if (o.fd < 0) {
    if (o.path.empty()) o.path = vela::path(o.box_path);
    o.fd = ::open(o.path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  }
  if (o.fd < 0) {
    ++d.dropped;
    RD_DEBUG(2, "no reader on %s, record dropped", o.box_path);
    return;
  }
  ssize_t n;
  do n = ::write(o.fd, data, static_cast<size_t>(length));
  while (n < 0 && errno == EINTR);
  if (n == length) return;
  ++d.dropped;
  if (n < 0 && errno == EAGAIN) {
    RD_DEBUG(2, "reader of %s is slow, record dropped", o.box_path);
  } else {
    RD_DEBUG(2, "%s: reader gone, record dropped", o.box_path);
    ::close(o.fd);
    o.fd = -1;
  }
}

int get_irdata(daemon &d) {
  frame_state &fs = d.fs;
  ir_buffer &buf = d.buf;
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

void kbd_rmt_make(daemon &d, protocol *p, const ir_cmd &rec) {
  ir_cmd copy = rec;
  copy.next = nullptr;
  if (p->scan_decode(&copy, 0) != 0) {
    RD_DEBUG(2, "kbd_rmt_make - scan_decode failed!");
    return;
  }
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
      d.last_event = now_tv();
      d.have_event = true;
      rec.next = nullptr;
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
    if (events > 0) break;
  }
  // The flash sleeps 25 ms: it comes after the records are written, so it never delays them.
  if (decoded && d.led_flash && d.rx.leds_flash) d.rx.leds_flash();
}

long long timeout_left_us(const daemon &d, const timeval &now) {
  long long deadline = d.have_event ? usec(d.last_event) + d.timeout_us : usec(d.first_data) + 2LL * d.timeout_us;
  long long left = deadline - usec(now);
  return left > 0 ? std::min(left, 2LL * kTimeoutMaxMs * 1000) : 0;
}

void handle_timeout(daemon &d) {
  RD_DEBUG(3, "flushing pressed");
  for (protocol *p = d.list; p; p = p->next) {
    while (p->keys_down) {
      ir_cmd node = *p->keys_down;
      node.next = nullptr;
      RD_DEBUG(3, "flushing key up  (0x%04x:0x%02x)", node.device, node.data[0]);
      kbd_rmt_break(d, p, node);  // removes the head: it is the first node equal to itself
    }
    if (p->reset) p->reset();
  }
  // Modifiers held with the last keys go up with them.
  for (size_t m = 0; m < d.modifier_device.size(); ++m) {
    if (!d.modifier_device[m]) continue;
    write_modifier(d, d.modifier_device[m], kModifiers[m].code, true);
    d.modifier_device[m] = 0;
  }
  d.ext_reset = true;
  d.frame_pending = false;
  d.have_event = false;
  d.last_event = timeval{};
  d.first_data = timeval{};
}

namespace {

void send_reply(const char *msg) {
  char get[31] = "", from[61] = "", seq[31] = "";
  cmd_arg_nget("get", msg, get, sizeof get);
  if (cmd_arg_nget("from", msg, from, sizeof from) <= 0) {
    RD_IPC(1, "query without \"from\"");
    return;
  }
  bool has_seq = cmd_arg_nget("seq", msg, seq, sizeof seq) > 0;
  char reply[300] = "";
  cmd_arg_nput("cmd", "reply", reply, sizeof reply);
  if (has_seq) cmd_arg_nput("seq", seq, reply, sizeof reply);
  if (std::strcmp(get, "status") == 0) cmd_arg_nput("answer", "OK", reply, sizeof reply);
  else if (std::strcmp(get, "stats") == 0) cmd_arg_nput("answer", "parameters:none", reply, sizeof reply);
  RD_IPC(1, "Send ipc to %s", from);
  RD_IPC(1, "\"%s\"", reply);
  if (ipc_send_msg(from, reply) < 0) RD_IPC(1, "reply to %s failed", from);
}

void reopen_device(daemon &d) {
  if (d.ir_fd >= 0) return;
  int fd = d.rx.open(d.device.c_str());
  if (fd < 0) {
    RD_ERROR("Error re-opening IR device: %s!", std::strerror(errno));
    return;
  }
  unsigned char junk[64];
  while (::read(fd, junk, sizeof junk) > 0) {
  }
  d.ir_fd = fd;
}

// Plans the next re-open of a closed receiver after a pause, or gives up after kReopenTriesMax
// tries without a read that gave samples ("enable" opens it again).
void schedule_reopen(daemon &d) {
  if (d.reopen_tries >= kReopenTriesMax) {
    RD_ERROR("IR device reads keep failing: closed until \"enable\"");
    d.reopen_pending = false;
    return;
  }
  ++d.reopen_tries;
  RD_ERROR("IR device reads give nothing: re-opening it in %d ms (%d of %d)", kReopenPauseMs, d.reopen_tries,
           kReopenTriesMax);
  long long at = usec(now_tv()) + kReopenPauseMs * 1000LL;
  d.reopen_at = timeval{static_cast<time_t>(at / 1000000), static_cast<suseconds_t>(at % 1000000)};
  d.reopen_pending = true;
}

// After a read of a receiver that select reported readable. A read that gives nothing happens
// now and then (half a frame, a frame with a bad checksum); many in a row mean the reads fail
// while the device stays readable, and waiting on it again would spin: the device is closed
// and re-opened after a pause (as "enable" re-opens it), a bounded number of times.
void receiver_read_done(daemon &d) {
  if (d.fs.last_read > 0) {
    d.empty_reads = 0;
    d.reopen_tries = 0;
    return;
  }
  if (++d.empty_reads < kEmptyReadsMax) return;
  d.empty_reads = 0;
  if (d.frame_pending) handle_timeout(d);  // keys held now could not be released while closed
  d.rx.close(d.ir_fd);
  d.ir_fd = -1;
  schedule_reopen(d);
}

// The time left until a pending re-open, in microseconds (0 when due).
long long reopen_left_us(const daemon &d) {
  long long left = usec(d.reopen_at) - usec(now_tv());
  return left > 0 ? left : 0;
}

}  // namespace

void handle_command(daemon &d, const char *msg) {
  char cmd[129] = "";
  if (cmd_arg_nget("cmd", msg, cmd, sizeof cmd) <= 0) {
    RD_IPC(1, "Empty/illegal command");
    return;
  }
  static const char *const kVerbs[] = {"disable", "enable", "fakedisable", "fakeenable", "query",
                                       "info",    "load",   "unload",      "reload",     "trace"};
  if (std::none_of(std::begin(kVerbs), std::end(kVerbs), [&](const char *v) { return std::strcmp(v, cmd) == 0; })) return;
  RD_IPC(1, "Got %s command", cmd);
  if (std::strcmp(cmd, "disable") == 0 || std::strcmp(cmd, "enable") == 0) d.reopen_pending = false;
  if (std::strcmp(cmd, "disable") == 0) {
    if (d.ir_fd >= 0) {
      // Keys held now could never be released while the receiver is off.
      if (d.frame_pending) handle_timeout(d);
      d.rx.close(d.ir_fd);
      d.ir_fd = -1;
    }
  } else if (std::strcmp(cmd, "enable") == 0) {
    d.reopen_tries = 0;
    d.empty_reads = 0;
    reopen_device(d);
  } else if (std::strcmp(cmd, "fakedisable") == 0) {
    if (d.rx.leds_off) d.rx.leds_off();
    d.led_flash = false;
  } else if (std::strcmp(cmd, "fakeenable") == 0) {
    if (d.rx.leds_on) d.rx.leds_on();
    d.led_flash = true;
  } else if (std::strcmp(cmd, "query") == 0) {
    send_reply(msg);
  } else if (std::strcmp(cmd, "info") == 0) {
    for (protocol *p = d.list; p; p = p->next) RD_TRACE(0, 0, "%s", p->name);
  } else if (std::strcmp(cmd, "trace") == 0) {
    char module[129] = "";
    if (cmd_arg_nget("module", msg, module, sizeof module) > 0) trace_module(module);
    else trace_status();
  } else {
    char name[129] = "";
    if (cmd_arg_nget("protocol", msg, name, sizeof name) <= 0) return;
    bool load = std::strcmp(cmd, "load") == 0, unload = std::strcmp(cmd, "unload") == 0;
    if (!load) {
      // A protocol's held keys are released before it goes: nothing stays down.
      for (protocol *p = d.list; p; p = p->next) {
        if (std::strcmp(p->name, name) != 0) continue;
        while (p->keys_down) {
          ir_cmd node = *p->keys_down;
          node.next = nullptr;
          kbd_rmt_break(d, p, node);
        }
        break;
      }
      if (unload_protocol(&d.list, name) != 0) RD_INFO("%s is not loaded", name);
    }
    if (!unload && load_protocol(&d.list, name) != 0) RD_ERROR("failed to load %s", name);
    d.timeout_us = key_timeout_us(d.list);
  }
}

int run(int argc, char **argv, char **envp, const receiver &rx) {
  trace_init(argc, argv, envp);
  install_trace();
  ::signal(SIGPIPE, SIG_IGN);
  daemon d;
  d.rx = rx;
  std::string conf = vela::path("/etc/ir.conf");
  if (!loadconf(conf.c_str())) {
    RD_ERROR("failed to read config file!");
    std::exit(1);
  }
  auto stop = [&](int status) {
    free_protocol_list(&d.list);
    delconflist(confglobal);
    delconflist(confroot);
    return status;
  };
  conflist *dev = findconfvalue(confglobal, "device");
  if (!dev || !dev->str || !*dev->str) {
    RD_ERROR("Couldn't read IR device from configuration file");
    return stop(1);
  }
  d.device = vela::path(dev->str);
  long rate = 0;
  conflist *sr = findconfvalue(confglobal, "samplerate");
  char *end = nullptr;
  if (sr && sr->str) rate = std::strtol(sr->str, &end, 10);
  if (!sr || !sr->str || end == sr->str || rate <= 0) {
    RD_INFO("No valid sample rate specified in configuration file - using default");
    rate = 0;
  } else if (!rate_possible(rate)) {
    // The receiver would refuse it on every try: retrying could never start the daemon.
    RD_ERROR("Sample rate %ld Hz cannot be set: the receiver takes %d to %d Hz", rate, kRateMin, kRateMax);
    return stop(1);
  }
  conflist *decoders = findconfvalue(confglobal, "decoders");
  if (!decoders || !decoders->str) {
    RD_ERROR("no \"decoders\" in the configuration");
    return stop(1);
  }
  RD_INFO("loading protocols:");
  {
    std::string names = decoders->str;
    size_t pos = 0;
    while ((pos = names.find_first_not_of(" \t", pos)) != std::string::npos) {
      size_t e = names.find_first_of(" \t", pos);
      std::string name = names.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
      pos = e;
      if (load_protocol(&d.list, name.c_str()) != 0) {
        RD_ERROR("failed to load %s", name.c_str());
        return stop(1);
      }
      RD_INFO("  %s", name.c_str());
    }
  }
  d.timeout_us = key_timeout_us(d.list);
  d.ir_fd = d.rx.open(d.device.c_str());
  if (d.ir_fd < 0) {
    RD_ERROR("Error opening IR device: %s", std::strerror(errno));
    return stop(1);
  }
  while (d.rx.setbaudrate(d.ir_fd, static_cast<int>(rate)) <= 0) {
    RD_ERROR("Error setting baudrate");
    ::sleep(1);
  }
  RD_INFO("Baud rates set");
  if (open_outputs(d) != 0) {
    RD_ERROR("error opening output fifos");
    d.rx.close(d.ir_fd);
    return stop(1);
  }
  // A querier that does not read its reply channel must never hold up the key loop.
  ipc_set_send_wait(IPC_DAEMON_SEND_WAIT_MS);
  d.ipc_fd = ipc_init(kChannel);
  if (d.ipc_fd <= 0) {
    RD_ERROR("Error opening IPC listener");
    close_outputs(d);
    d.rx.close(d.ir_fd);
    return stop(1);
  }
  if (conflist *src = findconfvalue(confglobal, "source"); src && src->str) d.rx.source_set(src->str);
  watch_me(kChannel, 115);
  if (d.rx.leds_on) d.rx.leds_on();

  for (;;) {
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(d.ipc_fd, &rd);
    int nfds = d.ipc_fd + 1;
    int ready;
    if (d.ir_fd < 0) {
      timeval tv{};
      if (d.reopen_pending) {
        long long left = reopen_left_us(d);
        tv.tv_sec = static_cast<time_t>(left / 1000000);
        tv.tv_usec = static_cast<suseconds_t>(left % 1000000);
      }
      ready = ::select(nfds, &rd, nullptr, nullptr, d.reopen_pending ? &tv : nullptr);
      if (ready < 0 || (ready == 0 && !d.reopen_pending)) {
        RD_DEBUG(5, "Select on command fifo timed out?");
        continue;
      }
    } else {
      FD_SET(d.ir_fd, &rd);
      nfds = std::max(nfds, d.ir_fd + 1);
      timeval tv{};
      timeval *wait = nullptr;
      if (work_waiting(d)) {
        wait = &tv;  // samples wait in the carry-over or the receiver's ring: no sleeping on them
      } else if (d.frame_pending) {
        long long left = timeout_left_us(d, now_tv());
        tv.tv_sec = static_cast<time_t>(left / 1000000);
        tv.tv_usec = static_cast<suseconds_t>(left % 1000000);
        wait = &tv;
      }
      ready = ::select(nfds, &rd, nullptr, nullptr, wait);
      if (ready < 0 && errno != EINTR) RD_DEBUG(1, "select: %s", std::strerror(errno));
    }
    if (ready > 0 && FD_ISSET(d.ipc_fd, &rd)) {
      char msg[kMsgSize];
      int n = ipc_nrecv_msg(kChannel, msg, sizeof msg);
      if (n < 0 && errno == EMSGSIZE) {
        RD_IPC(1, "message too long, dropped");
      } else if (n < 0) {
        RD_ERROR("REMOTED_CHN -> Restarting FIFO!");
        ipc_close(kChannel);
        d.ipc_fd = ipc_init(kChannel);
        if (d.ipc_fd <= 0) {
          ::sleep(1);
          d.ipc_fd = ipc_init(kChannel);
        }
        if (d.ipc_fd <= 0) {
          RD_ERROR("Error opening IPC listener");
          return stop(1);
        }
      } else {
        handle_command(d, msg);
      }
    } else if (d.ir_fd >= 0 && ((ready > 0 && FD_ISSET(d.ir_fd, &rd)) || work_waiting(d))) {
      bool readable = ready > 0 && FD_ISSET(d.ir_fd, &rd);
      if (!d.frame_pending) d.first_data = now_tv();
      d.frame_pending = true;
      if (get_irdata(d) > 0) decode_irdata(d);
      if (readable) receiver_read_done(d);
    }
    if (d.ir_fd < 0 && d.reopen_pending && reopen_left_us(d) == 0) {
      d.reopen_pending = false;
      reopen_device(d);
      if (d.ir_fd < 0) schedule_reopen(d);
    }
    if (d.ir_fd >= 0 && timed_out(d)) {
      RD_DEBUG(3, "timeout after send");
      handle_timeout(d);
    }
  }
}

}  // namespace remoted
