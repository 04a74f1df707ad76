/* Base64 encoding into a growable text buffer, exported by userkey for scripts and tools that
 * load it. The text is always NUL-terminated. */
#ifndef USERKEY_BASE64_H
#define USERKEY_BASE64_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A growable text buffer: `data` holds `length` characters followed by a NUL, in `size` bytes. */
typedef struct buffer {
  char *data;
  size_t size;
  size_t length;
} buffer;

/* A new empty buffer of 512 bytes; null when memory runs out. */
buffer *buffer_new(void);

/* Appends one character, growing the buffer by 513 bytes when it is full. 0, or -1 when memory
 * runs out (the buffer is then unchanged). */
int buffer_add(buffer *buf, char c);

/* Releases the buffer and its text; null is allowed. */
void buffer_free(buffer *buf);

/* Appends the standard Base64 encoding (RFC 4648 alphabet, "=" padding) of `length` bytes of
 * `data` to `buf`, with a newline after every 72 output characters and one at the end.
 * Returns the number of characters appended, or -1 when memory runs out. */
int base64_encode(buffer *buf, const unsigned char *data, size_t length);

#ifdef __cplusplus
}
#endif

#endif
