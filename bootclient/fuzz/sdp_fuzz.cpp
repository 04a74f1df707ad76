// SDP descriptions and SAP announcements on arbitrary bytes. The input is read as an SDP text and,
// with a SAP header in front, as a received announcement: both must give the same record. A record
// is written with sdp2file, and the queries stay inside it.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "mcget.h"
#include "scratch.hpp"
#include "sdp.h"

namespace {

bool same_text(const char *a, const char *b) { return (!a && !b) || (a && b && std::strcmp(a, b) == 0); }

// `reversed`: b's lists hold the lines in the opposite order.
void check_same(const sdp_packet *a, const sdp_packet *b, bool reversed) {
  FUZZ_CHECK(a->version == b->version);
  FUZZ_CHECK(same_text(a->origin.username, b->origin.username));
  FUZZ_CHECK(same_text(a->origin.session_id, b->origin.session_id));
  FUZZ_CHECK(same_text(a->origin.session_version, b->origin.session_version));
  FUZZ_CHECK(same_text(a->origin.address, b->origin.address));
  FUZZ_CHECK(same_text(a->name, b->name));
  FUZZ_CHECK(a->connection.address.s_addr == b->connection.address.s_addr);
  FUZZ_CHECK(a->connection.ttl == b->connection.ttl && a->connection.num_addr == b->connection.num_addr);
  FUZZ_CHECK(same_text(a->information, b->information) && same_text(a->uri, b->uri));
  FUZZ_CHECK(a->bandwidth == b->bandwidth);
  FUZZ_CHECK(a->time.start == b->time.start && a->time.stop == b->time.stop);
  std::vector<const sdp_media *> ma, mb;
  for (const sdp_media *m = a->media; m; m = m->next) ma.push_back(m);
  for (const sdp_media *m = b->media; m; m = m->next) mb.push_back(m);
  if (reversed) std::reverse(mb.begin(), mb.end());
  FUZZ_CHECK(ma.size() == mb.size());
  for (size_t i = 0; i < ma.size(); ++i) {
    FUZZ_CHECK(same_text(ma[i]->media, mb[i]->media) && same_text(ma[i]->transport, mb[i]->transport));
    FUZZ_CHECK(same_text(ma[i]->format, mb[i]->format));
    FUZZ_CHECK(ma[i]->port == mb[i]->port && ma[i]->num_ports == mb[i]->num_ports);
  }
  std::vector<const sdp_attribute *> xa, xb;
  for (const sdp_attribute *x = a->attributes; x; x = x->next) xa.push_back(x);
  for (const sdp_attribute *x = b->attributes; x; x = x->next) xb.push_back(x);
  if (reversed) std::reverse(xb.begin(), xb.end());
  FUZZ_CHECK(xa.size() == xb.size());
  for (size_t i = 0; i < xa.size(); ++i) FUZZ_CHECK(same_text(xa[i]->value, xb[i]->value));
}

void query(const sdp_packet *p) {
  for (const sdp_media *m = p->media; m; m = m->next)
    if (m->format) sdp_getport(p, m->format);
  for (const sdp_attribute *a = p->attributes; a; a = a->next) {
    if (!a->value) continue;
    sdp_matchAttr(p, a->value);
    if (const char *colon = std::strchr(a->value, ':')) {
      const std::string name(a->value, static_cast<size_t>(colon - a->value));
      if (const char *v = sdp_getattribval(p, name.c_str())) {
        // The value points into one of the record's own attribute texts.
        bool inside = false;
        for (const sdp_attribute *b = p->attributes; b && !inside; b = b->next)
          inside = b->value && v >= b->value && v <= b->value + std::strlen(b->value);
        FUZZ_CHECK(inside);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size >= MC_BUFFER_SIZE - 8) return 0;
  const std::string text(reinterpret_cast<const char *>(data), size);
  sdp_packet *p = sdp_read_packet(text.c_str());

  // As an announcement: plain SAP header (version 1, IPv4 origin, hash 0x1234) and the text.
  static mc_channel ch;
  std::memset(&ch, 0, sizeof ch);
  ch.socket = -1;
  const uint8_t header[8] = {0x20, 0, 0x12, 0x34, 10, 0, 0, 1};
  std::memcpy(ch.buffer, header, sizeof header);
  std::memcpy(ch.buffer + 8, data, size);
  ch.length = static_cast<int>(size + 8);
  if (sdp_packet *q = sap_parsehdr(&ch)) {
    if (p && text.find('\0') == std::string::npos) check_same(p, q, false);
    sdp_free_pkt(q);
  }
  // And the raw bytes as a whole announcement, header included.
  std::memset(&ch, 0, sizeof ch);
  ch.socket = -1;
  std::memcpy(ch.buffer, data, size);
  ch.length = static_cast<int>(size);
  if (sdp_packet *q = sap_parsehdr(&ch)) sdp_free_pkt(q);

  if (!p) return 0;
  query(p);
  // The written file is the start scripts' format (lossy by design: counts and list order change),
  // so only its writing is checked here.
  const std::string path = std::string(vela::fuzz::scratch_dir()) + "/written.sdp";
  FUZZ_CHECK(sdp2file(path.c_str(), p) == 0);
  sdp_free_pkt(p);
  return 0;
}
