// Internal helpers of the carousel units of libvbc: assertions that name the unit and function,
// the "debug" trace level test, and strict decimal parsing of text from the network.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "mcget.h"

namespace vbc {

enum class num { ok, none, range };

// Reads the decimal digits at the start of `s` into `out`; `used` is the number of digits.
// none: no digit; range: the value does not fit 32 bits.
inline num leading_u32(std::string_view s, uint32_t &out, size_t &used) {
  uint64_t v = 0;
  size_t i = 0;
  bool over = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > UINT32_MAX) over = true, v = UINT32_MAX;
  }
  used = i;
  out = static_cast<uint32_t>(v);
  if (i == 0) return num::none;
  return over ? num::range : num::ok;
}

// The receive step every carousel reader shares: the next datagram on `ch`, with a retry budget
// for receive failures that the caller keeps for the whole download or search. A failure with
// budget left is traced "mcget() failed - retrying", and the channel is closed, left alone for
// two seconds and opened again on `group`:`port`. Returns 0 with a datagram, the failure's code
// once the budget is spent ("mcget() failed - giving up", with the "libvbc:<fn>:" prefix unless
// `bare_give_up`), or VBC_ERR_CHANNEL when the channel cannot be opened again.
int receive_retrying(mc_channel &ch, const char *group, int port, int &budget, const char *fn,
                     bool bare_give_up = false);

// Reads an SDP file that sdp2file wrote. Such a file holds the media and attribute lines in the
// order of the record's lists (the announcement's last line first, the one every lookup takes)
// and a port count as "port /count"; the record read back has the announcement's lists, so every
// lookup gives what the announcement gave. A file written in announcement order without
// duplicate lines reads the same either way. Null when the text is not a description.
sdp_packet *read_sdp_file(const char *text);

// The SAP search's memory of announcements heard: sap_forget drops the remembered announcement
// of `sdp`'s session (its object was found updated, so the next search must listen afresh);
// sap_forget_all drops everything.
void sap_forget(const sdp_packet *sdp);
void sap_forget_all();

// A whole text that is a clean decimal number (at least one digit, nothing after it).
inline bool clean_u32(std::string_view s, uint32_t &out) {
  size_t used = 0;
  return leading_u32(s, out, used) == num::ok && used == s.size();
}
inline bool clean_u32(const char *text, uint32_t &out) {
  return text != nullptr && clean_u32(std::string_view(text), out);
}

}  // namespace vbc
