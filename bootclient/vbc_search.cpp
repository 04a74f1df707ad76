// The two carousel searches of a boot: the Serials object gives this box's offset, the Sessions
// object of that offset its session entry. Both read the carousel datagram by datagram and stop
// at this box's entry instead of downloading the whole object.
#include "vbc_search.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "carousel_fields.hpp"
#include "mc_channel.h"
#include "mc_receive.hpp"
#include "sdp.h"
#include "sessions_reader.hpp"
#include "sessionstream.hpp"
#include "vbc_trace.h"
#include "vela/clock.hpp"

namespace vela::vbc {

using namespace vela::sessions;

// ---- carousel reception shared by both searches ----

namespace {

// One carousel channel with the searches' retry budget: three receive failures end a search;
// the first two close the channel, wait two seconds and open it again.
class Carousel {
 public:
  explicit Carousel(const char *fn) : fn_(fn) {
    std::memset(&ch_, 0, sizeof ch_);
    ch_.socket = -1;
  }
  ~Carousel() {
    if (ch_.socket != -1) close_mcchannel(&ch_);
  }
  Carousel(const Carousel &) = delete;
  Carousel &operator=(const Carousel &) = delete;

  int open(const char *group, int port) {
    group_ = group;
    port_ = port;
    if (open_mcchannel(&ch_, group, port) != 0) {
      VBC_ERR(3, fn_, "Failed to open socket\n");
      return VBC_ERR_CHANNEL;
    }
    return 0;
  }
  // 0 with a datagram, or the last receive failure's code once the budget is spent (-2 for a
  // failed re-open).
  int next() { return receive_retrying(ch_, group_.c_str(), port_, budget_, fn_); }
  const mc_channel *channel() const { return &ch_; }
  std::span<const std::uint8_t> data() const {
    return {reinterpret_cast<const std::uint8_t *>(ch_.buffer), static_cast<std::size_t>(ch_.length)};
  }

 private:
  const char *fn_;
  mc_channel ch_;
  std::string group_;
  int port_ = 0;
  int budget_ = 3;
};

// How each search words its refusals of a description.
const FieldWording kSerialsWording{"serials", false, "Trouble running strtoul() on version number",
                                          "Failed on port extraction", false};
const FieldWording kSessionsWording{"sessions", true, "Trouble running strtoul() on version number",
                                           "Failed to locate port number in SDP", false};

// The discard counter: the clock is read once per 50 counted datagrams; true when no useful
// datagram came for more than 300 seconds (on the monotonic clock, which setting the calendar
// clock does not move).
struct Silence {
  std::int64_t last = vela::clock().monotonic_ms();
  int discard = 50;
  void useful() { last = vela::clock().monotonic_ms(); }
  bool expired() {
    if (--discard > 0) return false;
    discard = 50;
    return vela::clock().monotonic_ms() - last > 300 * 1000;
  }
};

void timed_out() {
  VBC_LOG(3, "*** Download from carousel timed out after %d seconds: unable to locate object (or "
             "incoming data might be corrupt)\n", 300);
}

// Counts carousel turns by the first block number seen.
struct Passes {
  std::uint32_t first = 0;
  int count = 0;
};

}  // namespace

}  // namespace vela::vbc

using namespace vela::vbc;
using vela::sessions::get_be32;

