// Base64 text buffer of userkey.
#include "base64.h"

#include <cassert>
#include <cstdlib>

namespace {

// buffer_new starts every buffer with this many bytes, so up to 511 characters fit before
// buffer_add first grows it.
constexpr size_t initial_size = 512;
constexpr size_t growth = 513;
constexpr size_t line_length = 72;
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

extern "C" buffer *buffer_new(void) {
  auto *buf = static_cast<buffer *>(std::malloc(sizeof(buffer)));
  if (!buf) return nullptr;
  buf->data = static_cast<char *>(std::malloc(initial_size));
  if (!buf->data) {
    std::free(buf);
    return nullptr;
  }
  buf->data[0] = '\0';
  buf->size = initial_size;
  buf->length = 0;
  return buf;
}

extern "C" int buffer_add(buffer *buf, char c) {
  assert(buf && "base64.cpp:buffer_add");
  // With size 512 and length 511, the character goes to index 511 and the NUL to 512, so 512 >=
  // 512 grows the block to 1025 first.
  if (buf->length + 1 >= buf->size) {  // the terminating NUL needs a byte too
    auto *grown = static_cast<char *>(std::realloc(buf->data, buf->size + growth));
    // A failed realloc leaves the old block in place, so the buffer keeps its text, length and
    // size.
    if (!grown) return -1;
    buf->data = grown;
    buf->size += growth;
  }
  buf->data[buf->length++] = c;
  buf->data[buf->length] = '\0';
  return 0;
}

extern "C" void buffer_free(buffer *buf) {
  if (!buf) return;
  std::free(buf->data);
  std::free(buf);
}

extern "C" int base64_encode(buffer *buf, const unsigned char *data, size_t length) {
  assert(buf && (data || length == 0) && "base64.cpp:base64_encode");
  const size_t start = buf->length;
  size_t column = 0;
  // Appends one character and counts it; after every 72nd it also appends a newline. The count
  // starts at 0 on each call, whatever text the buffer already holds.
  auto put = [&](char c) {
    if (buffer_add(buf, c) != 0) return false;
    if (++column == line_length) {
      column = 0;
      return buffer_add(buf, '\n') == 0;
    }
    return true;
  };
  for (size_t i = 0; i < length; i += 3) {
    // Three bytes per group, except that the last group may hold only one or two.
    const size_t n = length - i < 3 ? length - i : 3;
    unsigned long group = static_cast<unsigned long>(data[i]) << 16;
    if (n > 1) group |= static_cast<unsigned long>(data[i + 1]) << 8;
    if (n > 2) group |= data[i + 2];
    // The group's 24 bits give four 6-bit indexes, with '=' for each missing byte. For "f" (0x66)
    // the group is 0x660000, giving indexes 25 and 32: "Zg==".
    bool ok = put(alphabet[(group >> 18) & 63]) && put(alphabet[(group >> 12) & 63]) &&
              put(n > 1 ? alphabet[(group >> 6) & 63] : '=') && put(n > 2 ? alphabet[group & 63] : '=');
    // Characters appended before the failure stay in the buffer.
    if (!ok) return -1;
  }
  // A full last line already ended with put's newline. Empty input appends nothing and returns 0.
  if (column != 0 && buffer_add(buf, '\n') != 0) return -1;
  return static_cast<int>(buf->length - start);
}
