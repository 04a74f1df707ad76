// statuscgi: the web front end's status CGI, for tests and the demo. Served as "<daemon>.cgi"
// (or given the daemon's channel as its argument), it opens a channel of its own, sends the
// daemon a "query" and renders the answer through libqtext:
//   <daemon>.cgi                      HTML page of "parameters", whose links come back here
//   <daemon>.cgi?cmd=query&get=a=b    the HTML page of that level
//   <daemon>.cgi?mode=js[&follow=1]   JavaScript objects (follow: the whole tree)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ipc.h"
#include "qtext.h"

namespace {

void write_out(const char *text) { std::fputs(text, stdout); }

std::string value_of(const char *query, const char *key, const char *fallback) {
  char buf[QTEXT_MSG_SIZE];
  if (cmd_arg_nget(key, query, buf, sizeof buf) > 0) return buf;
  return fallback;
}

// The daemon's channel: the argument, or the script's name without its folder and ".cgi".
std::string target_of(int argc, char **argv) {
  if (argc > 1) return argv[1];
  const char *script = std::getenv("SCRIPT_NAME");
  std::string name = script ? script : "";
  name = name.substr(name.find_last_of('/') + 1);
  if (name.ends_with(".cgi")) name.resize(name.size() - 4);
  return name;
}

}  // namespace

int main(int argc, char **argv) {
  const char *env_query = std::getenv("QUERY_STRING");
  const char *query = env_query ? env_query : "";
  std::string target = target_of(argc, argv);
  bool js = value_of(query, "mode", "") == "js";
  std::string get = value_of(query, "get", "parameters");

  query_context ctx{};
  std::snprintf(ctx.own_channel, sizeof ctx.own_channel, "statuscgi.%d", static_cast<int>(::getpid()));
  if (target.empty() || target.size() >= sizeof ctx.target) {
    std::printf("Status: 404 Not Found\nContent-Type: text/plain\n\nno such daemon\n");
    return 0;
  }
  std::snprintf(ctx.target, sizeof ctx.target, "%s", target.c_str());
  ctx.mode = js ? QTEXT_MODE_JS : 0;
  ctx.follow = value_of(query, "follow", "0") == "1" ? 1 : 0;
  ctx.output = write_out;
  ctx.descriptor = ipc_init(ctx.own_channel);

  char request[IPC_MSG_MAX] = "";
  if (cmd_arg_nput("cmd", "query", request, sizeof request) != 0 ||
      cmd_arg_nput("from", ctx.own_channel, request, sizeof request) != 0 ||
      cmd_arg_nput("get", get.c_str(), request, sizeof request) != 0) {
    std::printf("Status: 400 Bad Request\nContent-Type: text/plain\n\nquery too long\n");
    return 0;
  }
  std::printf("Content-Type: %s\n\n", js ? "application/javascript" : "text/html");
  std::fflush(stdout);
  if (ctx.descriptor > 0 && ipc_send_msg(ctx.target, request) < 0)
    std::fprintf(stderr, "statuscgi: %s does not take queries\n", ctx.target);
  parse_query(&ctx);
  std::fflush(stdout);
  ipc_close(ctx.own_channel);
  return 0;
}
