// Query rendering: walks a daemon's nested "get" answer and writes JavaScript or HTML.
//
// A text is a node ("name=value", the value one level deeper), a list ("a,b," - the items are the
// pieces ending in ",") or a leaf. Two caller-owned buffers travel down the walk: the query link
// ("<target>.cgi?cmd=query&get=a=b", the HTML link and the text of follow-up queries) and, in
// JavaScript mode, the path (velabox.<target>["a"]["b"]). Each level appends to them within
// their size and takes its addition back on the way up; a level that does not fit is reported
// and skipped, never cut.
#include "qtext.h"

#include <poll.h>
#include <strings.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ipc.h"
#include "qtext_escape.hpp"
#include "trace.h"
#include "vela/clock.hpp"
#include "vela/io.hpp"

char out_buf[QTEXT_OUT_SIZE];

static_assert(offsetof(query_context, own_channel) == 0);
static_assert(offsetof(query_context, target) == 100);
static_assert(offsetof(query_context, descriptor) == 200);
static_assert(offsetof(query_context, mode) == 204);
static_assert(offsetof(query_context, output) == 208);
static_assert(offsetof(query_context, follow) == 208 + sizeof(void (*)(const char *)));

namespace {

using vela::qtext::html_escape;
using vela::qtext::js_escape;
using vela::qtext::url_encode_unsafe;

// Lists followed at the moment (JavaScript follow mode), against QTEXT_FOLLOW_DEPTH_MAX.
int g_follow_depth = 0;

[[noreturn]] void misuse(const char *func, const char *what) {
  std::fprintf(stderr, "libqtext:%s: %s\n", func, what);
  std::abort();
}

std::string_view field(const char (&f)[QTEXT_CHANNEL_SIZE], const char *func) {
  size_t n = ::strnlen(f, QTEXT_CHANNEL_SIZE);
  if (n == QTEXT_CHANNEL_SIZE) misuse(func, "unterminated channel name in the context");
  return {f, n};
}

void check_context(const query_context *ctx, const char *func) {
  if (!ctx) misuse(func, "null context");
  if (!ctx->output) misuse(func, "no output function");
  field(ctx->own_channel, func);
  field(ctx->target, func);
}

void check_buffer(const char *buf, int size, const char *func) {
  if (!buf || size <= 0 || ::strnlen(buf, static_cast<size_t>(size)) >= static_cast<size_t>(size))
    misuse(func, "missing or unterminated path or link buffer");
}

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, again);
  va_end(again);
  return out;
}

// Hands one piece to the output function through out_buf. A piece longer than out_buf (a long
// value grows when escaped) goes in consecutive parts, so nothing is ever cut.
void emit(const query_context *ctx, std::string_view piece) {
  do {
    size_t n = std::min(piece.size(), sizeof out_buf - 1);
    std::memcpy(out_buf, piece.data(), n);
    out_buf[n] = '\0';
    ctx->output(out_buf);
    piece.remove_prefix(n);
  } while (!piece.empty());
}

// Appends `add` to the text in `buf`; false (and `buf` unchanged) when it does not fit.
bool append(char *buf, int size, std::string_view add) {
  size_t used = std::strlen(buf);
  if (used + add.size() + 1 > static_cast<size_t>(size)) return false;
  std::memcpy(buf + used, add.data(), add.size());
  buf[used + add.size()] = '\0';
  return true;
}

std::string root_path(const query_context *ctx) {
  return "velabox." + std::string(field(ctx->target, __func__));
}

// The query link and path every answer starts from (each answer repeats the nesting from the top).
void start_walk(const query_context *ctx, char *href, int hrefsize, char *path, int pathsize) {
  std::snprintf(href, static_cast<size_t>(hrefsize), "%s.cgi?cmd=query&get", ctx->target);
  std::snprintf(path, static_cast<size_t>(pathsize), "%s", root_path(ctx).c_str());
}

bool is_js_name(std::string_view s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '$') return false;
  return true;
}

// A value written without quotes: "true", "false", or a decimal number that JavaScript reads as
// the same number. Everything else (including "nan", "inf", hex and zero-led numbers, which a
// C float parser accepts but a script reads differently or not at all) is written as a string.
bool is_bare(std::string_view v) {
  if (v == "true" || v == "false") return true;
  size_t i = 0;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
  size_t int_start = i;
  while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i;
  size_t int_digits = i - int_start;
  if (int_digits > 1 && v[int_start] == '0') return false;
  size_t frac_digits = 0;
  if (i < v.size() && v[i] == '.') {
    ++i;
    size_t frac_start = i;
    while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i;
    frac_digits = i - frac_start;
  }
  if (int_digits + frac_digits == 0) return false;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    size_t exp_start = i;
    while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i]))) ++i;
    if (i == exp_start) return false;
  }
  return i == v.size();
}

