// What remoted exports to its plug-ins: address lists, the key-release time-out, keymaps and
// the trace handles.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "conf.h"
#include "exports.hpp"
#include "vela/hex.hpp"
#include "vela/io.hpp"

namespace remoted {

long long key_timeout_us(protocol *list) {
  conflist *g = confglobal ? findconfvalue(confglobal, "timeout") : nullptr;
  long global = g && g->str ? std::strtol(g->str, nullptr, 0) : 0;
  if (global > 0 && global <= kTimeoutMaxMs) {
    RD_INFO("using global timeout - %ldms", global);
    return global * 1000LL;
  }
  long long ms = 0;
  for (protocol *p = list; p; p = p->next)
    if (p->timeout > ms) ms = p->timeout;
  if (ms > kTimeoutMaxMs) ms = kTimeoutMaxMs;
  RD_INFO("new timeout: %lld us", ms * 1000);
  return ms * 1000;
}

}  // namespace remoted

extern "C" {
trace_handle remoted_trace[4] = {nullptr, nullptr, nullptr, nullptr};

int is_address(const int *values, int count, int key) {
  if (!values) return 0;
  for (int i = 0; i < count; ++i)
    if (values[i] == key) return 1;
  return 0;
}

int calculate_timeout(protocol *list) {
  // The interface counts microseconds in an int: a longer time-out is given as the longest one
  // an int holds; the daemon itself uses key_timeout_us.
  long long us = remoted::key_timeout_us(list);
  return us > INT_MAX ? INT_MAX : static_cast<int>(us);
}
}

namespace {

// Larger keymaps are refused: 128 lines of at most a few dozen characters make one.
constexpr long kKeymapMax = 1L << 20;

void free_entry(keymap_entry &e) {
  std::free(e.press);
  std::free(e.release);
  e = keymap_entry{};
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

bool hexdigit(char c) { return vela::hex::digit(c) >= 0; }

// A hexadecimal number at p (an "0x" in front is allowed); values above 0xffff stay 0xffff.
unsigned long parse_hex(const char *&p, const char *end) {
  if (p + 2 < end && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hexdigit(p[2])) p += 2;
  unsigned long v = 0;
  while (p < end && hexdigit(*p)) {
    v = v * 16 + static_cast<unsigned long>(vela::hex::digit(*p));
    if (v > 0xffff) v = 0xffff;
    ++p;
  }
  return v;
}

// One keymap line [p, end). Fills `code`, `seq`; false when the line is invalid, with `silent`
// set for a line dropped without a message (a comment).
struct parsed_line {
  unsigned long code = 0;
  bool has[2] = {false, false};
  unsigned char seq[2][IR_KEYMAP_SEQ_MAX + 1] = {};
};

bool parse_line(const char *p, const char *end, int line0, parsed_line &out, bool &silent) {
  silent = false;
  for (int field = 0; field < 3; ++field) {
    while (p < end && blank(*p)) ++p;
    if (p >= end) return false;  // ends before its three fields are complete
    char c = *p;
    if (c == '#') {
      silent = true;
      return false;
    }
    if (field == 0) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) {
        std::fprintf(stderr, "!isdigit: %c - line %d\n", c, line0);
        return false;
      }
      unsigned long v = parse_hex(p, end);
      out.code = v;
    } else if (c == '*') {
      out.has[field - 1] = false;
      ++p;
    } else if (std::isxdigit(static_cast<unsigned char>(c))) {
      int n = 0;
      bool bad = false;
      for (;;) {
        while (p < end && blank(*p)) ++p;
        if (p >= end || !std::isxdigit(static_cast<unsigned char>(*p))) break;
        unsigned long v = parse_hex(p, end);
        // A zero byte would end the sequence early, a value above 0xff does not fit, and more
        // than nine values do not fit the sequence: the line is refused, never cut.
        if (v == 0 || v > 0xff || n >= IR_KEYMAP_SEQ_MAX) bad = true;
        else out.seq[field - 1][n] = static_cast<unsigned char>(v);
        ++n;
      }
      if (n == 0 || bad) {
        std::fprintf(stderr, "%s\n", field == 1 ? "invalid press" : "invalid release");
        return false;
      }
      out.has[field - 1] = true;
    } else {
      std::fprintf(stderr, "!isdigit: %c - line %d\n", c, line0);
      return false;
    }
    if (field < 2) {  // on to the next comma of this line
      while (p < end && *p != ',') ++p;
      if (p >= end) return false;
      ++p;
    }
  }
  return true;
}

unsigned char *copy_seq(const unsigned char *s) {
  size_t n = std::strlen(reinterpret_cast<const char *>(s)) + 1;
  auto *c = static_cast<unsigned char *>(std::malloc(n));
  if (c) std::memcpy(c, s, n);
  return c;
}

}  // namespace

extern "C" {

keymap_entry *load_keymap(const char *path) {
  if (!path) return nullptr;
  // Only a regular file of sane size is read: a FIFO would block the daemon for ever, a link to
  // /dev/zero would fill its memory.
  std::string file;
  switch (vela::io::read_regular_file(path, static_cast<size_t>(kKeymapMax), &file)) {
    case vela::io::file_status::ok:
      break;
    case vela::io::file_status::cannot_open:
      std::perror("Error opening file");
      return nullptr;
    case vela::io::file_status::not_regular:
      std::fprintf(stderr, "Error opening file: %s is not a regular file\n", path);
      return nullptr;
    case vela::io::file_status::too_large:
      std::fprintf(stderr, "Error reading file: %s is larger than %ld bytes\n", path, kKeymapMax);
      return nullptr;
    case vela::io::file_status::cannot_read:
      std::perror("Error reading file");
      return nullptr;
  }
  file.resize(std::strlen(file.c_str()));  // the text ends at its first NUL byte
  auto *table = static_cast<keymap_entry *>(std::calloc(IR_KEYMAP_ENTRIES, sizeof(keymap_entry)));
  if (!table) {
    std::perror("Error allocating memory");
    return nullptr;
  }
  const char *p = file.data(), *stop = file.data() + file.size();
  for (int line = 0; p < stop; ++line) {
    const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(stop - p)));
    const char *end = nl ? nl : stop;
    parsed_line pl;
    bool silent = false;
    bool ok = parse_line(p, end, line, pl, silent);
    if (ok && pl.code == 0) ok = false;
    if (!ok) {
      if (!silent) std::fprintf(stderr, "Invalid line %d, skipping\n", line + 1);
    } else if (pl.code >= 0x80) {
      std::fprintf(stderr, "line %d: keycode out of range - skipping\n", line + 1);
    } else {
      keymap_entry e{};
      e.code = static_cast<unsigned char>(pl.code);
      bool alloc_ok = true;
      if (pl.has[0] && !(e.press = copy_seq(pl.seq[0]))) alloc_ok = false;
      if (pl.has[1] && !(e.release = copy_seq(pl.seq[1]))) alloc_ok = false;
      if (!alloc_ok) {
        std::perror("Error allocating memory");
        free_entry(e);
      } else {
        free_entry(table[pl.code]);
        table[pl.code] = e;
      }
    }
    p = nl ? nl + 1 : stop;
  }
  return table;
}

void free_keymap(keymap_entry *table) {
  if (!table) return;
  for (int i = 0; i < IR_KEYMAP_ENTRIES; ++i) free_entry(table[i]);
  std::free(table);
}
}
