// The kernel log: every printk line as written, with its level, kept and optionally echoed.
#include <cstdarg>
#include <cstdio>
#include <cstring>

// The layer's own sources use the host's errno numbers.
#define KHOST_HOST_ERRNO
#include "layer.hpp"

using namespace khost::layer;

namespace {

// log_mutex guards the kept text, the echo descriptor, and whether the last write ended mid-line.
std::mutex log_mutex;
std::string log_text;
int log_fd = -1;
bool log_line_open = false;

}  // namespace

void khost::layer::log_append(const char *text) {
  std::lock_guard lock(log_mutex);
  std::string added;
  for (const char *p = text; *p; ++p) {
    if (!log_line_open) {
      // Only the start of each line gets checked, so printk("<6>a") followed by printk("b\n")
      // keeps one line, "<6>ab"; a line with no level gets "<4>".
      if (!(p[0] == '<' && p[1] >= '0' && p[1] <= '7' && p[2] == '>')) added += "<4>";
      log_line_open = true;
    }
    added += *p;
    if (*p == '\n') log_line_open = false;
  }
  log_text += added;
  if (log_fd >= 0) {
    const char *p = added.data();
    size_t left = added.size();
    // A zero or failing write drops the rest of the echo, but the text is already kept.
    while (left > 0) {
      ssize_t n = ::write(log_fd, p, left);
      if (n <= 0) break;
      p += n;
      left -= size_t(n);
    }
  }
}

extern "C" {

int printk(const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  // Text past 1023 bytes is cut off, yet the returned count is the full formatted length.
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  log_append(buf);
  return n;
}

size_t khost_log_read(char *buf, size_t size) {
  std::lock_guard lock(log_mutex);
  // The full size comes back even when the copy is cut short, so a caller can size its buffer; a
  // null buffer or zero size only measures.
  if (!buf || size == 0) return log_text.size();
  size_t n = log_text.size() < size - 1 ? log_text.size() : size - 1;
  std::memcpy(buf, log_text.data(), n);
  buf[n] = 0;
  return log_text.size();
}

void khost_log_clear(void) {
  std::lock_guard lock(log_mutex);
  log_text.clear();
}

void khost_log_echo(int fd) {
  std::lock_guard lock(log_mutex);
  log_fd = fd;
}

}  // extern "C"
