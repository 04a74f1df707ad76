// One IR decoder plug-in (the source named by the build, compiled in) on raw sample buffers, run
// the way remoted runs it: decode again while the result asks for more, a second read appended
// to what is left, reset at the end as after a key-release time-out. What must hold besides no
// crash: results are a kind of 0 to 7 with at most IRCMD_MORE; the buffer only shrinks; a record
// handed out is unlinked, for one of the three devices, with 1 to 32 data bytes, and
// scan_decode turns keyboard and remote records into 4-byte events; every call sequence ends.
//
// An input whose first byte has bit 7 set is read as key presses instead: they are encoded with
// the project's remote-control encoders (timing jitter within a tenth of the protocol's unit) and
// must decode to exactly those presses, in order.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "conf.h"
#include "fuzz_check.hpp"
#include "irdecoder.h"
#include "irencode.hpp"

extern "C" {
int init(protocol *p);
int decode(ir_buffer *buf, ir_cmd *out);
int scan_decode(ir_cmd *cmd, int brk);
int reset(void);
int cleanup(void);
}

namespace {

struct event {
  int kind;
  int device;
  std::vector<unsigned char> data;
  bool operator==(const event &) const = default;
};

std::vector<int> addresses(conflist *sec, const char *key) {
  std::vector<int> out;
  conflist *v = findconfvalue(sec, key);
  if (!v || !v->str) return out;
  const char *p = v->str;
  for (char *end;; p = end) {
    long n = std::strtol(p, &end, 0);
    if (end == p) break;
    out.push_back(static_cast<int>(n));
  }
  return out;
}

// The protocol record as remoted builds it from the sample configuration.
struct plugin {
  std::vector<int> remote, keyboard, mouse;
  protocol rec{};
  plugin() {
    FUZZ_CHECK(loadconf(VELA_DECODER_CONF) != 0);
    conflist *sec = findconfsection(VELA_DECODER_NAME);
    FUZZ_CHECK(sec != nullptr);
    remote = addresses(sec, "remote");
    keyboard = addresses(sec, "keyboard");
    mouse = addresses(sec, "mouse");
  }
  // A fresh start for every input: the decoders keep their state in the library.
  void restart() {
    cleanup();
    rec = protocol{};
    rec.remote = remote.data();
    rec.nremote = static_cast<int32_t>(remote.size());
    rec.keyboard = keyboard.data();
    rec.nkeyboard = static_cast<int32_t>(keyboard.size());
    rec.mouse = mouse.data();
    rec.nmouse = static_cast<int32_t>(mouse.size());
    FUZZ_CHECK(init(&rec) == 0);
    // The idle line that ends every frame remoted hands out: a decoder that carries its sample
    // state across calls (rcmm) sees the end of the last input's frame.
    ir_buffer idle{};
    idle.samples[0] = idle.samples[1] = 0xff;
    idle.count = 2;
    ir_cmd c{};
    decode(&idle, &c);
  }
};

plugin &the_plugin() {
  static plugin p;
  return p;
}

void check_event_bytes(const ir_cmd &c, int kind) {
  if (c.device != DEVID_KEYBOARD && c.device != DEVID_REMOTE) return;
  if (kind != IRCMD_MAKE && kind != IRCMD_BREAK && kind < IRCMD_SHIFT_LEFT) return;
  for (int brk : {0, 1}) {
    ir_cmd copy = c;
    if (scan_decode(&copy, brk) != 0) continue;
    FUZZ_CHECK(copy.next == nullptr);
    FUZZ_CHECK(copy.device >= DEVID_KEYBOARD && copy.device <= DEVID_MOUSE);
    FUZZ_CHECK(copy.length == 4);
  }
}

// One decoding pass over what the buffer holds; the records of results with a kind.
void pass(ir_buffer &buf, std::vector<event> &out) {
  const int start = buf.count;
  for (int calls = 0;; ++calls) {
    // Each call either consumes samples or hands out a queued record; a decoder queues at most
    // eight records per frame, and a frame takes more than eight samples.
    FUZZ_CHECK(calls <= start + 16);
    const int before = buf.count;
    ir_cmd c;
    std::memset(&c, 0x5a, sizeof c);
    const int r = decode(&buf, &c);
    FUZZ_CHECK(r >= 0 && (r & ~(0x0f | IRCMD_MORE)) == 0);
    const int kind = IRCMD_KIND(r);
    FUZZ_CHECK(kind <= IRCMD_ALTGR);
    FUZZ_CHECK(buf.count >= 0 && buf.count <= before);
    if (kind == IRCMD_NONE) return;
    FUZZ_CHECK(c.next == nullptr);
    FUZZ_CHECK(c.device >= DEVID_KEYBOARD && c.device <= DEVID_MOUSE);
    FUZZ_CHECK(c.length >= 1 && c.length <= IR_CMD_DATA);
    check_event_bytes(c, kind);
    out.push_back({kind, c.device, std::vector<unsigned char>(c.data, c.data + c.length)});
    if (!(r & IRCMD_MORE)) return;
  }
}

void dump(const char *what, const std::vector<event> &events) {
  std::fprintf(stderr, "%s:", what);
  for (const event &e : events) {
    std::fprintf(stderr, " [%d dev %d", e.kind, e.device);
    for (unsigned char b : e.data) std::fprintf(stderr, " %02x", b);
    std::fprintf(stderr, "]");
  }
  std::fprintf(stderr, "\n");
}

void append(ir_buffer &buf, const uint8_t *p, size_t n) {
  n = std::min(n, static_cast<size_t>(IR_BUFFER_SAMPLES - buf.count));
  if (n == 0) return;
  std::memcpy(buf.samples + buf.count, p, n);
  buf.count += static_cast<int32_t>(n);
}

constexpr int kRate = 19230;
constexpr double kGap = 90000;  // µs between frames: the line is idle long enough to end a frame

// Key presses as the decoder under test must report them, and their samples: the frames with
// idle gaps between them, jittered as a whole (one random sequence per input keeps this cheap).
struct presses {
  irsim::runs runs;
  double unit = 0;
  std::vector<event> expected;
};

void add(presses &p, const irsim::runs &frame, double unit) {
  if (!p.runs.empty()) p.runs.push_back({false, kGap});
  p.runs.insert(p.runs.end(), frame.begin(), frame.end());
  p.unit = unit;
}

constexpr size_t kMaxPresses = 16;

presses encode(const uint8_t *data, size_t size) {
  presses p;
  const std::string_view name = VELA_DECODER_NAME;
  if (name == "rc5") {
    // Remote address 0, toggle unchanged: a make of each command.
    for (size_t i = 0; i < size && i < kMaxPresses; ++i) {
      int command = data[i] & 0x7f;
      add(p, irsim::rc5(0, command, false), irsim::kRc5HalfBit);
      p.expected.push_back({IRCMD_MAKE, DEVID_REMOTE, {static_cast<unsigned char>(command)}});
    }
  } else if (name == "rcmm") {
    // 12-bit keyboard frames (mode 0, address 0): bit 7 of the data is the release flag.
    for (size_t i = 0; i < size && i < kMaxPresses; ++i) {
      int d = data[i];
      add(p, irsim::rcmm(irsim::rcmm12(0, 0, d), 12), irsim::kRcmmUnit);
      p.expected.push_back({d & 0x80 ? IRCMD_BREAK : IRCMD_MAKE, DEVID_KEYBOARD, {static_cast<unsigned char>(d & 0x7f)}});
    }
  } else {
    // Pointer packets of the configured pointer (buttons, x step, y step).
    for (size_t i = 0; i + 3 <= size && i < 3 * kMaxPresses; i += 3) {
      int buttons = data[i] & 7;
      add(p, irsim::ppm4(irsim::ppm4_mouse(the_plugin().mouse.at(0), buttons, data[i + 1], data[i + 2])),
          irsim::kPpmSlot);
      p.expected.push_back({IRCMD_MAKE, DEVID_MOUSE,
                            {static_cast<unsigned char>(buttons), data[i + 1], data[i + 2], 0}});
    }
  }
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 2 * IR_BUFFER_SAMPLES) return 0;
  plugin &pl = the_plugin();
  pl.restart();
  ir_buffer buf{};
  std::vector<event> events;

  if (data[0] & 0x80) {
    if (size < 2) return 0;
    presses p = encode(data + 2, size - 2);
    if (p.runs.empty()) return 0;
    const auto samples = irsim::to_samples(irsim::jitter(p.runs, p.unit, 0.1, 0, data[1]), kRate, kGap);
    FUZZ_CHECK(samples.size() <= IR_BUFFER_SAMPLES);
    append(buf, samples.data(), samples.size());
    pass(buf, events);
    if (events != p.expected) {
      dump("decoded", events);
      dump("encoded", p.expected);
    }
    FUZZ_CHECK(events == p.expected);
    reset();
    return 0;
  }

  // Raw samples in two reads: the second lands behind what the first pass left.
  const uint8_t *s = data + 1;
  const size_t n = size - 1;
  const size_t cut = n * data[0] / 127;
  append(buf, s, std::min(cut, n));
  pass(buf, events);
  append(buf, s + std::min(cut, n), n - std::min(cut, n));
  pass(buf, events);
  reset();
  pass(buf, events);
  return 0;
}
