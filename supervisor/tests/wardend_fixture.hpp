// Shared pieces of the supervisor's tests: a wardend in a scratch box, watched daemons, and
// readers for its answers and traces.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vela_test.hpp"

namespace wardend_test {

using namespace std::chrono_literals;

// Sends a message to a channel; fails the test when it cannot be delivered.
void send(const std::string &channel, const std::string &msg);
// Sends `msg` to `channel` and returns the reply ("" on time-out).
std::string rpc(const std::string &channel, const std::string &msg, int seconds = 5);
// Value of `key` in a message ("" when absent).
std::string value(const std::string &msg, const std::string &key);
// Repeats `probe` until it holds or `timeout` passes.
bool eventually(const std::function<bool()> &probe, std::chrono::milliseconds timeout = 10s);
// Current figure after `label` in /proc/<pid>/status, kB.
long proc_kb(int pid, const std::string &label);

// wardend running in the box with the given tick and environment.
class Wardend {
 public:
  explicit Wardend(long tick_ms, std::map<std::string, std::string> env = {});
  vela::test::Process &proc() { return *proc_; }
  std::string query(const std::string &get, const std::string &extra = "");
  // The figures of one watched daemon from the "stats" answer: pid, vsz, vsz_max, rss, rss_max,
  // level, failed; empty when it is not watched.
  std::vector<long> figures(const std::string &channel);
  std::string trace() const { return proc_->err(); }
  bool wait_trace(const std::string &text, std::chrono::milliseconds timeout = 10s);
  // Number of times `text` occurs in the trace.
  size_t count(const std::string &text) const;

 private:
  std::unique_ptr<vela::test::Process> proc_;
};

// A watched daemon (the watchee helper) logging what it receives into a file.
class Watchee {
 public:
  Watchee(const vela::test::BoxEnv &box, const std::string &channel,
          std::vector<std::string> args = {});
  vela::test::Process &proc() { return *proc_; }
  int pid() const { return proc_->pid(); }
  // Received messages, each with its arrival time in ms since the watchee started.
  std::vector<std::pair<long, std::string>> log() const;
  size_t count(const std::string &text) const;
  const std::string channel;

 private:
  std::string log_path_;
  std::unique_ptr<vela::test::Process> proc_;
};

}  // namespace wardend_test
