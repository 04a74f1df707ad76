// paramtool's field parsing and area reader. The input is "name NUL value NUL area": the value
// is written into the area image with update_param and every printable parameter of the image
// is read back. A change that is taken leaves a valid area; addresses that parse print back to
// the same bytes; a refused change leaves the image untouched.
#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "paramarea.hpp"
#include "paramtool.h"

namespace {

const char *const readable[] = {"serial", "mac",     "dhcpvendor", "key",      "key2",   "system",
                                "video",  "audio",   "vga",        "system2",  "video2", "audio2",
                                "vga2",   "ip",      "mask",       "server",   "gateway", "dns",
                                "hwrev",  "debug",   "features",   "pppoe",    "staticip",
                                "bridging", "file"};

void address_round_trips(const char *value) {
  unsigned char mac[6];
  if (ethercopy(mac, value) == 0) {
    char text[32];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                  mac[4], mac[5]);
    unsigned char again[6];
    FUZZ_CHECK(ethercopy(again, text) == 0 && std::memcmp(mac, again, 6) == 0);
  }
  unsigned char ip[4];
  if (ipcopy(ip, value) == 0) {
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
    unsigned char again[4];
    FUZZ_CHECK(ipcopy(again, text) == 0 && std::memcmp(ip, again, 4) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static FILE *sink = std::fopen("/dev/null", "w");
  std::string_view in(reinterpret_cast<const char *>(data), size);
  const size_t a = in.find('\0');
  if (a == std::string_view::npos) return 0;
  const size_t b = in.find('\0', a + 1);
  if (b == std::string_view::npos) return 0;
  const std::string name(in.substr(0, a));
  const std::string value(in.substr(a + 1, b - a - 1));
  std::string_view image = in.substr(b + 1);

  static paramtool::Area area;
  area.fill(0xff);  // an erased flash
  std::memcpy(area.data(), image.data(), std::min(image.size(), area.size()));

  address_round_trips(value.c_str());

  // "file" reads the file its value names: the fuzzer does not name files.
  if (strcasecmp(name.c_str(), "file") != 0) {
    static paramtool::Area before;
    before = area;
    const int rc = update_param(area.data(), name.c_str(), value.c_str());
    FUZZ_CHECK(rc == 0 || rc == 1);
    if (rc == 0) FUZZ_CHECK(paramtool::area_valid(area));
    else FUZZ_CHECK(before == area);
  }
  for (const char *p : readable) {
    FUZZ_CHECK(paramtool::printable_name(p) == nullptr || paramtool::print_param(area, p, sink, sink));
  }
  return 0;
}
