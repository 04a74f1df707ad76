// The shape every generated page keeps whatever values it shows: markup only from the page's own
// template (known tags, quotes that pair up), the text of an <xmp> never holding its end tag.
#pragma once

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"

namespace vela::fuzz {

inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Checks `page`: every "<" opens a tag named in `tags` ("/name" for end tags too), every tag's
// double quotes pair up, and the text of an <xmp> element runs to its own end tag.
inline void check_markup(std::string_view page, std::initializer_list<std::string_view> tags) {
  const std::string low = lower(page);
  size_t i = 0;
  while ((i = low.find('<', i)) != std::string::npos) {
    const size_t end = low.find('>', i);
    FUZZ_CHECK(end != std::string::npos);
    const std::string_view tag = std::string_view(low).substr(i + 1, end - i - 1);
    FUZZ_CHECK(std::count(tag.begin(), tag.end(), '"') % 2 == 0);
    std::string_view name = tag.substr(0, tag.find_first_of(" \t\n"));
    const bool closing = name.starts_with('/');
    if (closing) name.remove_prefix(1);
    FUZZ_CHECK(std::find(tags.begin(), tags.end(), name) != tags.end());
    i = end + 1;
    if (name == "xmp" && !closing) {
      const size_t close = low.find("</xmp>", i);
      FUZZ_CHECK(close != std::string::npos);
      // The shown text may hold anything but a way out of the element.
      FUZZ_CHECK(low.substr(i, close - i).find("</xmp") == std::string::npos);
      i = close;
    }
  }
}

}  // namespace vela::fuzz
