// The two carousel searches of a boot: the Serials object gives this box's offset, the Sessions
// object of that offset its session entry. Both read the carousel datagram by datagram and stop
// at this box's entry instead of downloading the whole object.
#include <arpa/inet.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "mcget.h"
#include "rsa.h"
#include "sdp.h"
#include "sessionstream.h"
#include "vbc_internal.hpp"
#include "vbc_stages.h"

namespace vela::vbc {

using namespace vela::sessions;

// ---- session list reader ----

bool SessionsReader::fill(std::span<const std::uint8_t> d, std::size_t pos, std::uint8_t *dest,
                          std::size_t n, std::size_t &got) const {
  const std::size_t k = block_index();
  const std::size_t begin = block_begin(blocksize_, k);
  const std::size_t end = block_end(blocksize_, k);
  const std::size_t p = pos + got;
  if (got < n && p >= begin && p < end) {
    const std::size_t count = std::min(n - got, end - p);
    std::memcpy(dest + got, d.data() + block_offset(k) + (p - begin), count);
    got += count;
  }
  return got == n;
}

SessionsReader::Feed SessionsReader::feed(std::span<const std::uint8_t> d) {
  assert(d.size() == blocksize_ && blocksize_ >= min_blocksize);
  const std::uint32_t blk = get_be32(&d[8]);
  switch (state_) {
    case WAIT_NEXT:
      if (blk == cur_block_ + 1) {
        cur_block_ = blk;
        return scan(d);
      }
      VBC_LOG(2, " >> WARNING! Packet loss detected (expected block %u - got %u)\n"
                 "    *** Resetting state ***\n", cur_block_ + 1, blk);
      state_ = WAIT_START;
      if (get_be32(&d[12]) != start_block_type) return MORE;
      [[fallthrough]];  // a new start block begins the list again at once
    case WAIT_START:
    case DONE: {
      state_ = WAIT_START;
      if (get_be32(&d[12]) != start_block_type) {
        VBC_LOG(3, " >> Discarding packet (not a start block)\n");
        return MORE;
      }
      const std::uint32_t count = get_be32(&d[16]);
      if (count == 0) {
        VBC_LOG(3, " >> Start block received - discarding (entrycount is zero)\n");
        return MORE;
      }
      std::array<char, 32> name{};
      std::memcpy(name.data(), &d[name_offset], name.size());
      if (name.back() != '\0' || name[0] == '\0') {
        VBC_LOG(3, " >> Start block received - discarding (configuration object name %s)\n",
                name[0] == '\0' ? "is empty" : "is not terminated");
        return MORE;
      }
      cfgname_ = name;
      entrycount_ = count;
      seen_ = 0;
      start_block_ = cur_block_ = blk;
      VBC_LOG(3, " >> Start block received (%u entries, configuration object '%s')\n", count,
              cfgname_.data());
      return scan(d);
    }
    case SERIAL_SPLIT: {
      if (blk != cur_block_ + 1) {
        VBC_LOG(3, " >> Discarding (not next block for serial split)\n");
        return MORE;
      }
      cur_block_ = blk;
      if (!fill(d, entry_pos(seen_), serial_.data(), serial_.size(), got_)) return MORE;
      ++seen_;
      const std::uint32_t serial = get_be32(serial_.data());
      VBC_LOG(3, " >> Splitted serial was: %u", serial);
      if (serial == serialno_) {
        VBC_LOG(3, " - MATCH!\n");
        return read_xor(d, true);
      }
      VBC_LOG(3, "\n");
      if (seen_ == entrycount_) {
        state_ = WAIT_START;
        return MORE;
      }
      return scan(d);
    }
    case XOR_SPLIT:
    case AES_SPLIT:
      if (blk != cur_block_ + 1) {
        VBC_LOG(3, " >> Discarding (not next block for %s split)\n",
                state_ == XOR_SPLIT ? "XOR" : "AES");
        return MORE;
      }
      cur_block_ = blk;
      return state_ == XOR_SPLIT ? read_xor(d, false) : read_aes(d, false);
    case SCAN:
    case XOR:
    case AES:
      break;  // never waiting for a datagram
  }
  return MORE;
}

SessionsReader::Feed SessionsReader::scan(std::span<const std::uint8_t> d) {
  state_ = SCAN;
  for (;;) {
    const std::size_t pos = entry_pos(seen_);
    if (pos >= block_end(blocksize_, block_index())) {
      state_ = WAIT_NEXT;  // this datagram is used up; the entry starts in a later block
      return MORE;
    }
    got_ = 0;
    if (!fill(d, pos, serial_.data(), serial_.size(), got_)) {
      VBC_LOG(3, " >> Serial split (%zu bytes read)\n", got_);
      state_ = SERIAL_SPLIT;
      return MORE;
    }
    ++seen_;
    const std::uint32_t serial = get_be32(serial_.data());
    VBC_LOG(2, "    Parsing Sessions block [%u:%u:%u] -> serial %u: %u", get_be32(&d[0]),
            get_be32(&d[4]), cur_block_, seen_, serial);
    if (serial == serialno_) {
      VBC_LOG(2, " << MATCH!\n");
      return read_xor(d, true);
    }
    VBC_LOG(2, "\n");
    if (seen_ == entrycount_) {  // list exhausted: read it again from the next start block
      seen_ = 0;
      state_ = WAIT_START;
      return MORE;
    }
  }
}

SessionsReader::Feed SessionsReader::read_xor(std::span<const std::uint8_t> d, bool first) {
  if (first) {
    VBC_LOG(3, " >> Extracting XOR key\n");
    got_ = 0;
  }
  state_ = XOR;
  if (!fill(d, xor_pos(seen_ - 1), xor_.data(), xor_.size(), got_)) {
    VBC_LOG(3, " >> XOR key split (%zu bytes read)\n", got_);
    state_ = XOR_SPLIT;
    return SPLIT_BEGAN;
  }
  if (::vbc::dbg(3)) {
    char text[2 * 64 + 1];
    rsa_xor_to_string(xor_.data(), text, 512);
    trace_printf_pre(" >> XOR: %s\n", text);
  }
  return read_aes(d, true);
}

SessionsReader::Feed SessionsReader::read_aes(std::span<const std::uint8_t> d, bool first) {
  if (first) {
    VBC_LOG(3, " >> Extracting encrypted AES key\n");
    got_ = 0;
  }
  state_ = AES;
  if (!fill(d, aes_pos(seen_ - 1), aes_.data(), aes_.size(), got_)) {
    VBC_LOG(3, " >> AES key split (%zu bytes read)\n", got_);
    state_ = AES_SPLIT;
    return SPLIT_BEGAN;
  }
  VBC_LOG(3, " >> Encrypted AES key retrieved\n");
  state_ = DONE;
  return FOUND;
}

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
  int next() { return ::vbc::receive_retrying(ch_, group_.c_str(), port_, budget_, fn_); }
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

struct CarouselParams {
  std::uint32_t version = 0;
  std::uint32_t index = 0;
  std::uint32_t blocksize = 0;
  int port = 0;
  char group[INET_ADDRSTRLEN] = {};
};

// Reads what both searches need from the description; 0 or the search's result code.
int carousel_params(sdp_packet *sdp, const char *fn, const char *media, bool prefixed_missing,
                    CarouselParams &p) {
  if (!::vbc::clean_u32(sdp->origin.session_version, p.version)) {
    VBC_ERR(3, fn, "Trouble running strtoul() on version number\n");
    return -1;
  }
  const char *index = sdp->attributes ? sdp_getattribval(sdp, "X-index") : nullptr;
  if (!index) {
    if (prefixed_missing) VBC_ERR(3, fn, "Failed to locate index attribute\n");
    else VBC_LOG(3, "Failed to locate index attribute\n");
    return VBC_ERR_SDP;
  }
  if (!::vbc::clean_u32(index, p.index)) {
    VBC_ERR(3, fn, "Trouble running strtoul on index attribute\n");
    return -1;
  }
  const char *bs = sdp_getattribval(sdp, "X-blocksize");
  if (!bs) {
    if (prefixed_missing) VBC_ERR(3, fn, "Failed to locate blocksize attribute\n");
    else VBC_LOG(3, "Failed to locate blocksize attribute\n");
    return VBC_ERR_SDP;
  }
  if (!::vbc::clean_u32(bs, p.blocksize) || p.blocksize <= header_size || p.blocksize >= 4096) {
    VBC_ERR(3, fn, "Trouble running strtoul on blocksize attribute\n");
    return -1;
  }
  p.port = sdp->media ? sdp_getport(sdp, media) : VBC_ERR_NOTFOUND;
  if (p.port <= 0) {
    VBC_ERR(3, fn, "%s\n", prefixed_missing ? "Failed on port extraction"
                                           : "Failed to locate port number in SDP");
    return VBC_ERR_SDP;
  }
  in_addr a{};
  a = sdp->connection.address;
  inet_ntop(AF_INET, &a, p.group, sizeof p.group);
  return 0;
}

// The discard counter: the clock is read once per 50 counted datagrams; true when no useful
// datagram came for more than 300 seconds.
struct Silence {
  std::time_t last = 0;
  int discard = 50;
  bool expired() {
    if (--discard > 0) return false;
    discard = 50;
    const std::time_t now = std::time(nullptr);
    return std::labs(static_cast<long>(now - last)) >= 301;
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
  CarouselParams p;
  if (int rc = carousel_params(sdp, fn, "X-velaboot-serials", true, p); rc != 0) return rc;
  Carousel rx(fn);
  if (rx.open(p.group, p.port) != 0) return VBC_ERR_CHANNEL;
  Silence silence;
  if ((silence.last = std::time(nullptr)) == static_cast<std::time_t>(-1)) {
    VBC_ERR(3, fn, "Error setting time stamp\n");
    return -1;
  }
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
    silence.last = std::time(nullptr);
  }
}

extern "C" int sessions(sdp_packet *sdp, boot_ctx *ctx, pdata *pd) {
  assert(sdp != nullptr && ctx != nullptr && pd != nullptr);
  static const char fn[] = "sessions";
  CarouselParams p;
  if (int rc = carousel_params(sdp, fn, "X-velaboot-sessions", false, p); rc != 0) return rc;
  if (p.blocksize < vela::sessions::min_blocksize) {
    VBC_ERR(3, fn, "Block size %u cannot carry a session list (at least %zu bytes needed)\n",
            p.blocksize, vela::sessions::min_blocksize);
    return -1;
  }
  Carousel rx(fn);
  if (rx.open(p.group, p.port) != 0) return VBC_ERR_CHANNEL;
  Silence silence;
  if ((silence.last = std::time(nullptr)) == static_cast<std::time_t>(-1)) {
    VBC_ERR(3, fn, "Error setting time stamp\n");
    return -1;
  }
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
      silence.last = std::time(nullptr);
    if (r == SessionsReader::FOUND) {
      std::memcpy(pd->cfgname, reader.cfgname().data(), sizeof pd->cfgname);
      std::memcpy(ctx->xorkey, reader.xorkey().data(), sizeof ctx->xorkey);
      std::memcpy(ctx->aeskey, reader.aeskey().data(), sizeof ctx->aeskey);
      return 0;
    }
  }
}
