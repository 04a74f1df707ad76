// SDP parser of the boot client: turns a description into an sdp_packet, releases, prints and
// writes it back as a file. Narrow on purpose: the lines the carousels use, IPv4 "IN" only, and
// multicast connection addresses (always with a TTL).
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "sdp.h"
#include "sdpparser.hpp"
#include "staged_file.hpp"
#include "vbc_num.hpp"
#include "vbc_trace.h"
#include "vela/owner.hpp"

using namespace vela::vbc;

namespace {

// The two type names a parsed record can hold; ocsi_tokens and connection_fields store pointers to
// these constants rather than copies, so sdp_free_pkt never frees the network_type and
// address_type fields.
constexpr const char kIN[] = "IN";
constexpr const char kIP4[] = "IP4";
constexpr int kLevel = 4;  // the parser's messages

// is_ws counts line ends as white space, is_blank does not, and is_eol also treats the terminating
// NUL as a line end; the parsers combine them to stop tokens at a line end without running into
// the next line.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
bool is_eol(char c) { return c == '\0' || c == '\r' || c == '\n'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// Counts the characters before the first CR, LF or NUL, so a line's value never includes its
// terminator.
size_t line_length(const char *p) {
  size_t n = 0;
  while (!is_eol(p[n])) ++n;
  return n;
}

// Copies `s` into a new NUL-terminated block from malloc, or returns null when the allocation
// fails; every owned string of the record comes from here and is released with free.
char *dup(std::string_view s) {
  char *d = static_cast<char *>(std::malloc(s.size() + 1));
  if (!d) return nullptr;
  std::memcpy(d, s.data(), s.size());
  d[s.size()] = '\0';
  return d;
}

// Reports an out-of-range number under the name of the step that met it, only when tracing at the
// parser's level.
void range_error(const char *step) {
  if (dbg(kLevel)) trace_printf("libvbc:%s: : %s\n", step, std::strerror(ERANGE));
}

// Takes the next white-space separated token of the current line. Fails when the line has no
// further token, or when the text ends inside the token (the token is never closed).
bool next_token(const char *&p, std::string_view &tok) {
  while (is_blank(*p)) ++p;
  // Start of the token after any blanks; it runs until the first white space or the end of the
  // text, so a token never spans two lines.
  const char *s = p;
  while (!is_ws(*p) && *p) ++p;
  tok = std::string_view(s, static_cast<size_t>(p - s));
  return !tok.empty() && *p != '\0';
}

// Replaces an owned string of the record.
bool store(char *&field, std::string_view s) {
  // The old string is freed only after the copy succeeds, so on allocation failure `field` keeps
  // its previous value and stays owned by the record.
  char *d = dup(s);
  if (!d) return false;
  std::free(field);
  field = d;
  return true;
}

// Used for the s=, i= and u= lines: a second line of the same kind fails the whole parse instead
// of replacing the first, and an empty line stores an empty string rather than null.
bool get_line(char *&field, const char *p) {
  if (field) {
    if (dbg(kLevel)) trace_printf("libvbc:%s: Destination string exists!\n", "get_line");
    return false;
  }
  field = dup(std::string_view(p, line_length(p)));
  if (!field && dbg(kLevel))
    trace_printf("libvbc:%s: Unable to allocate memory for parameter string!\n", "get_line");
  return field != nullptr;
}

// A v= line must start with a number in range; on any failure the version field is left untouched
// and the packet is refused.
bool parse_version(sdp_packet *sdp, const char *p) {
  uint32_t v = 0;
  size_t used = 0;
  switch (leading_u32(p, v, used)) {
    case num::range: range_error("sdp_read_packet"); return false;
    case num::none: return false;
    case num::ok: break;
  }
  sdp->version = v;
  return true;
}

// Only an out-of-range number refuses the packet; a b= line without leading digits is accepted.
bool parse_bandwidth(sdp_packet *sdp, const char *p) {
  uint32_t v = 0;
  size_t used = 0;
  if (leading_u32(p, v, used) == num::range) {
    range_error("sdp_read_packet");
    return false;
  }
  sdp->bandwidth = v;
  return true;
}

// Reads "o=<user> <session id> <version> <network> <address type> <address>"; net_at and type_at
// only point at the text shown in the trace messages.
bool ocsi_tokens(sdp_packet *sdp, const char *p) {
  std::string_view user, id, ver, net, addrtype, addr;
  if (!next_token(p, user) || !next_token(p, id) || !next_token(p, ver)) return false;
  const char *net_at = p;
  while (is_blank(*net_at)) ++net_at;
  if (!next_token(p, net)) return false;
  if (net != kIN) {
    if (dbg(kLevel))
      trace_printf("libvbc:%s: Unsupported network type '%.*s'!\n", "parse_ocsi",
                   static_cast<int>(line_length(net_at)), net_at);
    return false;
  }
  const char *type_at = p;
  while (is_blank(*type_at)) ++type_at;
  if (!next_token(p, addrtype)) return false;
  if (addrtype == "IP6") {
    if (dbg(kLevel)) trace_printf("libvbc:%s: IPv6 not supported!\n", "parse_ocsi");
    return false;
  }
  if (addrtype != kIP4) {
    if (dbg(kLevel))
      trace_printf("libvbc:%s: Unsupported network type '%.*s'!\n", "parse_ocsi",
                   static_cast<int>(line_length(type_at)), type_at);
    return false;
  }
  if (!next_token(p, addr)) return false;
  sdp_origin &o = sdp->origin;
  // If a later store fails, the strings already stored stay in the record and are released when
  // sdp_read_packet frees the refused packet.
  if (!store(o.username, user) || !store(o.session_id, id) || !store(o.session_version, ver) ||
      !store(o.address, addr))
    return false;
  o.network_type = kIN;
  o.address_type = kIP4;
  return true;
}

bool parse_ocsi(sdp_packet *sdp, const char *p) {
  if (ocsi_tokens(sdp, p)) return true;
  if (dbg(kLevel)) trace_printf("libvbc:%s: OCSI failed\n", "parse_ocsi");
  return false;
}

// Reads "c=IN IP4 <group>/<ttl>[/<count>] [extra]"; each of the first two fields must be followed
// by a blank, so a line that ends after "IP4" is refused.
bool connection_fields(sdp_packet *sdp, const char *p) {
  const char *line = p;
  std::string_view net, type;
  while (is_blank(*p)) ++p;
  const char *s = p;
  while (!is_ws(*p) && *p) ++p;
  net = std::string_view(s, static_cast<size_t>(p - s));
  if (net.empty() || std::strncmp(net.data(), kIN, net.size()) != 0 || !is_blank(*p)) {
    if (dbg(kLevel))
      trace_printf("libvbc:%s: Unsupported address type '%.*s'!\n", "parse_connection",
                   static_cast<int>(line_length(line)), line);
    return false;
  }
  while (is_blank(*p)) ++p;
  const char *type_at = p;
  while (!is_ws(*p) && *p) ++p;
  type = std::string_view(type_at, static_cast<size_t>(p - type_at));
  if (type == "IP6") {
    if (dbg(kLevel)) trace_printf("libvbc:%s: IPv6 not supported!\n", "parse_connection");
    return false;
  }
  if (type != kIP4 || !is_blank(*p)) {
    if (dbg(kLevel))
      trace_printf("libvbc:%s: Unsupported address type '%.*s'!\n", "parse_connection",
                   static_cast<int>(line_length(type_at)), type_at);
    return false;
  }
  while (is_blank(*p)) ++p;

  // Group address: up to "/", white space or the end; a multicast address carries a TTL.
  const char *addr_at = p;
  while (*p && *p != '/' && !is_ws(*p)) ++p;
  if (*p != '/') {
    if (dbg(kLevel)) trace_printf("libvbc:%s: Not a multicast address?\n", "parse_connection");
    return false;
  }
  // The group text must be 1 to 127 characters and an address inet_aton accepts; the comma
  // expression copies and terminates it in abuf before the check.
  size_t alen = static_cast<size_t>(p - addr_at);
  char abuf[128];
  in_addr group{};
  if (alen == 0 || alen >= sizeof abuf ||
      (std::memcpy(abuf, addr_at, alen), abuf[alen] = '\0', inet_aton(abuf, &group) == 0)) {
    if (dbg(kLevel))
      trace_printf("libvbc:%s: \n*** %.*s \n***\n", "parse_connection",
                   static_cast<int>(line_length(addr_at)), addr_at);
    return false;
  }
  ++p;  // the slash

  uint32_t ttl = 0;
  size_t used = 0;
  // The TTL must be digits right after the slash and at most 255, so it fits the uint8_t field;
  // any text after its digits up to the next slash or white space is skipped.
  if (leading_u32(p, ttl, used) != num::ok || ttl > 255) {
    if (dbg(kLevel)) trace_printf("libvbc:%s: Bad TTL\n", "parse_connection");
    return false;
  }
  p += used;
  while (*p && *p != '/' && !is_ws(*p)) ++p;

  uint32_t count = 0;
  const char *extra = nullptr;
  if (*p == '/') {
    extra = p;  // with a count, the extra text starts at its slash
    ++p;
    switch (leading_u32(p, count, used)) {
      case num::range: range_error("parse_connection"); return false;
      case num::none: count = 0; break;
      case num::ok: break;
    }
    if (count == 0) {
      if (dbg(kLevel)) trace_printf_pre("Connection: num_addr\n");
      return false;
    }
    p += used;
  }
  if (!extra) {
    while (is_blank(*p)) ++p;
    if (!is_eol(*p)) extra = p;
  }
  if (extra && !(sdp->connection.extra = dup(std::string_view(extra, line_length(extra)))))
    return false;
  sdp->connection.network_type = kIN;
  sdp->connection.address_type = kIP4;
  // The connection fields are written only after every part parsed, so a refused c= line leaves no
  // partial address, TTL or count behind.
  sdp->connection.address = group;
  sdp->connection.ttl = static_cast<uint8_t>(ttl);
  sdp->connection.num_addr = count;
  return true;
}

bool parse_connection(sdp_packet *sdp, const char *p) {
  // A second c= line may not silently drop or leak the first one's extra text.
  if (sdp->connection.extra) {
    if (dbg(kLevel)) trace_printf("libvbc:%s: Destination string exists!\n", "parse_connection");
    return false;
  }
  if (connection_fields(sdp, p)) return true;
  // Frees any extra text this call stored before it failed; the check above guarantees it was null
  // on entry.
  std::free(sdp->connection.extra);
  sdp->connection.extra = nullptr;
  return false;
}

// Reads "t=<start> <stop>": both must be in-range numbers separated by blanks on the same line,
// and the record changes only when both succeed.
bool parse_time(sdp_packet *sdp, const char *p) {
  uint32_t start = 0, stop = 0;
  size_t used = 0;
  if (leading_u32(p, start, used) != num::ok) {
    if (dbg(kLevel)) trace_printf("libvbc:%s: Invalid start timestamp!\n", "parse_time");
    return false;
  }
  p += used;
  if (!is_blank(*p)) {
    if (dbg(kLevel))
      trace_printf("libvbc:%s: End of packet found in middle of time field!\n", "parse_time");
    return false;
  }
  while (is_blank(*p)) ++p;
  if (is_eol(*p)) {
    if (dbg(kLevel))
      trace_printf("libvbc:%s: End of packet found in middle of time field!\n", "parse_time");
    return false;
  }
  if (leading_u32(p, stop, used) != num::ok) {
    if (dbg(kLevel)) trace_printf("libvbc:%s: Invalid stop timestamp!\n", "parse_time");
    return false;
  }
  sdp->time.start = start;
  sdp->time.stop = stop;
  return true;
}

// Also used on a half-filled node from calloc, whose missing strings are null and so safe to free.
void free_media(sdp_media *m) {
  std::free(m->media);
  std::free(m->transport);
  std::free(m->format);
  std::free(m);
}

// A port or count: digits only up to the next white space or "/", at most `max`.
bool media_number(const char *&p, uint32_t &out, uint32_t max) {
  // Reads the digits at `p`, refuses a value above `max` as out of range, and advances `p` past
  // them; the number must then be followed by a blank or '/'.
  size_t used = 0;
  num r = leading_u32(p, out, used);
  if (r == num::ok && out > max) r = num::range;
  if (r == num::range) {
    range_error("parse_media");
    return false;
  }
  p += used;
  return r == num::ok && (is_blank(*p) || *p == '/');
}

// For "m=data 5000/2 udp fmt", media is "data", port 5000, num_ports 2, transport "udp" and format
// "fmt"; the count is read only when '/' follows the port directly, and an empty format refuses
// the line.
bool media_fields(sdp_media *m, const char *p) {
  std::string_view tok;
  if (!next_token(p, tok) || !(m->media = dup(tok))) return false;
  while (is_blank(*p)) ++p;
  if (!media_number(p, m->port, 65535)) return false;
  if (*p == '/') {
    ++p;
    if (!media_number(p, m->num_ports, UINT32_MAX)) return false;
  }
  if (!next_token(p, tok) || !(m->transport = dup(tok))) return false;
  while (is_blank(*p)) ++p;
  size_t n = line_length(p);
  return n > 0 && (m->format = dup(std::string_view(p, n))) != nullptr;
}

// Each new node goes to the front of the list, so after sdp_read_packet the last m= line of the
// text is the list head.
bool parse_media(sdp_packet *sdp, const char *p) {
  auto *m = static_cast<sdp_media *>(std::calloc(1, sizeof(sdp_media)));
  if (!m) return false;
  if (!media_fields(m, p)) {
    free_media(m);
    return false;
  }
  m->next = sdp->media;
  sdp->media = m;
  return true;
}

// Keeps the whole text after "a=" as one value; like media, attributes are prepended and end up in
// reverse text order.
bool parse_attribute(sdp_packet *sdp, const char *p) {
  auto *a = static_cast<sdp_attribute *>(std::calloc(1, sizeof(sdp_attribute)));
  if (!a) return false;
  if (!(a->value = dup(std::string_view(p, line_length(p))))) {
    std::free(a);
    return false;
  }
  a->next = sdp->attributes;
  sdp->attributes = a;
  return true;
}

// sdp_read_packet calls this only for letters that supported accepts, so the default branch is
// never the one that handles a real line.
bool parse_line(sdp_packet *sdp, char letter, const char *p) {
  switch (letter) {
    case 'v': return parse_version(sdp, p);
    case 'o': return parse_ocsi(sdp, p);
    case 's': return get_line(sdp->name, p);
    case 'i': return get_line(sdp->information, p);
    case 'u': return get_line(sdp->uri, p);
    case 'b': return parse_bandwidth(sdp, p);
    case 'c': return parse_connection(sdp, p);
    case 't': return parse_time(sdp, p);
    case 'm': return parse_media(sdp, p);
    case 'a': return parse_attribute(sdp, p);
    default: return true;
  }
}

// The explicit check for NUL is needed because strchr also finds a string's own terminator.
bool supported(char c) { return c && std::strchr("abcimostuv", c) != nullptr; }

// text_or_null is for trace output, text_or_empty for the written file, where missing fields
// become empty text.
const char *text_or_null(const char *s) { return s ? s : "<null>"; }
const char *text_or_empty(const char *s) { return s ? s : ""; }

}  // namespace

namespace {

// The written form "m=<media> <port> /<count> ..." back to "<port>/<count>".
std::string join_port_counts(const char *text) {
  // sdp2file writes a count as "m=<media> <port> /<count> "; a blank before the slash would end
  // the port in media_number and make "/<count>" the transport, so "m=data 5000 /2 udp x" is
  // rewritten as "m=data 5000/2 udp x".
  std::string out;
  for (const char *p = text; *p;) {
    const char *line = p;
    while (*p && *p != '\n' && *p != '\r') ++p;
    std::string_view l(line, static_cast<size_t>(p - line));
    if (l.starts_with("m=")) {
      size_t i = 2;
      while (i < l.size() && !is_ws(l[i])) ++i;  // media
      while (i < l.size() && is_blank(l[i])) ++i;
      const size_t digits = i;
      while (i < l.size() && l[i] >= '0' && l[i] <= '9') ++i;  // port
      size_t j = i;
      while (j < l.size() && is_blank(l[j])) ++j;
      // Joins only when the port has digits, at least one blank follows them, and the slash is
      // followed by a digit; every other line, and each line terminator, is copied unchanged.
      if (i > digits && j > i && j + 1 < l.size() && l[j] == '/' && l[j + 1] >= '0' && l[j + 1] <= '9') {
        out.append(l.substr(0, i));
        out.append(l.substr(j));
        l = {};
      }
    }
    out.append(l);
    while (*p == '\n' || *p == '\r') out += *p++;
  }
  return out;
}

// Reverses a singly linked list in place through its `next` fields and returns the new head; an
// empty list stays null.
template <class T>
T *reversed(T *list) {
  T *out = nullptr;
  while (list) {
    T *next = list->next;
    list->next = out;
    out = list;
    list = next;
  }
  return out;
}

}  // namespace

// sdp_read_packet yields lists in reverse file order and sdp2file writes them in list order, so
// reversing here gives the read-back record the same list order as the record that was written.
sdp_packet *vela::vbc::read_sdp_file(const char *text) {
  VBC_ASSERT(text != nullptr, "text != ((void *)0)");
  std::string joined;
  try {
    joined = join_port_counts(text);
  } catch (...) {
    return nullptr;
  }
  sdp_packet *sdp = sdp_read_packet(joined.c_str());
  if (sdp) {
    sdp->media = reversed(sdp->media);
    sdp->attributes = reversed(sdp->attributes);
  }
  return sdp;
}

extern "C" {

// Scans the text one line at a time: blanks and line ends are skipped, a character not followed by
// '=' is stepped over, and the line of any supported letter is parsed; any parse failure frees the
// packet and returns null.
sdp_packet *sdp_read_packet(const char *text) {
  VBC_ASSERT(text != nullptr, "payload != ((void *)0)");
  auto *sdp = static_cast<sdp_packet *>(std::calloc(1, sizeof(sdp_packet)));
  if (!sdp) {
    if (dbg(kLevel))
      trace_printf("libvbc:%s: Unable to allocate memory for SDP packet\n", "sdp_read_packet");
    return nullptr;
  }
  size_t pos = 0;
  for (;;) {
    char c = text[pos];
    // Reaching the end returns whatever was parsed, so empty text gives a zero-filled record
    // rather than null.
    if (c == '\0') {
      if (dbg(kLevel)) trace_printf("libvbc:%s: jump out at %i\n", "sdp_read_packet", static_cast<int>(pos));
      return sdp;
    }
    if (is_ws(c)) {
      ++pos;
      continue;
    }
    // Reading text[pos + 1] stays inside the string, because c is not the terminator.
    if (text[pos + 1] != '=') {
      if (dbg(kLevel)) trace_printf("libvbc:%s: skip to next\n", "sdp_read_packet");
      ++pos;
      continue;
    }
    // Lines with unknown letters are only traced; their text is skipped just like a parsed line.
    if (!supported(c)) {
      if (dbg(kLevel)) trace_printf("libvbc:%s: Option '%c' not supported!\n", "sdp_read_packet", c);
    } else if (!parse_line(sdp, c, text + pos + 2)) {
      sdp_free_pkt(sdp);
      return nullptr;
    }
    // Steps over the letter and '=' and then the rest of the line; the terminator is skipped as
    // white space at the top of the loop.
    pos += 2;
    pos += line_length(text + pos);
  }
}

// Accepts null; all owned strings and both lists are released, while the network and address type
// fields are left alone because they point at the parser's constants.
void sdp_free_pkt(sdp_packet *sdp) {
  if (!sdp) return;
  std::free(sdp->origin.username);
  std::free(sdp->origin.session_id);
  std::free(sdp->origin.session_version);
  std::free(sdp->origin.address);
  std::free(sdp->name);
  std::free(sdp->connection.extra);
  std::free(sdp->information);
  std::free(sdp->uri);
  for (sdp_media *m = sdp->media; m;) {
    sdp_media *next = m->next;
    free_media(m);
    m = next;
  }
  for (sdp_attribute *a = sdp->attributes; a;) {
    sdp_attribute *next = a->next;
    std::free(a->value);
    std::free(a);
    a = next;
  }
  std::free(sdp);
}

void sdp_print_pkt(const sdp_packet *sdp) {
  VBC_ASSERT(sdp != nullptr, "session != ((void *)0)");
  const sdp_origin &o = sdp->origin;
  const sdp_connection &c = sdp->connection;
  char addr[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &c.address, addr, sizeof addr);
  trace_printf_pre("\n\t======== SDP PACKET CONTENT ========\n");
  trace_printf_pre("\tv=%lu\n", static_cast<unsigned long>(sdp->version));
  trace_printf_pre("\to=%s %s %s %s %s %s\n", text_or_null(o.username), text_or_null(o.session_id),
                   text_or_null(o.session_version), text_or_null(o.network_type),
                   text_or_null(o.address_type), text_or_null(o.address));
  trace_printf_pre("\ts=%s\n", text_or_null(sdp->name));
  // The connection line is printed even when the description had none, then showing the zero
  // address and a TTL of 0.
  trace_printf_pre("\tc=%s %s %s/%d", text_or_null(c.network_type), text_or_null(c.address_type), addr,
                   c.ttl);
  if (c.num_addr) trace_printf_pre(" %d", static_cast<int>(c.num_addr));
  if (c.extra) trace_printf_pre(" %s", c.extra);
  trace_printf_pre("\n");
  trace_printf_pre("\ti=%s\n", text_or_null(sdp->information));
  trace_printf_pre("\tu=%s\n", text_or_null(sdp->uri));
  trace_printf_pre("\tt=%lu %lu\n", static_cast<unsigned long>(sdp->time.start),
                   static_cast<unsigned long>(sdp->time.stop));
  for (const sdp_media *m = sdp->media; m; m = m->next) {
    trace_printf_pre("\tm=%s %lu ", text_or_null(m->media), static_cast<unsigned long>(m->port));
    if (m->num_ports) trace_printf_pre("/%lu ", static_cast<unsigned long>(m->num_ports));
    trace_printf_pre("%s %s\n", text_or_null(m->transport), text_or_null(m->format));
  }
  for (const sdp_attribute *a = sdp->attributes; a; a = a->next) trace_printf_pre("\ta=%s\n", a->value);
  trace_printf_pre("\t====================================\n");
  trace_printf_pre("\n");
}

// A stdio stream of its own on the descriptor `fd`, or null.
static FILE *stream_on(int fd) {
  // The stream gets a duplicate of the descriptor, so closing the stream closes only the copy and
  // leaves `fd` to its owner; if fdopen fails, the copy is closed here.
  const int d = dup(fd);
  if (d < 0) return nullptr;
  FILE *f = fdopen(d, "w");
  if (!f) close(d);
  return f;
}

int sdp2file(const char *filename, const sdp_packet *sdp) {
  VBC_ASSERT(filename != nullptr && sdp != nullptr, "filename != ((void *)0) && sdp != ((void *)0)");
  // Written beside its final name and renamed over it once whole, so that a script never takes
  // a half-written SDP file, and a failure leaves the previous one as it was.
  staged_file staged(filename);
  // Both a failure to open the staged file and a failure to build the stream end in the same -1
  // result.
  vela::unique_file f(staged.open() ? stream_on(staged.fd()) : nullptr);
  if (!f) {
    if (dbg(3)) trace_printf("libvbc:%s: Failed to open file '%s'\n", "sdp2file", filename);
    return -1;
  }
  FILE *out = f.get();
  const sdp_origin &o = sdp->origin;
  const sdp_connection &c = sdp->connection;
  char addr[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &c.address, addr, sizeof addr);
  std::fprintf(out, "v=%lu\n", static_cast<unsigned long>(sdp->version));
  std::fprintf(out, "o=%s %s %s %s %s %s\n", text_or_empty(o.username), text_or_empty(o.session_id),
               text_or_empty(o.session_version), text_or_empty(o.network_type),
               text_or_empty(o.address_type), text_or_empty(o.address));
  // The o= and c= lines are always written, with empty text for missing fields, while i= and u=
  // are written only when present.
  std::fprintf(out, "s=%s\r\n", text_or_empty(sdp->name));
  std::fprintf(out, "c=%s %s %s/%d", text_or_empty(c.network_type), text_or_empty(c.address_type), addr,
               c.ttl);
  if (c.num_addr) std::fprintf(out, " %d", static_cast<int>(c.num_addr));
  if (c.extra) std::fprintf(out, " %s", c.extra);
  std::fputc('\n', out);
  if (sdp->information) std::fprintf(out, "i=%s\n", sdp->information);
  if (sdp->uri) std::fprintf(out, "u=%s\n", sdp->uri);
  std::fprintf(out, "t=%lu %lu\n", static_cast<unsigned long>(sdp->time.start),
               static_cast<unsigned long>(sdp->time.stop));
  for (const sdp_media *m = sdp->media; m; m = m->next) {
    std::fprintf(out, "m=%s %lu ", text_or_empty(m->media), static_cast<unsigned long>(m->port));
    // A count is written as " /<count> " after the port, the form join_port_counts turns back into
    // "<port>/<count>" when the file is read with read_sdp_file.
    if (m->num_ports) std::fprintf(out, "/%lu ", static_cast<unsigned long>(m->num_ports));
    std::fprintf(out, "%s %s\n", text_or_empty(m->transport), text_or_empty(m->format));
  }
  for (const sdp_attribute *a = sdp->attributes; a; a = a->next) std::fprintf(out, "a=%s\n", a->value);
  // A file that could not be written completely is a failure, not a short SDP file.
  bool ok = std::ferror(out) == 0;
  // release hands the stream to fclose so the owner does not close it a second time; fclose
  // flushes the buffer, so a failed final write shows up here, and commit runs only when every
  // earlier step succeeded.
  ok = std::fclose(f.release()) == 0 && ok;
  ok = ok && staged.commit();
  if (!ok) {
    if (dbg(3)) trace_printf("libvbc:%s: Failed to write file '%s'\n", "sdp2file", filename);
    return -1;
  }
  return 0;
}

}  // extern "C"
