// Helpers for the renderer's tests: nested answers, a daemon that answers queries from a table,
// output collection, and running generated JavaScript in Node.js.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc.h"
#include "qtext.h"
#include "vela_test.hpp"

namespace qtext_test {

// A value nested the way daemons nest their answers: nest({"a", "b"}, "v") is a=(b=v), each
// level encoded with cmd_arg_nput.
inline std::string nest(std::initializer_list<std::string> keys, std::string value) {
  std::vector<std::string> k(keys);
  for (auto it = k.rbegin(); it != k.rend(); ++it) {
    char buf[IPC_MSG_MAX] = "";
    EXPECT_EQ(cmd_arg_nput(it->c_str(), value.c_str(), buf, sizeof buf), 0);
    value = buf;
  }
  return value;
}

// The answer message a daemon sends for a "get" value.
inline std::string answer(const std::string &get) {
  char buf[IPC_MSG_MAX] = "cmd=reply&from=wardend";
  EXPECT_EQ(cmd_arg_nput("get", get.c_str(), buf, sizeof buf), 0);
  return buf;
}

// Everything the renderer wrote through the output function.
inline std::string g_out;
inline void collect(const char *text) { g_out += text; }

// Reads every message waiting on a channel this process owns.
inline std::vector<std::string> drain(const char *channel, int fd,
                                      std::chrono::milliseconds first_wait = std::chrono::milliseconds(0)) {
  std::vector<std::string> msgs;
  int wait = static_cast<int>(first_wait.count());
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait) <= 0) return msgs;
    char buf[IPC_MSG_MAX];
    if (ipc_nrecv_msg(channel, buf, sizeof buf) < 0) return msgs;
    msgs.emplace_back(buf);
    wait = 0;
  }
}

// A daemon on its own thread that answers "query" messages from a table of get -> answer get,
// and stays silent for a "get" it does not know. It keeps every message it received.
class TableDaemon {
 public:
  TableDaemon(std::string channel, std::map<std::string, std::string> answers)
      : channel_(std::move(channel)), answers_(std::move(answers)) {
    fd_ = ipc_init(channel_.c_str());
    EXPECT_GT(fd_, 0);
    thread_ = std::thread([this] { loop(); });
  }
  ~TableDaemon() {
    stop_ = true;
    thread_.join();
    ipc_close(channel_.c_str());
  }
  std::vector<std::string> received() {
    std::lock_guard g(lock_);
    return received_;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char msg[IPC_MSG_MAX], get[IPC_MSG_MAX], from[IPC_MSG_MAX];
      if (ipc_nrecv_msg(channel_.c_str(), msg, sizeof msg) < 0) continue;
      {
        std::lock_guard g(lock_);
        received_.emplace_back(msg);
      }
      cmd_arg_nget("get", msg, get, sizeof get);
      if (cmd_arg_nget("from", msg, from, sizeof from) <= 0) continue;
      auto it = answers_.find(get);
      if (it != answers_.end()) ipc_send_msg(from, answer(it->second).c_str());
    }
  }

  std::string channel_;
  std::map<std::string, std::string> answers_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<std::string> received_;
  std::thread thread_;
};

// Runs a generated script in Node.js with a stub __genGetFunction (see qtext_eval.js) and returns
// its report lines.
inline std::vector<std::string> eval_js(const std::string &script) {
  std::string node = vela::test::exists("/usr/bin/node") ? "/usr/bin/node" : "/usr/bin/nodejs";
  auto r = vela::test::run({node, vela::test::source_dir() + "/ui/tests/qtext_eval.js"}, script,
                           std::chrono::seconds(30));
  EXPECT_EQ(r.status, 0) << r.err << "\nscript:\n" << script;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Standard error of the calling process, captured for the life of the object.
class StderrCapture {
 public:
  StderrCapture() : file_(dir_ / "err") {
    std::fflush(stderr);
    saved_ = ::dup(2);
    FILE *f = std::fopen(file_.c_str(), "w");
    ::dup2(::fileno(f), 2);
    std::fclose(f);
  }
  ~StderrCapture() { restore(); }
  std::string text() {
    restore();
    return vela::test::read_file(file_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  vela::test::TempDir dir_;
  std::string file_;
  int saved_ = -1;
};

}  // namespace qtext_test