// The items of a list: the pieces that end in ","; text after the last "," and empty pieces
// name nothing and are left out.
std::vector<std::string_view> list_items(std::string_view list) {
  std::vector<std::string_view> items;
  for (size_t comma; (comma = list.find(',')) != std::string_view::npos;) {
    if (comma > 0) items.push_back(list.substr(0, comma));
    list.remove_prefix(comma + 1);
  }
  return items;
}

// Sends the follow-up query for one list item to the daemon, retrying a refused send.
// The "from" carries the own channel exactly, without any blank after it, so the daemon's
// answer goes to the channel that waits for it.
bool send_follow_up(const query_context *ctx, const char *href, std::string_view item) {
  std::string query(href);
  query += '=';
  query += item;
  std::array<char, QTEXT_MSG_SIZE> from{};
  if (cmd_arg_nput("from", ctx->own_channel, from.data(), static_cast<int>(from.size())) != 0 ||
      query.size() + 1 + std::strlen(from.data()) + 1 > QTEXT_MSG_SIZE) {
    trace_printf("libqtext:%s: query for %.*s is too long, not sent", __func__,
                 static_cast<int>(item.size()), item.data());
    return false;
  }
  query += '&';
  query += from.data();
  for (int attempt = 1;; ++attempt) {
    if (ipc_send_msg(ctx->target, query.c_str()) != -1) return true;
    if (attempt == QTEXT_SEND_ATTEMPTS) {
      std::fprintf(stderr, "Failed sending to %s, gave up\n", ctx->target);
      return false;
    }
    vela::clock().sleep_ms(QTEXT_SEND_PAUSE_MS);
    std::fprintf(stderr, "Failed sending to %s, retrying\n", ctx->target);
  }
}

// Waits until `fd` is readable; false on time-out or when it cannot be waited on.
bool wait_readable(int fd, int seconds) {
  pollfd p{fd, POLLIN, 0};
  const int r = vela::io::poll_until(&p, 1, vela::clock().monotonic_ms() + int64_t{seconds} * 1000);
  return r > 0 && (p.revents & POLLIN);
}

// The quoted names of a path's ["name"] steps, in order (as escaped in the path); false when
// the path after its first "[" is not made of such steps.
bool path_steps(std::string_view steps, std::vector<std::string_view> &names) {
  while (!steps.empty()) {
    if (!steps.starts_with("[\"")) return false;
    size_t close = steps.find("\"]", 2);
    if (close == std::string_view::npos) return false;
    names.push_back(steps.substr(2, close - 2));
    steps.remove_prefix(close + 2);
  }
  return !names.empty();
}

}  // namespace

