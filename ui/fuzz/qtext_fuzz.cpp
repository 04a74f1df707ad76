// libqtext's answer walker on arbitrary daemon answers, in both output modes. The first byte picks
// the mode; the rest is the "get" value of an answer. HTML output keeps its template's markup
// whatever the answer holds; JavaScript output never holds "<" or ">" (no way out of the page's
// <script>) and its string literals end on their line.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "fuzz_check.hpp"
#include "html_check.hpp"
#include "ipc.h"
#include "qtext.h"

namespace {

std::string g_out;
void collect(const char *text) { g_out += text; }

void check_js(const std::string &out) {
  FUZZ_CHECK(out.find('<') == std::string::npos && out.find('>') == std::string::npos);
  // Each line's quotes, escapes aside, pair up.
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    char open = 0;
    for (size_t i = start; i < end; ++i) {
      const char c = out[i];
      if (open && c == '\\') {
        ++i;
        continue;
      }
      if (c == '"' || c == '\'') {
        if (!open) open = c;
        else if (open == c) open = 0;
      }
    }
    FUZZ_CHECK(open == 0);
    start = end + 1;
  }
}

// The walker sends a follow-up query for every list item it shows: a daemon channel in a
// private folder takes them, drained all the time so that no send waits.
char g_dir[] = "/tmp/qtext-fuzz.XXXXXX";

void remove_channel() {
  ipc_close("wardend");
  ::rmdir(g_dir);
}

bool daemon_channel() {
  char *dir = g_dir;
  FUZZ_CHECK(::mkdtemp(dir) != nullptr);
  std::atexit(remove_channel);
  ::setenv("VELA_IPC_DIR", dir, 1);
  const int fd = ipc_init("wardend");
  FUZZ_CHECK(fd > 0);
  std::thread([fd] {
    char buf[IPC_MSG_MAX];
    for (;;) ::recv(fd, buf, sizeof buf, 0);
  }).detach();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > QTEXT_MSG_SIZE) return 0;
  static const bool ready = daemon_channel();
  (void)ready;
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  query_context ctx{};
  std::snprintf(ctx.own_channel, sizeof ctx.own_channel, "page");
  std::snprintf(ctx.target, sizeof ctx.target, "wardend");
  ctx.descriptor = -1;  // never read: nothing is followed
  ctx.mode = data[0] & 1 ? QTEXT_MODE_JS : 0;
  ctx.output = collect;
  ctx.follow = 0;
  // Link and path buffers as the page starts them; small ones now and then, to reach the
  // "does not fit" paths.
  const bool small = data[0] & 2;
  static char href[QTEXT_PATH_SIZE], path[QTEXT_PATH_SIZE];
  const int hrefsize = small ? 40 : QTEXT_PATH_SIZE, pathsize = small ? 40 : QTEXT_PATH_SIZE;
  std::snprintf(href, sizeof href, "wardend.cgi?cmd=query&get");
  std::snprintf(path, sizeof path, "velabox.wardend");
  g_out.clear();
  parse_string(&ctx, text.c_str(), href, hrefsize, path, pathsize);
  // The caller's buffers come back as they were given.
  FUZZ_CHECK(std::strcmp(href, "wardend.cgi?cmd=query&get") == 0);
  FUZZ_CHECK(std::strcmp(path, "velabox.wardend") == 0);
  if (ctx.mode == QTEXT_MODE_JS) check_js(g_out);
  else vela::fuzz::check_markup(g_out, {"a", "br", "div", "xmp", "pre"});
  return 0;
}
