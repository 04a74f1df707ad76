/*
 * Reads single arguments out of a received message through the message service's cmd_arg_nget,
 * with a size limit on each value. get_int builds on get_arg with a 20-character limit and then
 * checks the text as a whole decimal number. has_key scans the raw '&'-separated text itself, so
 * that a key standing without '=' is found as well.
 */
#include "args.hpp"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "ipc.h"
#include "trace.h"

namespace vela::wardend {

arg get_arg(const char *key, const char *msg, std::string &out, size_t limit) {
  std::array<char, kMsgSize + 1> buf;
  int n = cmd_arg_nget(key, msg, buf.data(), static_cast<int>(buf.size()));
  out.clear();
  if (n == 0) return arg::absent;
  // A negative count from cmd_arg_nget is also reported as too long.
  if (n < 0 || static_cast<size_t>(n) > limit) {
    trace_printf("wardend:get_arg: WARDEND=> value of \"%s\" longer than %zu characters, refused",
                 key, limit);
    return arg::too_long;
  }
  out.assign(buf.data(), static_cast<size_t>(n));
  return arg::ok;
}

bool get_int(const char *key, const char *msg, int32_t &out) {
  std::string text;
  // Twenty characters hold any long written in decimal with its sign, such as
  // "-9223372036854775808".
  if (get_arg(key, msg, text, 20) != arg::ok) return false;
  char *end = nullptr;
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  // Where long is wider than 32 bits, "3000000000" parses but is refused by the range check.
  if (errno != 0 || end == text.c_str() || *end != '\0' || v < INT32_MIN || v > INT32_MAX) {
    trace_printf("wardend:get_int: WARDEND=> \"%s\" is not a number: %s", key, text.c_str());
    return false;
  }
  out = static_cast<int32_t>(v);
  return true;
}

bool has_key(const char *msg, std::string_view key) {
  std::string_view m(msg);
  size_t pos = 0;
  // Testing pos <= size also checks the empty pair after a trailing '&'; the loop ends once pos
  // passes the end.
  while (pos <= m.size()) {
    size_t end = m.find('&', pos);
    if (end == std::string_view::npos) end = m.size();
    std::string_view pair = m.substr(pos, end - pos);
    // Key "que" matches the pairs "que" and "que=x" but not "queue=1".
    if (pair == key || (pair.starts_with(key) && pair.size() > key.size() && pair[key.size()] == '='))
      return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace vela::wardend
