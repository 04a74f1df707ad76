// The carousel fields of a description (see carousel_fields.hpp).
#include "carousel_fields.hpp"

#include "mc_channel.h"
#include "vbc_num.hpp"
#include "vbc_trace.h"

using namespace vela::vbc;

namespace {

// Prints nothing below trace level 3. With `bare_missing`, the message goes out through
// trace_printf_pre, without the "libvbc:fn:" prefix.
void missing(const FieldWording &w, const char *what) {
  if (!dbg(3)) return;
  if (w.bare_missing) trace_printf_pre("Failed to locate %s attribute\n", what);
  else trace_printf("libvbc:%s: Failed to locate %s attribute\n", w.fn, what);
}

}  // namespace

int vela::vbc::read_carousel_fields(const sdp_packet *sdp, const char *media, const FieldWording &w,
                              CarouselFields &f) {
  // The o= session version must be a clean 32-bit number; anything else is refused, not treated as
  // missing.
  if (!clean_u32(sdp->origin.session_version, f.version)) {
    VBC_ERR(3, w.fn, "%s\n", w.version_error);
    return VBC_ERR_REFUSED;
  }
  const char *v = sdp_getattribval(sdp, "X-index");
  if (!v) {
    missing(w, "index");
    return VBC_ERR_SDP;
  }
  // A present but malformed X-index is a refusal (VBC_ERR_REFUSED), unlike an absent one
  // (VBC_ERR_SDP).
  if (!clean_u32(v, f.index)) {
    VBC_ERR(3, w.fn, "Trouble running strtoul on index attribute\n");
    return VBC_ERR_REFUSED;
  }
  if (!(v = sdp_getattribval(sdp, "X-blocksize"))) {
    missing(w, "blocksize");
    return VBC_ERR_SDP;
  }
  // A block must carry payload and fit a datagram that mcget accepts.
  if (!clean_u32(v, f.blocksize) || f.blocksize <= MC_BLOCK_HEADER || f.blocksize >= MC_BUFFER_SIZE) {
    VBC_ERR(3, w.fn, "Trouble running strtoul on blocksize attribute\n");
    return VBC_ERR_REFUSED;
  }
  if (w.download) {
    if (!(v = sdp_getattribval(sdp, "X-size"))) {
      VBC_ERR(3, w.fn, "Failed to locate size attribute\n");
      return VBC_ERR_SDP;
    }
    // A zero size is refused because a download of nothing has no blocks to wait for.
    if (!clean_u32(v, f.size) || f.size == 0) {
      VBC_ERR(3, w.fn, "Trouble running strtoul on size attribute\n");
      return VBC_ERR_REFUSED;
    }
  }
  f.port = sdp_getport(sdp, media);
  // A port of 0 or below means the media line is missing. Only downloads also refuse ports above
  // 65535.
  if (f.port <= 0 || (w.download && f.port > 65535)) {
    VBC_ERR(3, w.fn, "%s\n", w.port_error);
    return VBC_ERR_SDP;
  }
  if (w.download && !(f.md5 = sdp_getattribval(sdp, "X-MD5"))) {
    VBC_ERR(3, w.fn, "Failed to locate MD5 attribute\n");
    return VBC_ERR_SDP;
  }
  // The c= address is written in dotted form into `f.group`, which INET_ADDRSTRLEN sizes for any
  // IPv4 address.
  in_addr group = sdp->connection.address;
  inet_ntop(AF_INET, &group, f.group, sizeof f.group);
  return VBC_OK;
}