extern "C" {

int parse_query(query_context *ctx) {
  check_context(ctx, __func__);
  bool js = ctx->mode == QTEXT_MODE_JS;
  if (js && !is_js_name(field(ctx->target, __func__))) {
    trace_printf("libqtext:%s: target %s cannot name a script object", __func__, ctx->target);
    return -1;
  }
  g_follow_depth = 0;
  std::array<char, QTEXT_PATH_SIZE> href{}, path{};
  start_walk(ctx, href.data(), QTEXT_PATH_SIZE, path.data(), QTEXT_PATH_SIZE);
  if (js) js_init(ctx);
  else html_init(ctx);
  int r = handle_answer(ctx, href.data(), QTEXT_PATH_SIZE, path.data(), QTEXT_PATH_SIZE);
  if (js) js_end(ctx);
  else html_end(ctx);
  return r;
}

int handle_answer(query_context *ctx, char *href, int hrefsize, char *path, int pathsize) {
  check_context(ctx, __func__);
  check_buffer(href, hrefsize, __func__);
  check_buffer(path, pathsize, __func__);
  if (ctx->descriptor <= 0) {
    std::fputs("Failed to open ipc\n", stderr);
    std::exit(-1);
  }
  if (!wait_readable(ctx->descriptor, QTEXT_ANSWER_TIMEOUT_S)) return -1;
  std::array<char, QTEXT_MSG_SIZE> msg{};
  if (ipc_nrecv_msg(ctx->own_channel, msg.data(), QTEXT_MSG_SIZE) == -1) {
    std::fputs("No answer\n", stderr);
    ipc_close(ctx->own_channel);
    return -1;
  }
  std::string value(QTEXT_MSG_SIZE, '\0');
  if (cmd_arg_nget("get", msg.data(), value.data(), QTEXT_MSG_SIZE) <= 0) return -1;
  value.resize(std::strlen(value.c_str()));
  return parse_string(ctx, value.c_str(), href, hrefsize, path, pathsize);
}

int parse_string(query_context *ctx, const char *text, char *href, int hrefsize, char *path,
                 int pathsize) {
  check_context(ctx, __func__);
  check_buffer(href, hrefsize, __func__);
  check_buffer(path, pathsize, __func__);
  if (!text) misuse(__func__, "null text");
  bool js = ctx->mode == QTEXT_MODE_JS;
  std::string_view t(text);
  size_t eq = t.find('=');
  if (eq != std::string_view::npos) {
    std::string name(t.substr(0, eq));
    if (name.find('/') == std::string::npos) {
      std::string value(t.size() + 1, '\0');
      int n = cmd_arg_nget(name.c_str(), text, value.data(), static_cast<int>(value.size()));
      if (n > 0) {
        value.resize(static_cast<size_t>(n));
        size_t mark = std::strlen(href);
        if (!append(href, hrefsize, "=" + name)) {
          trace_printf("libqtext:%s: query link too long at %s, level skipped", __func__,
                       name.c_str());
          return -1;
        }
        int r = js ? js_node(ctx, name.c_str(), value.c_str(), href, hrefsize, path, pathsize)
                   : html_node(ctx, name.c_str(), value.c_str(), href, hrefsize, path, pathsize);
        href[mark] = '\0';
        return r;
      }
    }
  } else if (t.find(',') != std::string_view::npos &&
             t.find_first_of(" %") == std::string_view::npos) {
    return js ? js_list(ctx, text, href, hrefsize, path, pathsize)
              : html_list(ctx, text, href, hrefsize, path, pathsize);
  }
  return js ? js_leaf(ctx, text, path, pathsize) : html_leaf(ctx, text);
}

int js_init(query_context *ctx) {
  check_context(ctx, __func__);
  emit(ctx, format("function jsEmptyObj()\n{\n    return this;\n}\nif (typeof %s == \"undefined\")\n"
                   "    %s= new jsEmptyObj();\n%s%s= new jsEmptyObj();\n",
                   "velabox", "velabox", "velabox.", ctx->target));
  return 0;
}

int js_end(query_context *ctx) {
  check_context(ctx, __func__);
  return 0;
}

int js_node(query_context *ctx, const char *name, const char *value, char *href, int hrefsize,
            char *path, int pathsize) {
  check_context(ctx, __func__);
  check_buffer(path, pathsize, __func__);
  if (!name || !value) misuse(__func__, "null name or value");
  // The top level "parameters" is folded into the daemon's own object.
  bool fold = root_path(ctx) == path && std::strcmp(name, "parameters") == 0;
  size_t mark = std::strlen(path);
  if (!fold && !append(path, pathsize, "[\"" + js_escape(name) + "\"]")) {
    trace_printf("libqtext:%s: path too long at %s, level skipped", __func__, name);
    return -1;
  }
  int r = parse_string(ctx, value, href, hrefsize, path, pathsize);
  path[mark] = '\0';
  return r;
}

int js_list(query_context *ctx, const char *list, char *href, int hrefsize, char *path,
            int pathsize) {
  check_context(ctx, __func__);
  check_buffer(href, hrefsize, __func__);
  check_buffer(path, pathsize, __func__);
  if (!list) misuse(__func__, "null list");
  bool at_root = root_path(ctx) == path;
  for (std::string_view item : list_items(list)) {
    bool sent = send_follow_up(ctx, href, item);
    if (!(at_root && item == "parameters")) {
      std::string name = js_escape(item);
      emit(ctx, format("if (typeof %s[\"%s\"] != \"object\") %s[\"%s\"]= new jsEmptyObj();\n", path,
                       name.c_str(), path, name.c_str()));
    }
    // An answer to a query that was never delivered cannot come; do not wait for it.
    if (ctx->follow != 1 || !sent) continue;
    if (g_follow_depth >= QTEXT_FOLLOW_DEPTH_MAX) {
      trace_printf("libqtext:%s: lists nested deeper than %d are not followed", __func__,
                   QTEXT_FOLLOW_DEPTH_MAX);
      continue;
    }
    ++g_follow_depth;
    std::array<char, QTEXT_PATH_SIZE> fresh_href{}, fresh_path{};
    start_walk(ctx, fresh_href.data(), QTEXT_PATH_SIZE, fresh_path.data(), QTEXT_PATH_SIZE);
    handle_answer(ctx, fresh_href.data(), QTEXT_PATH_SIZE, fresh_path.data(), QTEXT_PATH_SIZE);
    --g_follow_depth;
  }
  return 0;
}

int js_leaf(query_context *ctx, const char *value, char *path, int pathsize) {
  check_context(ctx, __func__);
  check_buffer(path, pathsize, __func__);
  if (!value) misuse(__func__, "null value");
  std::string_view p(path);
  bool bare = *value && is_bare(value);
  std::string assign = bare ? format("%s=%s;\n", path, value)
                            : format("%s=\"%s\";\n", path, js_escape(value).c_str());
  size_t first = p.find('[');
  std::vector<std::string_view> names;
  if (first == std::string_view::npos || !path_steps(p.substr(first), names) ||
      names.back().empty()) {
    emit(ctx, format("%s=\"%s\";\n", path, js_escape(value).c_str()));
    return 0;
  }
  std::string key(names.back());
  std::string parent(p.substr(0, p.rfind('[')));
  std::string getter = key;
  getter[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(getter[0])));
  std::string query_path;
  for (std::string_view n : names) {
    if (!query_path.empty()) query_path += '=';
    query_path += n;
  }
  if (query_path.size() > QTEXT_QUERY_PATH_MAX) {
    // A cut query path would ask the daemon for another parameter: no getter then.
    trace_printf("libqtext:%s: query path of %s too long, no getter", __func__, path);
    emit(ctx, assign);
    return 0;
  }
  std::string target = js_escape(field(ctx->target, __func__));
  emit(ctx, assign + format("%s[\"get%s\"] = function() { return __genGetFunction('%s', 'get%s', "
                            "%s, '%s', '%s');};\n",
                            parent.c_str(), getter.c_str(), target.c_str(), getter.c_str(),
                            parent.c_str(), key.c_str(), query_path.c_str()));
  return 0;
}

