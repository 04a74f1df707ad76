// SAP announcement search: listens on the SAP group and returns the first description that
// meets every criterion of the caller.
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <vector>

#include "mcget.h"
#include "sdp.h"
#include "vbc_internal.hpp"

namespace {

constexpr int kRetries = 3;

bool meets(const sdp_packet *sdp, char letter, const char *arg) {
  switch (letter) {
    case 'm': return sdp_getport(sdp, arg) > 0;
    case 'a': return sdp_matchAttr(sdp, arg) == 0;
    case 's': return sdp->name && std::strncmp(sdp->name, arg, std::strlen(arg)) == 0;
    default: return false;
  }
}

size_t criteria_met(const sdp_packet *sdp, const char *format, const std::vector<const char *> &args) {
  size_t met = 0;
  for (size_t i = 0; format[i]; ++i) {
    if (meets(sdp, format[i], args[i])) ++met;
    else if (!std::strchr("mas", format[i]) && vbc::dbg(3))
      trace_printf("libvbc:%s: Unrecognized format identifier - ignoring\n", "sdpget");
  }
  return met;
}

// True once the search has run longer than its limit.
bool expired(time_t start, int timeout) {
  time_t now = time(nullptr);
  return now == static_cast<time_t>(-1) || start + timeout < now;
}

sdp_packet *search(mc_channel &ch, const char *host, int port, int timeout, const char *format,
                   const std::vector<const char *> &args) {
  const time_t start = time(nullptr);
  if (start == static_cast<time_t>(-1)) {
    if (vbc::dbg(3)) trace_printf("libvbc:%s: Failed to set time\n", "sdpget");
    return nullptr;
  }
  const size_t wanted = std::strlen(format);
  int budget = kRetries;
  for (;;) {
    if (vbc::receive_retrying(ch, host, port, budget, "sdpget") != 0) return nullptr;
    sdp_packet *sdp = sap_parsehdr(&ch);
    if (!sdp) {
      if (vbc::dbg(3)) trace_printf_pre(" >> Discarding (invalid SDP)\n");
      // An unbroken stream of invalid announcements must not keep the search alive.
      if (expired(start, timeout)) return nullptr;
      continue;
    }
    if (criteria_met(sdp, format, args) == wanted) return sdp;
    if (vbc::dbg(3)) trace_printf_pre(" >> Discarding (SDP does not match search criteria)\n");
    sdp_free_pkt(sdp);
    if (expired(start, timeout)) return nullptr;
  }
}

}  // namespace

extern "C" sdp_packet *sdpget(const char *host, int port, int timeout, const char *format, ...) {
  VBC_ASSERT(host != nullptr, "host != ((void *)0)");
  VBC_ASSERT(format != nullptr, "format != ((void *)0)");
  // One argument per letter of the format; the caller's terminating null is not read.
  std::vector<const char *> args;
  const size_t n = std::strlen(format);
  va_list ap;
  va_start(ap, format);
  try {
    args.reserve(n);
  } catch (...) {
    va_end(ap);
    return nullptr;
  }
  for (size_t i = 0; i < n; ++i) {
    const char *curarg = va_arg(ap, const char *);
    VBC_ASSERT(curarg != nullptr, "curarg != ((void *)0)");
    args.push_back(curarg);
  }
  va_end(ap);

  mc_channel ch;
  if (open_mcchannel(&ch, host, port) != 0) {
    if (vbc::dbg(3)) trace_printf("libvbc:%s: Failed to open socket!\n", "sdpget");
    return nullptr;
  }
  sdp_packet *found = search(ch, host, port, timeout, format, args);
  close_mcchannel(&ch);
  return found;
}
