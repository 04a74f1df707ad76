// Multicast channels: join a group, receive one datagram at a time within a time-out.
#include "mc_channel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vbc_trace.h"
#include "vela/clock.hpp"
#include "vela/io.hpp"

using namespace vela::vbc;

namespace {

constexpr int kWaitSeconds = 2;  // one mcget wait
// A receive buffer that holds a few thousand datagrams: a busy box loses far fewer blocks, and
// every lost block costs a whole carousel turn.
constexpr int kReceiveBuffer = 4 * 1024 * 1024;

void drop_membership(mc_channel *ch, const char *message) {
  if (setsockopt(ch->socket, IPPROTO_IP, IP_DROP_MEMBERSHIP, &ch->mreq, sizeof ch->mreq) < 0 && dbg(3))
    trace_printf("%s", message);
}

int channel_error(mc_channel *ch, bool joined) {
  if (dbg(3)) trace_printf("libvbc:%s: : %s\n", "open_mcchannel", std::strerror(errno));
  if (joined) drop_membership(ch, "close_mcchannel: setsockopt failed to drop membership");
  close(ch->socket);
  ch->socket = -1;
  return VBC_ERR_CHANNEL;
}

}  // namespace

extern "C" {

int open_mcchannel(mc_channel *ch, const char *address, int port) {
  VBC_ASSERT(ch != nullptr && address != nullptr, "ch != ((void *)0) && address != ((void *)0)");
  std::memset(&ch->mreq, 0, sizeof ch->mreq);
  std::memset(&ch->addr, 0, sizeof ch->addr);
  ch->length = 0;
  ch->socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (ch->socket < 0) {
    if (dbg(3)) trace_printf("libvbc:%s: : %s\n", "open_mcchannel", std::strerror(errno));
    ch->socket = -1;
    return VBC_ERR_CHANNEL;
  }
  in_addr group{};
  if (inet_aton(address, &group) == 0 || port <= 0 || port > 65535) {
    if (dbg(3)) trace_printf("libvbc:%s: inet_aton failed\n", "open_mcchannel");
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
      setsockopt(ch->socket, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) < 0 && dbg(4))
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
  // poll rather than select: the same wait, without a limit on the descriptor's number; through
  // the clock, so that a test can let the wait run out at once.
  for (;;) {
    pollfd p{packet->socket, POLLIN | POLLPRI, 0};
    int n = vela::clock().poll(&p, 1, kWaitSeconds * 1000);
    if (n < 0) {
      if (dbg(3)) trace_printf("libvbc:%s:  select() failed: %s\n", "mcget", std::strerror(errno));
      if (errno == EINTR || errno == EAGAIN) continue;  // eintr: the silence is timed anew
      return VBC_ERR_CHANNEL;
    }
    if (n == 0) {
      if (dbg(3)) trace_printf("libvbc:%s: select() timed out (%d seconds)\n", "mcget", kWaitSeconds);
      return VBC_ERR_SILENCE;
    }
    if ((p.revents & POLLPRI) && !(p.revents & POLLIN)) {
      if (dbg(3)) trace_printf("libvbc:%s: select() exception\n", "mcget");
      return VBC_ERR_REFUSED;
    }
    break;
  }
  std::memset(packet->buffer, 0, sizeof packet->buffer);
  sockaddr_in from{};
  const ssize_t n = vela::io::retry([&] {
    socklen_t fromlen = sizeof from;
    return recvfrom(packet->socket, packet->buffer, sizeof packet->buffer, MSG_WAITALL,
                    reinterpret_cast<sockaddr *>(&from), &fromlen);
  });
  if (n < 0) {
    if (dbg(3)) trace_printf("libvbc:%s: recvfrom failed: %s\n", "readblock", std::strerror(errno));
    return VBC_ERR_CHANNEL;
  }
  if (dbg(4)) {
    char addr[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
    trace_printf_pre(" >> Incoming data from %s (%d bytes)\n", addr, static_cast<int>(n));
  }
  if (n >= static_cast<ssize_t>(sizeof packet->buffer)) {
    if (dbg(3)) trace_printf("libvbc:%s: Packet too large (%d) - truncated\n", "readblock", static_cast<int>(n));
    return VBC_ERR_REFUSED;
  }
  packet->length = static_cast<int>(n);
  return VBC_OK;
}

}  // extern "C"
