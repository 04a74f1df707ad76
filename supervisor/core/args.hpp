// Arguments of a received message: values bounded by a limit (an over-long value is refused,
// never cut), decimal numbers, keys that stand without a value, and copies into the fixed text
// fields of the supervisor's records.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vela::wardend {

// Received messages and the work buffers of nested answers, in bytes.
constexpr int kMsgSize = 3000;

enum class arg { absent, ok, too_long };

// Reads the value of `key` when present and at most `limit` characters. An over-long value is
// refused with a trace. An empty value counts as absent, as it does for every reader of the
// message service.
arg get_arg(const char *key, const char *msg, std::string &out, size_t limit);

// Reads a decimal 32-bit number; false when absent or not a number (traced).
bool get_int(const char *key, const char *msg, int32_t &out);

// True when `key` stands in the message, with or without a value ("cmd=que&list").
bool has_key(const char *msg, std::string_view key);

// Copies `text` into a fixed field, NUL-terminated; callers have checked the length already.
template <size_t N>
void copy_field(char (&field)[N], std::string_view text) {
  size_t n = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

}  // namespace vela::wardend