int html_init(query_context *ctx) {
  check_context(ctx, __func__);
  emit(ctx, format("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.0 Transitional//EN\">\n<html>\n"
                   "<head>\n<title>%s</title>\n"
                   "<META HTTP-EQUIV=\"Expires\" CONTENT=\"Fri, Jun 12 1981 08:20:00 GMT\">\n"
                   "<META HTTP-EQUIV=\"Pragma\" CONTENT=\"no-cache\">\n"
                   "<META HTTP-EQUIV=\"Cache-Control\" CONTENT=\"no-cache\">\n<body>",
                   html_escape(field(ctx->target, __func__)).c_str()));
  return 0;
}

int html_end(query_context *ctx) {
  check_context(ctx, __func__);
  emit(ctx, "</BODY></HTML>\n");
  return 0;
}

int html_node(query_context *ctx, const char *name, const char *value, char *href, int hrefsize,
              char *path, int pathsize) {
  check_context(ctx, __func__);
  check_buffer(href, hrefsize, __func__);
  if (!name || !value) misuse(__func__, "null name or value");
  emit(ctx, format("<a href=\"%s\">%s</a><br>\n<div style=\"position:absolute; left:10px\">\n",
                   html_escape(url_encode_unsafe(href)).c_str(), html_escape(name).c_str()));
  int r = parse_string(ctx, value, href, hrefsize, path, pathsize);
  emit(ctx, "</div>");
  return r;
}

int html_list(query_context *ctx, const char *list, char *href, int hrefsize, char *path,
              int pathsize) {
  check_context(ctx, __func__);
  check_buffer(href, hrefsize, __func__);
  (void)path;
  (void)pathsize;
  if (!list) misuse(__func__, "null list");
  for (std::string_view item : list_items(list)) {
    std::string link = std::string(href) + "=" + std::string(item);
    emit(ctx, format("<a href=\"%s\">%s</a>, ", html_escape(url_encode_unsafe(link)).c_str(),
                     html_escape(item).c_str()));
  }
  emit(ctx, "<br>\n");
  return 0;
}

int html_leaf(query_context *ctx, const char *value) {
  check_context(ctx, __func__);
  if (!value) misuse(__func__, "null value");
  // <xmp> shows its text as it stands; only its own end tag can end it, so a value holding one
  // is shown escaped inside <pre> instead.
  bool closes_xmp = false;
  for (const char *p = value; (p = std::strstr(p, "</")) != nullptr; p += 2)
    if (::strncasecmp(p + 2, "xmp", 3) == 0) closes_xmp = true;
  if (closes_xmp) emit(ctx, format("<pre>%s</pre><br>\n", html_escape(value).c_str()));
  else emit(ctx, format("<xmp>%s</xmp><br>\n", value));
  return 0;
}

}  // extern "C"
