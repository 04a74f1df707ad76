// What the supervisor asks of the box around it: the kernel's figures of a process and of free
// memory, signals, and the shell. The daemon uses the box itself (SystemHost); the unit tests
// put a stand-in for the kernel in its place, so that the decisions taken about processes (which
// to kill, when memory is back) can be tested without any.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace vela::wardend {

class Host {
 public:
  virtual ~Host() = default;
  // At most `limit` bytes of /proc/<pid>/<name> ("status", "stat"); false when it cannot be read.
  virtual bool read_proc(int32_t pid, const char *name, std::string &out, size_t limit) = 0;
  // At most `limit` bytes of the free-memory figures (meminfo); false when they cannot be read.
  virtual bool read_meminfo(std::string &out, size_t limit) = 0;
  // Sends `sig` to `pid` as kill(2): 0, or -1 with errno set.
  virtual int kill(int32_t pid, int sig) = 0;
  // Starts `command` through "/bin/sh -c" without waiting for it (the loop reaps it when it
  // ends); the shell's pid, or -1 when it could not be started.
  virtual int run_shell(const char *command) = 0;
};

// The box itself: /proc, kill(2), fork and "/bin/sh".
class SystemHost final : public Host {
 public:
  // `meminfo`: the file read for free memory. `shell_mask`: the signal mask a shell starts with
  // (the daemon's own mask before its loop blocked SIGCHLD).
  SystemHost(std::string meminfo, const sigset_t &shell_mask);
  bool read_proc(int32_t pid, const char *name, std::string &out, size_t limit) override;
  bool read_meminfo(std::string &out, size_t limit) override;
  int kill(int32_t pid, int sig) override;
  int run_shell(const char *command) override;

 private:
  std::string meminfo_;
  sigset_t shell_mask_;
};

// Collects every shell that has ended, so that none is left as a zombie (traced when debug > 0).
void reap_shells(int debug);

}  // namespace vela::wardend
