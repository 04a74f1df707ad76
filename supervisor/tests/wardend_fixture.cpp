/*
 * Test helpers that drive a wardend daemon and watched helper daemons through the message service,
 * poll until a condition holds, and read process figures from /proc. Wardend starts the daemon
 * with its tick in the environment and waits for its channel. query builds a "cmd=query" message
 * and sends it as an RPC; figures turns one daemon's "stats" entry into numbers. Watchee starts
 * the helper with its own log file in the box and parses that log into timed messages.
 */
#include "wardend_fixture.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "ipc.h"

namespace wardend_test {

void send(const std::string &channel, const std::string &msg) {
  // Cleared so the failure text shows this call's error, not a leftover one.
  errno = 0;
  int r = ipc_send_msg(channel.c_str(), msg.c_str());
  ASSERT_GE(r, 0) << channel << " <- " << msg << ": " << std::strerror(errno);
}

std::string rpc(const std::string &channel, const std::string &msg, int seconds) {
  char reply[IPC_REPLY_MAX];
  if (ipc_rpc_call_timeout(channel.c_str(), msg.c_str(), reply, seconds) < 0) return "";
  return reply;
}

std::string value(const std::string &msg, const std::string &key) {
  // The value cannot be longer than the whole message, so this buffer always holds it with its
  // terminator; being zero-filled, it reads as "" if nothing is written.
  std::vector<char> out(msg.size() + 1);
  cmd_arg_nget(key.c_str(), msg.c_str(), out.data(), static_cast<int>(out.size()));
  return out.data();
}

bool eventually(const std::function<bool()> &probe, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The probe runs before the deadline check, so even a zero timeout probes once.
    if (probe()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

long proc_kb(int pid, const std::string &label) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(label, 0) == 0) return std::stol(line.substr(label.size()));
  return -1;
}

Wardend::Wardend(long tick_ms, std::map<std::string, std::string> env) {
  // emplace leaves a tick already present in `env` in place, so the caller's value wins.
  env.emplace("VELA_WARDEND_TICK_MS", std::to_string(tick_ms));
  // A socket left by an earlier wardend of the same box would look like this one's channel.
  if (const char *dir = std::getenv("VELA_IPC_DIR")) ::unlink((std::string(dir) + "/wardend").c_str());
  proc_ = std::make_unique<vela::test::Process>(std::vector<std::string>{vela::test::bin("wardend")}, env);
  EXPECT_TRUE(proc_->wait_for_channel("wardend")) << proc_->err();
}

std::string Wardend::query(const std::string &get, const std::string &extra) {
  char msg[IPC_MSG_MAX] = "";
  cmd_arg_nput("cmd", "query", msg, sizeof msg);
  cmd_arg_nput("get", get.c_str(), msg, sizeof msg);
  std::string m = msg;
  // `extra` is appended unencoded and must already be in key=value form.
  if (!extra.empty()) m += "&" + extra;
  return rpc("wardend", m);
}

std::vector<long> Wardend::figures(const std::string &channel) {
  std::string line = value(query("stats"), channel);
  std::vector<long> out;
  if (line.empty()) return out;
  for (char &c : line)
    if (c == ',' || c == '/' || c == '\n') c = ' ';
  std::istringstream in(line);
  for (long v; in >> v;) out.push_back(v);
  return out;
}

bool Wardend::wait_trace(const std::string &text, std::chrono::milliseconds timeout) {
  return eventually([&] { return trace().find(text) != std::string::npos; }, timeout);
}

static size_t occurrences(const std::string &hay, const std::string &needle) {
  size_t n = 0;
  // The search resumes one past each match, so overlapping matches count: "aa" occurs twice in
  // "aaa".
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

size_t Wardend::count(const std::string &text) const { return occurrences(trace(), text); }

Watchee::Watchee(const vela::test::BoxEnv &box, const std::string &ch, std::vector<std::string> args)
    : channel(ch), log_path_(box / ("watchee-" + ch + ".log")) {
  std::vector<std::string> argv{WATCHEE, ch, "--log", log_path_};
  argv.insert(argv.end(), args.begin(), args.end());
  proc_ = std::make_unique<vela::test::Process>(argv);
  EXPECT_TRUE(proc_->wait_for_channel(ch)) << proc_->err();
}

std::vector<std::pair<long, std::string>> Watchee::log() const {
  std::vector<std::pair<long, std::string>> out;
  std::istringstream in(vela::test::read_file(log_path_));
  std::string line;
  while (std::getline(in, line)) {
    auto sp = line.find(' ');
    // Each line is "<ms> <message>"; lines without a space are skipped.
    if (sp == std::string::npos) continue;
    out.emplace_back(std::stol(line.substr(0, sp)), line.substr(sp + 1));
  }
  return out;
}

size_t Watchee::count(const std::string &text) const {
  size_t n = 0;
  // A message containing `text` several times still counts once.
  for (auto &[t, m] : log()) n += m.find(text) != std::string::npos;
  return n;
}

}  // namespace wardend_test
