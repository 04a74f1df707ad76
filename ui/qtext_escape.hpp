// Escaping of values inserted into generated pages and scripts, shared by libqtext and dialogcgi.
// Every value that comes from a daemon or a request passes through one of these for the context
// it lands in, so that it shows as text and can never become markup or code.
#pragma once

#include <string>
#include <string_view>

#include "vela/hex.hpp"

namespace vela::qtext {

// Element text and double- or single-quoted attribute values.
inline std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Appends `prefix` and the byte as two hex digits ("%3C", "\\x3C").
inline void append_hex_byte(std::string &out, std::string_view prefix, unsigned char c) {
  out += prefix;
  vela::hex::append(out, static_cast<unsigned char>(c));
}

// A URL query value: everything but the unreserved characters is percent-encoded.
inline std::string url_encode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) out += ch;
    else append_hex_byte(out, "%", c);
  }
  return out;
}

// A link that is already a URL with its own "?", "&" and "=": only the characters that a URL
// cannot carry as they are (blanks, quotes, "<", ">", "#", "%", controls, non-ASCII...) are
// percent-encoded, so the structure of the link is kept.
inline std::string url_encode_unsafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool unsafe = c <= 0x20 || c >= 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' ||
                  c == '#' || c == '%' || c == '\\' || c == '^' || c == '`' || c == '{' ||
                  c == '|' || c == '}';
    if (unsafe) append_hex_byte(out, "%", c);
    else out += ch;
  }
  return out;
}

// The inside of a JavaScript string literal in either quote style, inside an HTML <script> too:
// quotes, backslash, brackets (so that a path of ["name"] steps stays parseable), "<" and ">"
// (no "</script>"), "&", controls and the two Unicode line separators are written as escapes.
inline std::string js_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': case '\'': case '<': case '>': case '&': case '[': case ']':
        append_hex_byte(out, "\\x", c);
        break;
      default:
        if (c < 0x20 || c == 0x7f) append_hex_byte(out, "\\x", c);
        else out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace vela::qtext
