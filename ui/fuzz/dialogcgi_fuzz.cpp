// dialogcgi on arbitrary POST requests: whatever the request holds, the page keeps its template's
// markup (every value escaped) and a form never gets a script address as its action.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_check.hpp"
#include "html_check.hpp"

int dialogcgi_main();

namespace {

// Standard input and output of the program are memory files.
bool redirect() {
  int in = ::memfd_create("request", 0), out = ::memfd_create("page", 0);
  FUZZ_CHECK(in >= 0 && out >= 0);
  FUZZ_CHECK(::dup2(in, 0) == 0 && ::dup2(out, 1) == 1);
  ::close(in);
  ::close(out);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = redirect();
  (void)ready;
  FUZZ_CHECK(::ftruncate(0, 0) == 0 && ::ftruncate(1, 0) == 0);
  FUZZ_CHECK(::pwrite(0, data, size, 0) == static_cast<ssize_t>(size));
  ::lseek(0, 0, SEEK_SET);
  ::lseek(1, 0, SEEK_SET);
  ::setenv("REQUEST_METHOD", "POST", 1);
  ::setenv("CONTENT_LENGTH", std::to_string(size).c_str(), 1);
  FUZZ_CHECK(dialogcgi_main() == 0);
  std::fflush(stdout);
  std::string page(static_cast<size_t>(::lseek(1, 0, SEEK_END)), '\0');
  FUZZ_CHECK(::pread(1, page.data(), page.size(), 0) == static_cast<ssize_t>(page.size()));
  const std::string head = "Content-Type: text/html\n\n";
  FUZZ_CHECK(page.starts_with(head));
  vela::fuzz::check_markup(std::string_view(page).substr(head.size()),
                           {"!doctype", "html", "head", "title", "meta", "body", "form", "input",
                            "center", "table", "tr", "th", "td", "br"});
  const size_t action = page.find("<form action=\"");
  if (action != std::string::npos) {
    // The address as a browser reads its scheme: tabs and line breaks dropped, leading blanks
    // and controls dropped.
    const size_t start = action + 14, end = page.find('"', start);
    FUZZ_CHECK(end != std::string::npos);
    std::string url;
    for (char c : page.substr(start, end - start))
      if (c != '\t' && c != '\n' && c != '\r') url += c;
    url.erase(0, url.find_first_not_of(std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x0b\x0c\x0e\x0f"
                                                   "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b"
                                                   "\x1c\x1d\x1e\x1f ")));
    url = vela::fuzz::lower(url);
    for (const char *scheme : {"javascript:", "data:", "vbscript:"}) FUZZ_CHECK(!url.starts_with(scheme));
  }
  return 0;
}
