// The fields of a carousel's description that every carousel reader needs (the download and the
// two carousel searches): object version, object index, block size, port and group, and for a
// download the file size and MD5 sum. One reader, so every reader refuses the same descriptions
// by the same rules; only the wording of its messages differs between the callers.
#pragma once

#include <arpa/inet.h>

#include <cstdint>

#include "sdp.h"

namespace vela::vbc {

struct CarouselFields {
  uint32_t version = 0;    // o= session version
  uint32_t index = 0;      // X-index
  uint32_t blocksize = 0;  // X-blocksize, datagram size with its 12-byte header
  uint32_t size = 0;       // X-size (downloads only)
  int port = 0;            // of the media line the caller names
  char *md5 = nullptr;     // X-MD5, points into the description (downloads only)
  char group[INET_ADDRSTRLEN] = {};  // c= group, dotted
};

// How one caller words its refusals: `fn` names it in prefixed messages; "Failed to locate
// index/blocksize attribute" is written without the prefix when `bare_missing`; `version_error`
// and `port_error` are the texts (prefixed, without line end) for a bad version and a missing
// port; `download` also reads X-size and X-MD5 and refuses ports above 65535.
struct FieldWording {
  const char *fn;
  bool bare_missing;
  const char *version_error;
  const char *port_error;
  bool download;
};

// Reads the fields of `sdp` for the carousel named `media`: 0, -1 (a field that is not a clean
// number, a block size without payload or above a datagram, a zero file size) or -4 (an attribute
// or the port missing), each refusal traced at level 3.
int read_carousel_fields(const sdp_packet *sdp, const char *media, const FieldWording &wording,
                         CarouselFields &f);

}  // namespace vela::vbc
