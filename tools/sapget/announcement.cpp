// SAP header checks and the ordered SDP grammar of carousel announcements.
#include "announcement.hpp"

#include <cctype>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace sapget {

namespace {

// In a SAP payload this type name, ended by a NUL, may come before the SDP text.
constexpr std::string_view payload_type = "application/sdp";

// Lines of the SDP text: white space between lines is skipped, and so is white space at a
// line's end (a CR before the LF).
class lines {
 public:
  // The first line is read at construction, so current() is valid at once; done() is true when no
  // non-blank line remains.
  explicit lines(std::string_view text) : rest_(text) { advance(); }
  bool done() const { return !has_; }
  std::string_view current() const { return cur_; }
  bool starts(std::string_view prefix) const { return has_ && cur_.starts_with(prefix); }
  void next() { advance(); }

 private:
  // All white space before a line is skipped, which also drops blank lines and a line's leading
  // spaces. So "v=0\r\n\r\n o=x" yields "v=0" and then "o=x".
  void advance() {
    size_t skip = 0;
    while (skip < rest_.size() && std::isspace(static_cast<unsigned char>(rest_[skip]))) ++skip;
    rest_.remove_prefix(skip);
    if (rest_.empty()) {
      has_ = false;
      cur_ = {};
      return;
    }
    size_t end = rest_.find('\n');
    cur_ = rest_.substr(0, end);
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
    while (!cur_.empty() && std::isspace(static_cast<unsigned char>(cur_.back()))) cur_.remove_suffix(1);
    has_ = true;
  }

  std::string_view rest_, cur_;
  bool has_ = false;
};

// Returns the first word; it is empty when `s` starts with white space.
std::string_view up_to_space(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(0, i);
}

// A non-zero decimal at the start of `s`; advances `s` past it.
bool nonzero_decimal(std::string_view &s, unsigned long &value) {
  // from_chars rejects an overflowing value, and zero is refused here too. For example, "512.4"
  // gives 512 and leaves ".4" in `s`.
  if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || value == 0) return false;
  s.remove_prefix(static_cast<size_t>(p - s.data()));
  return true;
}

// Skips every following line that starts with any of the prefixes, in any order. It stops at the
// first line matching none, or at the end.
bool skip_any(lines &l, std::initializer_list<std::string_view> prefixes) {
  for (;;) {
    bool matched = false;
    for (auto p : prefixes) matched = matched || l.starts(p);
    if (!matched) return true;
    l.next();
  }
}

}  // namespace

bool parse_sdp(std::string_view text, announcement &a) {
  // Resetting first keeps fields from an earlier announcement out of a refused or partial parse.
  a = announcement{};
  lines l(text);
  if (l.done() || l.current() != "v=0") return false;
  l.next();

  if (!l.starts("o=")) return false;
  // The origin text is kept whole. id and version are set only when it reads "- <number>
  // <number>"; otherwise both stay 0.
  a.origin = std::string(l.current().substr(2));
  {
    unsigned long long id = 0, version = 0;
    if (std::sscanf(a.origin.c_str(), "- %llu %llu", &id, &version) == 2) {
      a.id = id;
      a.version = version;
    }
  }
  l.next();

  if (!l.starts("s=")) return false;
  a.session = std::string(up_to_space(l.current().substr(2)));
  l.next();

  skip_any(l, {"i=", "u=", "e=", "p="});

  if (!l.starts("c=IN IP4 ")) return false;
  {
    std::string_view rest = l.current().substr(9);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    a.address = std::string(rest.substr(0, slash));
  }
  l.next();

  if (l.starts("b=")) l.next();

  if (l.done() || l.current() != "t=0 0") return false;
  l.next();

  skip_any(l, {"r="});

  if (!l.starts("m=data ")) return false;
  {
    std::string_view rest = l.current().substr(7);
    unsigned long port = 0;
    // For "m=data 5000 udp carousel" the port is 5000. Anything after the number other than
    // exactly " udp carousel" refuses the text.
    if (!nonzero_decimal(rest, port) || port > 65535 || rest != " udp carousel") return false;
    a.port = static_cast<unsigned>(port);
  }
  l.next();

  skip_any(l, {"i=", "c=", "b=", "k="});

  // Every remaining line must be an attribute. Attributes other than the three below are passed
  // over.
  for (; !l.done(); l.next()) {
    if (!l.starts("a=")) return false;
    std::string_view attr = l.current().substr(2);
    if (attr.starts_with("x-carousel:")) {
      std::string_view rest = attr.substr(11);
      unsigned long size = 0, count = 0;
      // For "x-carousel:1024.37" the block size is 1024 and the count is 37, and neither may be
      // zero.
      if (!nonzero_decimal(rest, size) || rest.empty() || rest[0] != '.') return false;
      rest.remove_prefix(1);
      if (!nonzero_decimal(rest, count)) return false;
      a.block_size = size;
      a.block_count = count;
    } else if (attr.starts_with("x-digest:")) {
      a.digest = std::string(up_to_space(attr.substr(9)));
    } else if (attr.starts_with("x-version:")) {
      // The version ends the text: everything must be known by now.
      a.version_text = std::string(up_to_space(attr.substr(10)));
      // Lines after x-version are never read. Text without an x-version line falls through to the
      // false below.
      return !a.session.empty() && !a.digest.empty() && !a.version_text.empty() && a.block_size &&
             a.block_count && !a.address.empty() && a.port;
    }
  }
  return false;
}

bool parse_sap_packet(std::span<const uint8_t> p, announcement &a) {
  if (p.size() < 8) return false;
  constexpr uint8_t address_type = 0x10, encrypted = 0x02, compressed = 0x01;
  // The SAP header flags for IPv6 origin, encryption and compression are refused.
  if (p[0] & (address_type | encrypted | compressed)) return false;
  if (p[1] != 0) return false;                // authentication data is not supported
  if (p[2] == 0 && p[3] == 0) return false;  // message identifier hash
  // The text runs to the end of the packet or to a NUL, whichever comes first.
  auto text = [](std::span<const uint8_t> s) {
    std::string_view v(reinterpret_cast<const char *>(s.data()), s.size());
    return v.substr(0, v.find('\0'));
  };
  // The four bytes after the identifier hash hold the IPv4 origin, so the payload starts at offset
  // 8.
  std::span<const uint8_t> payload = p.subspan(8);
  std::string_view first = text(payload);
  if (first.starts_with("v=0")) return parse_sdp(first, a);
  // The size check makes sure a NUL followed the type name. For "application/sdp\0v=0…", the SDP
  // text starts 16 bytes into the payload.
  if (first == payload_type && first.size() < payload.size())
    return parse_sdp(text(payload.subspan(first.size() + 1)), a);
  return false;
}

}  // namespace sapget
