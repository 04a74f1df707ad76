// Multicast channels and carousel downloads: join a group, receive one datagram at a time, and
// rebuild a file from the carousel's blocks in any order, writing each block at its offset as it
// arrives. Memory stays one datagram plus one bit per block, whatever the file size.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "mcget.h"
#include "staged_file.hpp"
#include "vbc_internal.hpp"
#include "vela/owner.hpp"
#include "vela_md5.h"

static_assert(sizeof(mc_channel) == 4 + 8 + 16 + MC_BUFFER_SIZE + 4, "mc_channel layout");

namespace {

constexpr int kWaitSeconds = 2;        // one mcget wait
constexpr int kRetryPause = 2;         // pause before re-opening a failed channel
constexpr int kRetries = 3;            // receive failures one download may have
constexpr int kDiscardCheck = 50;      // discarded datagrams between two clock reads
constexpr int kSilenceSeconds = 300;   // longest time without a useful block
// A receive buffer that holds a few thousand datagrams: a busy box loses far fewer blocks, and
// every lost block costs a whole carousel turn.
constexpr int kReceiveBuffer = 4 * 1024 * 1024;

void drop_membership(mc_channel *ch, const char *message) {
  if (setsockopt(ch->socket, IPPROTO_IP, IP_DROP_MEMBERSHIP, &ch->mreq, sizeof ch->mreq) < 0 && vbc::dbg(3))
    trace_printf("%s", message);
}

int channel_error(mc_channel *ch, bool joined) {
  if (vbc::dbg(3)) trace_printf("libvbc:%s: : %s\n", "open_mcchannel", std::strerror(errno));
  if (joined) drop_membership(ch, "close_mcchannel: setsockopt failed to drop membership");
  close(ch->socket);
  ch->socket = -1;
  return VBC_ERR_CHANNEL;
}

void free_bytes(unsigned char *p) { std::free(p); }
using bitmap_owner = vela::owner<unsigned char *, free_bytes, nullptr>;

uint32_t be32(const unsigned char *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The numbers of the description that the download needs.
struct carousel {
  uint32_t version = 0, index = 0, blocksize = 0, size = 0;
  int port = 0;
  char *md5 = nullptr;
};

int read_description(sdp_packet *sdp, const char *name, carousel &c) {
  const bool trace = vbc::dbg(3);
  if (!vbc::clean_u32(sdp->origin.session_version, c.version)) {
    if (trace) trace_printf("libvbc:%s: Trouble running strtoul() on version number - aborting\n", "getfile");
    return VBC_ERR_REFUSED;
  }
  const char *v = sdp_getattribval(sdp, "X-index");
  if (!v) {
    if (trace) trace_printf_pre("Failed to locate index attribute\n");
    return VBC_ERR_SDP;
  }
  if (!vbc::clean_u32(v, c.index)) {
    if (trace) trace_printf("libvbc:%s: Trouble running strtoul on index attribute\n", "getfile");
    return VBC_ERR_REFUSED;
  }
  if (!(v = sdp_getattribval(sdp, "X-blocksize"))) {
    if (trace) trace_printf_pre("Failed to locate blocksize attribute\n");
    return VBC_ERR_SDP;
  }
  // A block must carry payload and fit a datagram that mcget accepts.
  if (!vbc::clean_u32(v, c.blocksize) || c.blocksize <= MC_BLOCK_HEADER || c.blocksize >= MC_BUFFER_SIZE) {
    if (trace) trace_printf("libvbc:%s: Trouble running strtoul on blocksize attribute\n", "getfile");
    return VBC_ERR_REFUSED;
  }
  if (!(v = sdp_getattribval(sdp, "X-size"))) {
    if (trace) trace_printf("libvbc:%s: Failed to locate size attribute\n", "getfile");
    return VBC_ERR_SDP;
  }
  if (!vbc::clean_u32(v, c.size) || c.size == 0) {
    if (trace) trace_printf("libvbc:%s: Trouble running strtoul on size attribute\n", "getfile");
    return VBC_ERR_REFUSED;
  }
  c.port = sdp_getport(sdp, name);
  if (c.port <= 0 || c.port > 65535) {
    if (trace) trace_printf("libvbc:%s: Failed to locate port number in SDP\n", "getfile");
    return VBC_ERR_SDP;
  }
  if (!(c.md5 = sdp_getattribval(sdp, "X-MD5"))) {
    if (trace) trace_printf("libvbc:%s: Failed to locate MD5 attribute\n", "getfile");
    return VBC_ERR_SDP;
  }
  return VBC_OK;
}

// Writes one block at its offset; the positioning is part of the write.
int write_block(int fd, const unsigned char *data, size_t len, off_t offset, bool last) {
  while (len > 0) {
    ssize_t n = pwrite(fd, data, len, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (vbc::dbg(3)) {
        if (n < 0 && (errno == EINVAL || errno == ESPIPE))
          trace_printf("libvbc:%s: Failed to set lseek()\n", "getfile");
        else if (last)
          trace_printf("libvbc:%s: write failed on last block\n", "getfile");
        else
          trace_printf("libvbc:%s: write failed\n", "getfile");
      }
      return VBC_ERR_FILE;
    }
    data += n;
    len -= static_cast<size_t>(n);
    offset += n;
  }
  return VBC_OK;
}

// Receives blocks until the file is complete; the channel and the file are the caller's.
int receive(mc_channel &ch, const char *group, const carousel &c, int fd, unsigned char *bitmap, uint32_t blocks) {
  const uint32_t payload = c.blocksize - MC_BLOCK_HEADER;
  uint32_t written = 0;
  int budget = kRetries, discard = kDiscardCheck;
  time_t last_useful = time(nullptr);
  if (last_useful == static_cast<time_t>(-1)) {
    if (vbc::dbg(3)) trace_printf("libvbc:%s: Error setting time stamp\n", "getfile");
    return VBC_ERR_REFUSED;
  }
  for (;;) {
    if (int r = vbc::receive_retrying(ch, group, c.port, budget, "getfile", true); r != 0) return r;
    const bool trace = vbc::dbg(3);
    const bool sized = ch.length == static_cast<int>(c.blocksize);
    uint32_t version = 0, index = 0, block = 0;
    if (ch.length >= MC_BLOCK_HEADER) {
      version = be32(ch.buffer);
      index = be32(ch.buffer + 4);
      block = be32(ch.buffer + 8);
      if (trace) trace_printf_pre(" >> Parsing block [%u:%u:%u]", version, index, block);
    }
    bool useful = false;
    if (!sized || index != c.index) {
      if (trace)
        trace_printf_pre(sized ? " -> discarding (wrong object number)\n" : " -> discarding (unexpected blocksize!)\n");
    } else if (version != c.version) {
      if (trace) trace_printf_pre("Aborting download (object has been updated)\n");
      return VBC_ERR_UPDATED;
    } else if (block < 1 || block > blocks) {
      if (trace) trace_printf_pre(" -> discarding (block number out of range)\n");
    } else {
      if (trace) trace_printf_pre(" -> writing to disk\n");
      const uint32_t b = block - 1;
      const unsigned char bit = static_cast<unsigned char>(1u << (b % 8));
      if (!(bitmap[b / 8] & bit)) {
        const off_t offset = static_cast<off_t>(b) * payload;
        const bool last = block == blocks;
        const size_t len = last ? c.size - static_cast<size_t>(offset) : payload;
        bitmap[b / 8] |= bit;
        if (int w = write_block(fd, ch.buffer + MC_BLOCK_HEADER, len, offset, last)) return w;
        ++written;
      }
      last_useful = time(nullptr);
      if (written == blocks) return VBC_OK;
      useful = true;
    }
    if (!useful && --discard == 0) {
      if (time(nullptr) - last_useful > kSilenceSeconds) {
        if (vbc::dbg(3))
          trace_printf("libvbc:%s: *** NO USEFUL DATA FOR MORE THAN %d SECONDS - DISCONNECTING\n", "getfile",
                       kSilenceSeconds);
        return VBC_ERR_SILENCE;
      }
      discard = kDiscardCheck;
    }
  }
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

int vbc::receive_retrying(mc_channel &ch, const char *group, int port, int &budget, const char *fn,
                          bool bare_give_up) {
  for (;;) {
    const int r = mcget(&ch);
    if (r == 0) return 0;
    if (--budget < 1) {
      if (dbg(3)) {
        if (bare_give_up) trace_printf_pre("mcget() failed - giving up\n");
        else trace_printf("libvbc:%s: mcget() failed - giving up\n", fn);
      }
      return r;
    }
    if (dbg(3)) trace_printf("libvbc:%s: mcget() failed - retrying\n", fn);
    close_mcchannel(&ch);
    sleep(kRetryPause);
    if (open_mcchannel(&ch, group, port) != 0) {
      if (dbg(3)) trace_printf("libvbc:%s: Failed to re-open socket\n", fn);
      return VBC_ERR_CHANNEL;
    }
  }
}

extern "C" {

int open_mcchannel(mc_channel *ch, const char *address, int port) {
  VBC_ASSERT(ch != nullptr && address != nullptr, "ch != ((void *)0) && address != ((void *)0)");
  std::memset(&ch->mreq, 0, sizeof ch->mreq);
  std::memset(&ch->addr, 0, sizeof ch->addr);
  ch->length = 0;
  ch->socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (ch->socket < 0) {
    if (vbc::dbg(3)) trace_printf("libvbc:%s: : %s\n", "open_mcchannel", std::strerror(errno));
    ch->socket = -1;
    return VBC_ERR_CHANNEL;
  }
  in_addr group{};
  if (inet_aton(address, &group) == 0 || port <= 0 || port > 65535) {
    if (vbc::dbg(3)) trace_printf("libvbc:%s: inet_aton failed\n", "open_mcchannel");
    close(ch->socket);
    ch->socket = -1;
    return VBC_ERR_CHANNEL;
  }
  ch->mreq.imr_multiaddr = group;
  ch->mreq.imr_interface.s_addr = htonl(INADDR_ANY);
  ch->addr.sin_family = AF_INET;
  ch->addr.sin_port = htons(static_cast<uint16_t>(port));
  ch->addr.sin_addr = group;
  int one = 1;
  if (setsockopt(ch->socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) return channel_error(ch, false);
  // Beyond the system's limit only a privileged process may go; the plain request is the fallback.
  int size = kReceiveBuffer;
  if (setsockopt(ch->socket, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0 &&
      setsockopt(ch->socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) < 0 && vbc::dbg(4))
    trace_printf("libvbc:%s: receive buffer: %s\n", "open_mcchannel", std::strerror(errno));
  if (bind(ch->socket, reinterpret_cast<sockaddr *>(&ch->addr), sizeof ch->addr) < 0) return channel_error(ch, false);
  if (setsockopt(ch->socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &ch->mreq, sizeof ch->mreq) < 0)
    return channel_error(ch, false);
  return VBC_OK;
}

void close_mcchannel(mc_channel *ch) {
  VBC_ASSERT(ch != nullptr, "ch != ((void *)0)");
  if (ch->socket >= 0) {
    char message[96];
    std::snprintf(message, sizeof message, "libvbc:%s: setsockopt failed to drop membership", "close_mcchannel");
    drop_membership(ch, message);
    close(ch->socket);
    ch->socket = -1;
  }
  ch->length = 0;
}

int mcget(mc_channel *packet) {
  VBC_ASSERT(packet != nullptr && packet->socket > 0, "packet != ((void *)0) && packet->socket > 0");
  // poll rather than select: the same wait, without a limit on the descriptor's number.
  for (;;) {
    pollfd p{packet->socket, POLLIN | POLLPRI, 0};
    int n = poll(&p, 1, kWaitSeconds * 1000);
    if (n < 0) {
      if (vbc::dbg(3)) trace_printf("libvbc:%s:  select() failed: %s\n", "mcget", std::strerror(errno));
      if (errno == EINTR || errno == EAGAIN) continue;
      return VBC_ERR_CHANNEL;
    }
    if (n == 0) {
      if (vbc::dbg(3)) trace_printf("libvbc:%s: select() timed out (%d seconds)\n", "mcget", kWaitSeconds);
      return VBC_ERR_SILENCE;
    }
    if ((p.revents & POLLPRI) && !(p.revents & POLLIN)) {
      if (vbc::dbg(3)) trace_printf("libvbc:%s: select() exception\n", "mcget");
      return VBC_ERR_REFUSED;
    }
    break;
  }
  std::memset(packet->buffer, 0, sizeof packet->buffer);
  sockaddr_in from{};
  ssize_t n;
  do {
    socklen_t fromlen = sizeof from;
    n = recvfrom(packet->socket, packet->buffer, sizeof packet->buffer, MSG_WAITALL,
                 reinterpret_cast<sockaddr *>(&from), &fromlen);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (vbc::dbg(3)) trace_printf("libvbc:%s: recvfrom failed: %s\n", "readblock", std::strerror(errno));
    return VBC_ERR_CHANNEL;
  }
  if (vbc::dbg(4)) {
    char addr[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
    trace_printf_pre(" >> Incoming data from %s (%d bytes)\n", addr, static_cast<int>(n));
  }
  if (n >= static_cast<ssize_t>(sizeof packet->buffer)) {
    if (vbc::dbg(3)) trace_printf("libvbc:%s: Packet too large (%d) - truncated\n", "readblock", static_cast<int>(n));
    return VBC_ERR_REFUSED;
  }
  packet->length = static_cast<int>(n);
  return VBC_OK;
}

int getfile(sdp_packet *sdp, const char *filename, const char *name) {
  // A description without media lines has no port: that is reported below, not asserted.
  VBC_ASSERT(sdp != nullptr && filename != nullptr && name != nullptr,
             "sdp != ((void *)0) && filename != ((void *)0) && name != ((void *)0)");
  carousel c;
  if (int r = read_description(sdp, name, c)) return r;

  char group[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &sdp->connection.address, group, sizeof group);
  mc_channel ch;
  if (open_mcchannel(&ch, group, c.port) != 0) {
    if (vbc::dbg(3)) trace_printf("libvbc:%s: Failed to open socket\n", "getfile");
    return VBC_ERR_CHANNEL;
  }
  // The blocks go to a temporary file beside `filename`, which takes its place only once it is
  // complete and its MD5 sum is right: a failed download leaves the previous file untouched.
  vela::vbc::staged_file out(filename);
  if (!out.open()) {
    if (vbc::dbg(3)) std::fprintf(stderr, "Error opening file '%s' - aborting\n", filename);
    close_mcchannel(&ch);
    return VBC_ERR_FILE;
  }
  int result;
  {
    const uint32_t payload = c.blocksize - MC_BLOCK_HEADER;
    const uint32_t blocks = c.size / payload + (c.size % payload ? 1 : 0);
    bitmap_owner bitmap(static_cast<unsigned char *>(std::calloc(blocks / 8 + 1, 1)));
    if (!bitmap) {
      if (vbc::dbg(3)) trace_printf("libvbc:%s: malloc() failed\n", "getfile");
      result = VBC_ERR_REFUSED;
    } else {
      result = receive(ch, group, c, out.fd(), bitmap.get(), blocks);
    }
  }
  close_mcchannel(&ch);
  if (result != VBC_OK) return result;

  if (vbc::dbg(3)) trace_printf_pre(" >> Download complete\n >> Checking MD5... ");
  if (chkmd5(out.temp_path().c_str(), c.md5) != 0) {
    if (vbc::dbg(3)) trace_printf_pre("Failed!\n");
    out.discard();
    return VBC_ERR_MD5;
  }
  if (vbc::dbg(3)) trace_printf_pre("OK\n");
  if (!out.commit()) {
    if (vbc::dbg(3))
      trace_printf("libvbc:%s: Failed to put '%s' in place: %s\n", "getfile", filename, std::strerror(errno));
    return VBC_ERR_FILE;
  }
  return VBC_OK;
}

int chkmd5(const char *filename, char *md5) {
  VBC_ASSERT(filename != nullptr && md5 != nullptr, "filename != ((void *)0) && md5 != ((void *)0)");
  size_t len = 0;
  for (; md5[len]; ++len)
    if (md5[len] >= 'A' && md5[len] <= 'Z') md5[len] = static_cast<char>(md5[len] - 'A' + 'a');
  if (len != 2 * MD5_DIGEST_LENGTH) return -1;
  for (size_t i = 0; i < len; ++i)
    if (!is_hex(md5[i])) return -1;

  vela::unique_fd fd(open(filename, O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  MD5_CTX ctx;
  MD5_Init(&ctx);
  unsigned char buf[64 * 1024];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    MD5_Update(&ctx, buf, static_cast<size_t>(n));
  }
  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5_Final(digest, &ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < MD5_DIGEST_LENGTH; ++i)
    if (md5[2 * i] != kHex[digest[i] >> 4] || md5[2 * i + 1] != kHex[digest[i] & 15]) return 1;
  return 0;
}

}  // extern "C"
