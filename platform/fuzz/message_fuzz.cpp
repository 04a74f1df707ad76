// The message encoding on arbitrary keys, values and messages. The input is
// "key NUL value NUL message": reading any key from any message stays inside the output buffer,
// and a value written with cmd_arg_nput reads back exactly, alone, after other pairs and nested
// as the value of another message.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "ipc.h"

namespace {

// A key the encoding can carry: not empty, none of the separators in it.
bool usable_key(const std::string &k) {
  return !k.empty() && k.find_first_of("&=?%") == std::string::npos;
}

// What cmd_arg_nget returns for `key` in `message`, checked for its promises.
std::string get(const std::string &key, const std::string &message, int outsize, int &rc) {
  std::vector<char> out(static_cast<size_t>(outsize) + 16, 'Z');
  rc = cmd_arg_nget(key.c_str(), message.c_str(), out.data(), outsize);
  FUZZ_CHECK(rc >= -1 && rc < outsize);
  for (size_t i = static_cast<size_t>(outsize); i < out.size(); ++i) FUZZ_CHECK(out[i] == 'Z');
  if (rc <= 0) FUZZ_CHECK(out[0] == '\0');
  if (rc > 0) FUZZ_CHECK(out[static_cast<size_t>(rc)] == '\0');
  return std::string(out.data(), rc > 0 ? static_cast<size_t>(rc) : 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view in(reinterpret_cast<const char *>(data), size);
  const size_t a = in.find('\0');
  if (a == std::string_view::npos) return 0;
  const size_t b = in.find('\0', a + 1);
  if (b == std::string_view::npos) return 0;
  const std::string key(in.substr(0, a)), value(in.substr(a + 1, b - a - 1));
  std::string message(in.substr(b + 1));
  message.resize(std::strlen(message.c_str()));

  // Any key in any message, with roomy and tight buffers.
  int rc = 0;
  for (int outsize : {1, 2, 7, IPC_MSG_MAX}) get(key, message, outsize, rc);

  if (!usable_key(key)) return 0;
  // Alone.
  std::vector<char> buf(3 * value.size() + key.size() + 8, '\0');
  FUZZ_CHECK(cmd_arg_nput(key.c_str(), value.c_str(), buf.data(), static_cast<int>(buf.size())) == 0);
  std::string got = get(key, buf.data(), static_cast<int>(value.size()) + 1, rc);
  FUZZ_CHECK(rc == static_cast<int>(value.size()) && got == value);
  // A buffer one byte short refuses the pair and keeps what it held.
  const size_t need = std::strlen(buf.data()) + 1;
  std::vector<char> tight(need - 1, '\0');
  FUZZ_CHECK(cmd_arg_nput(key.c_str(), value.c_str(), tight.data(), static_cast<int>(tight.size())) == -1);
  FUZZ_CHECK(tight[0] == '\0');
  // After another pair, and nested one level down under another key.
  std::vector<char> two(need + 16 + 3 * value.size() + key.size(), '\0');
  FUZZ_CHECK(cmd_arg_nput("cmd", "query", two.data(), static_cast<int>(two.size())) == 0);
  if (key != "cmd") {
    FUZZ_CHECK(cmd_arg_nput(key.c_str(), value.c_str(), two.data(), static_cast<int>(two.size())) == 0);
    FUZZ_CHECK(get(key, two.data(), IPC_MSG_MAX * 4, rc) == value);
  }
  std::vector<char> outer(3 * std::strlen(buf.data()) + 16, '\0');
  FUZZ_CHECK(cmd_arg_nput("get", buf.data(), outer.data(), static_cast<int>(outer.size())) == 0);
  const std::string inner = get("get", outer.data(), static_cast<int>(outer.size()), rc);
  FUZZ_CHECK(inner == buf.data());
  FUZZ_CHECK(get(key, inner, static_cast<int>(value.size()) + 1, rc) == value);
  return 0;
}
