// sapget's SAP packet and SDP reading on arbitrary bytes. The input is tried both as a whole SAP
// packet and as the SDP text alone; the text behind a valid SAP header must read the same as the
// text on its own, and an accepted announcement carries everything a download needs.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "announcement.hpp"
#include "fuzz_check.hpp"

namespace {

bool no_space(const std::string &s) {
  for (unsigned char c : s)
    if (std::isspace(c)) return false;
  return true;
}

void check_accepted(const sapget::announcement &a) {
  FUZZ_CHECK(!a.session.empty() && no_space(a.session));
  FUZZ_CHECK(!a.digest.empty() && no_space(a.digest));
  FUZZ_CHECK(!a.version_text.empty() && no_space(a.version_text));
  FUZZ_CHECK(a.block_size > 0 && a.block_count > 0);
  FUZZ_CHECK(a.port > 0 && a.port <= 65535);
  FUZZ_CHECK(!a.address.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > sapget::max_packet) return 0;
  sapget::announcement whole;
  if (sapget::parse_sap_packet({data, size}, whole)) check_accepted(whole);

  std::string_view text(reinterpret_cast<const char *>(data), size);
  sapget::announcement alone;
  const bool ok = sapget::parse_sdp(text, alone);
  if (ok) check_accepted(alone);

  // The same text behind a plain header (version 1, hash 0x1234, IPv4 origin) and with the
  // optional payload type: both must give what the text alone gives.
  if (text.find('\0') != std::string_view::npos) return 0;
  for (bool typed : {false, true}) {
    std::vector<uint8_t> packet = {0x20, 0, 0x12, 0x34, 127, 0, 0, 1};
    if (typed) {
      const char type[] = "application/sdp";
      packet.insert(packet.end(), type, type + sizeof type);  // with its NUL
    }
    packet.insert(packet.end(), data, data + size);
    sapget::announcement framed;
    const bool framed_ok = sapget::parse_sap_packet(packet, framed);
    // Without the type, a text that does not start with "v=0" is not taken as SDP.
    if (!typed && !text.starts_with("v=0")) {
      FUZZ_CHECK(!framed_ok);
      continue;
    }
    FUZZ_CHECK(framed_ok == ok);
    if (ok) {
      FUZZ_CHECK(framed.session == alone.session && framed.digest == alone.digest);
      FUZZ_CHECK(framed.block_size == alone.block_size && framed.block_count == alone.block_count);
      FUZZ_CHECK(framed.address == alone.address && framed.port == alone.port);
      FUZZ_CHECK(framed.id == alone.id && framed.version == alone.version);
    }
  }
  return 0;
}