extern "C" int serials(sdp_packet *sdp, int *offset, const boot_ctx *ctx) {
  assert(sdp != nullptr && offset != nullptr && ctx != nullptr);
  static const char fn[] = "serials";
  CarouselFields p;
  if (int rc = read_carousel_fields(sdp, "X-velaboot-serials", kSerialsWording, p); rc != 0)
    return rc;
  Carousel rx(fn);
  if (rx.open(p.group, p.port) != 0) return VBC_ERR_CHANNEL;
  Silence silence;
  Passes passes;
  for (;;) {
    if (int rc = rx.next(); rc != 0) return rc;
    const auto d = rx.data();
    const bool foreign = d.size() < vela::sessions::header_size || get_be32(&d[4]) != p.index;
    if (foreign || d.size() != p.blocksize) {
      if (foreign) VBC_LOG(3, " >> Discarding packet (wrong object number)\n");
      else VBC_ERR(3, fn, " >> WARNING! Received block is of unexpected size - discarding\n");
      if (silence.expired()) {
        timed_out();
        return VBC_ERR_SILENCE;
      }
      continue;
    }
    if (get_be32(&d[0]) != p.version) return VBC_ERR_UPDATED;
    const std::uint32_t blk = get_be32(&d[8]);
    if (passes.first == 0) {
      passes.first = blk;
    } else if (blk == passes.first && ++passes.count >= 6) {
      return VBC_ERR_NOTFOUND;
    }
    for (std::size_t pos = 12; pos + 5 <= d.size(); pos += 5) {
      const std::uint32_t serial = get_be32(&d[pos]);
      VBC_LOG(2, "    Parsing Serials block [%u:%u:%u] -> %u (%u)", p.version, p.index, blk, serial,
              d[pos + 4]);
      if (serial == ctx->serialno) {
        *offset = d[pos + 4];
        VBC_LOG(2, " << MATCH!\n");
        return 0;
      }
      VBC_LOG(2, "\n");
    }
    VBC_LOG(2, "\n");
    silence.useful();
  }
}

extern "C" int sessions(sdp_packet *sdp, boot_ctx *ctx, pdata *pd) {
  assert(sdp != nullptr && ctx != nullptr && pd != nullptr);
  static const char fn[] = "sessions";
  CarouselFields p;
  if (int rc = read_carousel_fields(sdp, "X-velaboot-sessions", kSessionsWording, p); rc != 0)
    return rc;
  if (p.blocksize < vela::sessions::min_blocksize) {
    VBC_ERR(3, fn, "Block size %u cannot carry a session list (at least %zu bytes needed)\n",
            p.blocksize, vela::sessions::min_blocksize);
    return VBC_ERR_REFUSED;
  }
  Carousel rx(fn);
  if (rx.open(p.group, p.port) != 0) return VBC_ERR_CHANNEL;
  Silence silence;
  Passes passes;
  SessionsReader reader(ctx->serialno, p.blocksize);
  for (;;) {
    if (rx.next() != 0) return VBC_ERR_CHANNEL;
    if (silence.expired()) {
      timed_out();
      return VBC_ERR_SILENCE;
    }
    const auto d = rx.data();
    if (d.size() != p.blocksize) {
      VBC_LOG(3, " >> Discarding block (unexpected block size!)\n");
      continue;
    }
    if (get_be32(&d[4]) != p.index) {
      VBC_LOG(3, " >> Discarding packet (wrong object number)\n");
      continue;
    }
    if (get_be32(&d[0]) != p.version) return VBC_ERR_UPDATED;
    const std::uint32_t blk = get_be32(&d[8]);
    if (passes.first == 0) {
      passes.first = blk;
    } else if (blk == passes.first) {
      if (passes.count >= 6) return VBC_ERR_NOTFOUND;
      ++passes.count;
    }
    const auto before = reader.state();
    const auto r = reader.feed(d);
    if (r == SessionsReader::SPLIT_BEGAN) passes.count = 0;
    if (r != SessionsReader::MORE || reader.state() != before ||
        before == SessionsReader::WAIT_NEXT || before == SessionsReader::SCAN)
      silence.useful();
    if (r == SessionsReader::FOUND) {
      std::memcpy(pd->cfgname, reader.cfgname().data(), sizeof pd->cfgname);
      std::memcpy(ctx->xorkey, reader.xorkey().data(), sizeof ctx->xorkey);
      std::memcpy(ctx->aeskey, reader.aeskey().data(), sizeof ctx->aeskey);
      return 0;
    }
  }
}
