// SAP announcement search: listens on the SAP group and returns the first description that
// meets every criterion of the caller.
//
// The announcements heard while listening are remembered (the latest of each session, by its
// origin and name), so that a later search is answered at once from one that is still current
// instead of waiting for the next repetition: a boot then waits for announcements once, not once
// per stage. An announcement is current for as long as the search itself would wait for one (its
// `timeout`), and a newer announcement of the same session replaces it; a stage that finds its
// object updated (the carousel sends a newer version) drops it with sap_forget, so that its next
// search listens afresh.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "mc_channel.h"
#include "mc_receive.hpp"
#include "sdp.h"
#include "sdpget.hpp"
#include "vbc_trace.h"
#include "vela/clock.hpp"

using namespace vela::vbc;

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
    else if (!std::strchr("mas", format[i]) && dbg(3))
      trace_printf("libvbc:%s: Unrecognized format identifier - ignoring\n", "sdpget");
  }
  return met;
}

// ---- announcements heard ----

struct Heard {
  std::string group;    // SAP group and port it was heard on
  int port = 0;
  std::string session;  // o= user, session id and address, and the session name
  std::vector<unsigned char> datagram;
  int64_t at_ms = 0;     // when it was heard, on the monotonic clock
};

constexpr std::size_t kHeardMax = 512;  // sessions remembered; the oldest goes first

std::mutex g_heard_lock;
std::vector<Heard> g_heard;

std::string session_of(const sdp_packet *sdp) {
  const auto s = [](const char *t) { return std::string(t ? t : ""); };
  return s(sdp->origin.username) + '\n' + s(sdp->origin.session_id) + '\n' +
         s(sdp->origin.address) + '\n' + s(sdp->name);
}

void remember(const char *host, int port, const mc_channel &ch, const sdp_packet *sdp) {
  try {
    Heard h{host, port, session_of(sdp),
            {ch.buffer, ch.buffer + ch.length}, vela::clock().monotonic_ms()};
    std::lock_guard g(g_heard_lock);
    for (auto &e : g_heard) {
      if (e.port == port && e.group == h.group && e.session == h.session) {
        e = std::move(h);
        return;
      }
    }
    if (g_heard.size() >= kHeardMax) g_heard.erase(g_heard.begin());
    g_heard.push_back(std::move(h));
  } catch (...) {
    // Out of memory: the announcement is simply not remembered.
  }
}

// A current remembered announcement that meets every criterion (the latest heard), or null.
sdp_packet *recall(const char *host, int port, int timeout, const char *format,
                   const std::vector<const char *> &args) {
  const int64_t now = vela::clock().monotonic_ms();
  const size_t wanted = std::strlen(format);
  std::lock_guard g(g_heard_lock);
  static mc_channel ch;  // the record sap_parsehdr reads; guarded by the lock
  for (auto e = g_heard.rbegin(); e != g_heard.rend(); ++e) {
    if (e->port != port || e->group != host || now - e->at_ms > int64_t{timeout} * 1000) continue;
    std::memset(ch.buffer, 0, sizeof ch.buffer);
    std::memcpy(ch.buffer, e->datagram.data(), e->datagram.size());
    ch.length = static_cast<int>(e->datagram.size());
    sdp_packet *sdp = sap_parsehdr(&ch);
    if (!sdp) continue;
    if (criteria_met(sdp, format, args) == wanted) {
      if (dbg(3))
        trace_printf_pre(" >> Answered from the announcement heard %lld ms ago\n",
                         static_cast<long long>(now - e->at_ms));
      return sdp;
    }
    sdp_free_pkt(sdp);
  }
  return nullptr;
}

// After the search has found its description, the announcements already queued on the channel
// (the rest of the burst the server sends each interval) are taken into memory without waiting.
void drain(mc_channel &ch, const char *host, int port) {
  for (int i = 0; i < 256; ++i) {
    std::memset(ch.buffer, 0, sizeof ch.buffer);
    const ssize_t n = recv(ch.socket, ch.buffer, sizeof ch.buffer, MSG_DONTWAIT);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof ch.buffer)) return;
    ch.length = static_cast<int>(n);
    if (sdp_packet *sdp = sap_parsehdr(&ch)) {
      remember(host, port, ch, sdp);
      sdp_free_pkt(sdp);
    }
  }
}

// True once the search has run longer than its limit of `timeout` seconds.
bool expired(int64_t start_ms, int timeout) {
  return vela::clock().monotonic_ms() - start_ms > int64_t{timeout} * 1000;
}

sdp_packet *search(mc_channel &ch, const char *host, int port, int timeout, const char *format,
                   const std::vector<const char *> &args) {
  // Measured on the monotonic clock: setting the calendar clock neither ends nor prolongs it.
  const int64_t start = vela::clock().monotonic_ms();
  const size_t wanted = std::strlen(format);
  int budget = kRetries;
  for (;;) {
    if (receive_retrying(ch, host, port, budget, "sdpget") != 0) return nullptr;
    sdp_packet *sdp = sap_parsehdr(&ch);
    if (sdp) remember(host, port, ch, sdp);
    if (!sdp) {
      if (dbg(3)) trace_printf_pre(" >> Discarding (invalid SDP)\n");
      // An unbroken stream of invalid announcements must not keep the search alive.
      if (expired(start, timeout)) return nullptr;
      continue;
    }
    if (criteria_met(sdp, format, args) == wanted) {
      drain(ch, host, port);
      return sdp;
    }
    if (dbg(3)) trace_printf_pre(" >> Discarding (SDP does not match search criteria)\n");
    sdp_free_pkt(sdp);
    if (expired(start, timeout)) return nullptr;
  }
}

}  // namespace

void vela::vbc::sap_forget(const sdp_packet *sdp) {
  if (!sdp) return;
  const std::string session = session_of(sdp);
  std::lock_guard g(g_heard_lock);
  std::erase_if(g_heard, [&](const Heard &h) { return h.session == session; });
}

void vela::vbc::sap_forget_all() {
  std::lock_guard g(g_heard_lock);
  g_heard.clear();
}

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

  if (sdp_packet *known = recall(host, port, timeout, format, args)) return known;
  mc_channel ch;
  if (open_mcchannel(&ch, host, port) != 0) {
    if (dbg(3)) trace_printf("libvbc:%s: Failed to open socket!\n", "sdpget");
    return nullptr;
  }
  sdp_packet *found = search(ch, host, port, timeout, format, args);
  close_mcchannel(&ch);
  return found;
}
