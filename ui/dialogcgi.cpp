// dialogcgi: writes a dialog page - a title bar, a text and one submit button per label - from
// the request's values. Pressing a button submits a form that carries the originator ("to"), the
// dialog's id, "cmd" = "result", the pressed button's label ("action") and "redir", the address
// that deletes the dialog's browser page. The program keeps no state and always exits with 0.
//
// A request value can come from any page the browser visits, so every value is escaped for the
// place it lands in, and a form action that would run script instead of submitting is refused.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "ipc.h"
#include "qtext_escape.hpp"
#include "vela/io.hpp"

namespace {

using vela::qtext::html_escape;
using vela::qtext::url_encode;

// Largest request read, and the size of each value's buffer.
constexpr size_t kRequestMax = 10240;
constexpr int kButtonsMax = 10;
// The box's own web server, where the browser page of a dialog is deleted.
constexpr const char *kRedirBase = "http://127.0.0.1/cgi-bin/browser.cgi?cmd=deletepage&page=";

void put(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// CONTENT_LENGTH as a byte count: decimal digits only; anything else is no length at all.
std::optional<size_t> content_length() {
  const char *v = std::getenv("CONTENT_LENGTH");
  if (!v || !*v) return std::nullopt;
  size_t n = 0;
  for (const char *p = v; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    n = n > kRequestMax ? n : n * 10 + static_cast<size_t>(*p - '0');
  }
  return n;
}

// The request text: the POST body (at most kRequestMax bytes of CONTENT_LENGTH, ended after the
// bytes actually read) or the GET query (at most kRequestMax bytes). Any other method, a
// missing or broken variable, or a failed read give an empty request.
std::string read_request() {
  const char *method = std::getenv("REQUEST_METHOD");
  if (!method) return {};
  std::string req;
  if (std::strcmp(method, "POST") == 0) {
    auto len = content_length();
    if (!len) return {};
    req.resize(std::min(*len, kRequestMax));
    const ssize_t got = vela::io::read_upto(0, req.data(), req.size());
    if (got < 0) return {};
    req.resize(static_cast<size_t>(got));
  } else if (std::strcmp(method, "GET") == 0) {
    const char *q = std::getenv("QUERY_STRING");
    if (!q) return {};
    req.assign(q, ::strnlen(q, kRequestMax));
  }
  req.resize(std::strlen(req.c_str()));  // the text ends at a NUL byte
  return req;
}

// A value of the request; absent or empty values count as missing.
std::optional<std::string> arg(const std::string &req, const char *key) {
  std::string out(kRequestMax, '\0');
  int n = cmd_arg_nget(key, req.c_str(), out.data(), static_cast<int>(out.size()));
  if (n <= 0) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  return out;
}

// A form action that submits: a relative address or one with the http or https scheme. Others
// ("javascript:", "data:") would run script in the box's pages when a button is pressed.
bool submits(std::string_view url) {
  // Read the scheme as a browser does: tabs and line breaks dropped anywhere, leading controls
  // and blanks dropped.
  std::string s;
  for (char c : url)
    if (c != '\t' && c != '\n' && c != '\r') s += c;
  size_t start = 0;
  while (start < s.size() && static_cast<unsigned char>(s[start]) <= 0x20) ++start;
  std::string_view u = std::string_view(s).substr(start);
  size_t colon = u.find(':');
  size_t delim = u.find_first_of("/?#");
  if (colon == std::string_view::npos || (delim != std::string_view::npos && delim < colon))
    return true;  // relative
  std::string scheme(u.substr(0, colon));
  for (char &c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "http" || scheme == "https";
}

// The dialog's part of the page; a missing required value ends it with its message.
void dialog(const std::string &req) {
  put("<META GEOMETRY=300x150+200+250>\n");
  put("</head>\n");
  put("<body bgcolor=\"gray\">\n");
  auto url = arg(req, "url");
  if (!url) return put("No url tag<br>");
  if (!submits(*url)) return put("Bad url tag<br>");
  put("<form action=\"" + html_escape(*url) + "\">\n");
  auto from = arg(req, "from");
  if (!from) return put("No from tag<br>");
  put("<input type=\"hidden\" name=\"to\" value=\"" + html_escape(*from) + "\">\n");
  auto id = arg(req, "id");
  if (!id) return put("No id tag<br>");
  put("<input type=\"hidden\" name=\"id\" value=\"" + html_escape(*id) + "\">\n");
  put("<input type=\"hidden\" name=\"cmd\" value=\"result\">\n");
  put("<center><table border=\"0\" bgcolor=\"gray\" width=\"100%\">\n");
  auto title = arg(req, "title");
  if (!title) return put("No title tag<br>");
  put("<tr bgcolor=\"blue\"><th>" + html_escape(*title) + "</th></tr>\n");
  auto page = arg(req, "page");
  if (!page) return put("No page tag<br>");
  put("<input type=\"hidden\" name=\"redir\" value=\"" +
      html_escape(std::string(kRedirBase) + url_encode(*page)) + "\">\n");
  auto text = arg(req, "text");
  if (!text) return put("No text tag<br>");
  put("<tr><td>" + html_escape(*text) + "</td></tr>\n");
  put("<tr><td align=\"center\">\n");
  for (int i = 0; i < kButtonsMax; ++i) {
    std::string key = "button" + std::to_string(i);
    auto label = arg(req, key.c_str());
    if (!label) break;
    put("<input type=\"submit\" name=\"action\" value=\"" + html_escape(*label) + "\">\n");
  }
  put("</td></tr>\n");
  put("</table></center>\n");
  put("</form>\n");
}

}  // namespace

int main() {
  std::string req = read_request();
  put("Content-Type: text/html\n\n");
  put("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0 Transitional//EN\">\n");
  put("<html>\n");
  put("<head>\n");
  put("<title></title>");
  put("<META HTTP-EQUIV=\"Expires\" CONTENT=\"Fri, Jun 12 1981 08:20:00 GMT\">\n");
  put("<META HTTP-EQUIV=\"Pragma\" CONTENT=\"no-cache\">\n");
  put("<META HTTP-EQUIV=\"Cache-Control\" CONTENT=\"no-cache\">\n");
  auto cmd = arg(req, "cmd");
  if (cmd && *cmd == "dialog") dialog(req);
  put("</body></html>");
  std::fflush(stdout);
  return 0;
}
