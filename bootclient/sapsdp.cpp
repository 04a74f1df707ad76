// Questions about a parsed description (ports, attributes) and the SAP header check in front of
// a received announcement.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "mc_channel.h"
#include "sdp.h"
#include "vbc_trace.h"

using namespace vela::vbc;

namespace {

constexpr std::string_view kPayloadType = "application/sdp";
constexpr size_t kSapHeader = 8;
constexpr size_t kSapMinimum = 12;

bool starts_with(const char *text, const char *prefix) {
  return text && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

extern "C" {

int sdp_getport(const sdp_packet *sdp, const char *name) {
  VBC_ASSERT(sdp != nullptr && name != nullptr, "sdp != ((void *)0) && name != ((void *)0)");
  for (const sdp_media *m = sdp->media; m; m = m->next)
    if (starts_with(m->format, name)) return static_cast<int>(m->port);
  return VBC_ERR_NOTFOUND;
}

int sdp_matchAttr(const sdp_packet *sdp, const char *text) {
  VBC_ASSERT(sdp != nullptr && text != nullptr, "sdp != ((void *)0) && text != ((void *)0)");
  // A bare name ("X-velaboot-serials") matches by prefix; a "name:value" criterion must match
  // the whole attribute, so that "X-offset:1" is never answered by "X-offset:12".
  const bool whole = std::strchr(text, ':') != nullptr;
  for (const sdp_attribute *a = sdp->attributes; a; a = a->next)
    if (whole ? (a->value && std::strcmp(a->value, text) == 0) : starts_with(a->value, text))
      return 0;
  return VBC_ERR_NOTFOUND;
}

char *sdp_getattribval(const sdp_packet *sdp, const char *name) {
  // A description without attributes simply has no value; only a missing record is a
  // programming error.
  VBC_ASSERT(sdp != nullptr && name != nullptr, "sdp != ((void *)0) && name != ((void *)0)");
  char key[128];
  int n = std::snprintf(key, sizeof key, "%s:", name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof key) {
    if (dbg(3)) trace_printf("libvbc:%s: Attribute name too long\n", "sdp_getattribval");
    return nullptr;
  }
  for (const sdp_attribute *a = sdp->attributes; a; a = a->next)
    if (std::strncmp(a->value, key, static_cast<size_t>(n)) == 0) return a->value + n;
  return nullptr;
}

sdp_packet *sap_parsehdr(const struct mc_channel *packet) {
  VBC_ASSERT(packet != nullptr, "packet != ((void *)0)");
  const bool trace = dbg(3);
  if (packet->length < static_cast<int>(kSapMinimum)) {
    if (trace) trace_printf("libvbc:%s: Packet too small to be a SAP header!\n", "sap_parsehdr");
    return nullptr;
  }
  if (packet->length >= MC_BUFFER_SIZE) {
    if (trace) trace_printf("libvbc:%s: Packet too large (%d)\n", "sap_parsehdr", packet->length);
    return nullptr;
  }
  // Everything below reads only the datagram's own bytes.
  std::string_view dgram(reinterpret_cast<const char *>(packet->buffer), static_cast<size_t>(packet->length));
  const auto b0 = static_cast<unsigned char>(dgram[0]);
  const unsigned v = b0 >> 5, a = (b0 >> 4) & 1, r = (b0 >> 3) & 1, t = (b0 >> 2) & 1, e = (b0 >> 1) & 1,
                 c = b0 & 1;
  const unsigned auth = static_cast<unsigned char>(dgram[1]);
  std::string_view rest = dgram.substr(kSapHeader);
  std::string_view type = rest.substr(0, std::min(rest.find('\0'), rest.size()));
  if (trace) {
    uint16_t hash;
    std::memcpy(&hash, dgram.data() + 2, sizeof hash);
    in_addr src;
    std::memcpy(&src, dgram.data() + 4, sizeof src);
    char from[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &src, from, sizeof from);
    trace_printf_pre(" >> Received SAP announcement [ %03d:%d:%d:%d:%d:%d | %d | %d | %s | %.*s ]\n", v, a, r, t,
                     e, c, auth, hash, from, static_cast<int>(type.size()), type.data());
  }
  if (v != 1) {
    if (trace) trace_printf_pre(" >> Discarding (only SAP version %d supported)\n", 1);
    return nullptr;
  }
  if (a) {
    if (trace) trace_printf_pre(" >> Discarding (IPv6 not supported)\n");
    return nullptr;
  }
  if (t) {
    if (trace) trace_printf_pre(" >> Discarding (explicit deletion announcement)\n");
    return nullptr;
  }
  if (e) {
    if (trace) trace_printf_pre(" >> Discarding (encrypted announcements not supported)\n");
    return nullptr;
  }
  if (auth) {
    if (trace)
      trace_printf("libvbc:%s:  >> Discarding (optional authentication data not supported)\n", "sap_parsehdr");
    return nullptr;
  }
  // The payload type must be the whole NUL-terminated text "application/sdp" inside the
  // datagram; some servers leave it out and start the SDP at once.
  std::string_view sdp_text;
  if (type == kPayloadType && type.size() < rest.size()) {
    sdp_text = rest.substr(type.size() + 1);
  } else if (rest.substr(0, 3) == "v=0") {
    if (trace) trace_printf_pre(" >> Warning! NULL payload type (OK)\n");
    sdp_text = rest;
  } else {
    if (trace) trace_printf_pre(" >> Discarding (only payload type '%s' supported)\n", kPayloadType.data());
    return nullptr;
  }
  std::array<char, MC_BUFFER_SIZE> text{};  // the datagram is shorter, so this stays terminated
  sdp_text.copy(text.data(), std::min(sdp_text.size(), text.size() - 1));
  sdp_packet *sdp = sdp_read_packet(text.data());
  if (!sdp && trace) trace_printf_pre(" >> Discarding (failed to read SDP data)\n");
  return sdp;
}

}  // extern "C"
