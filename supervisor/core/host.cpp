#include "host.hpp"

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vela/io.hpp"
#include "vela/owner.hpp"
#include "wtrace.hpp"

extern char **environ;

namespace vela::wardend {
namespace {

// Reads at most `limit` bytes of a text file; false when it cannot be opened.
bool read_text(const std::string &path, std::string &out, size_t limit) {
  vela::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  out.assign(limit, '\0');
  const ssize_t got = vela::io::read_upto(fd.get(), out.data(), limit);
  out.resize(got < 0 ? 0 : static_cast<size_t>(got));  // a read error: an empty text
  return true;
}

}  // namespace

SystemHost::SystemHost(std::string meminfo, const sigset_t &shell_mask)
    : meminfo_(std::move(meminfo)), shell_mask_(shell_mask) {}

bool SystemHost::read_proc(int32_t pid, const char *name, std::string &out, size_t limit) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/%s", pid, name);
  return read_text(path, out, limit);
}

bool SystemHost::read_meminfo(std::string &out, size_t limit) {
  return read_text(meminfo_, out, limit);
}

int SystemHost::kill(int32_t pid, int sig) { return ::kill(pid, sig); }

// The loop never waits for a shell: a long command would hold up messages and shift the ticks.
int SystemHost::run_shell(const char *command) {
  char sh[] = "sh", dash_c[] = "-c";
  std::string cmd(command);
  char *argv[] = {sh, dash_c, cmd.data(), nullptr};
  pid_t pid = ::fork();
  if (pid < 0) {
    WTRACE("WARDEND=> fork failed: %s", std::strerror(errno));
    return -1;
  }
  if (pid == 0) {
    ::sigprocmask(SIG_SETMASK, &shell_mask_, nullptr);
    ::execve("/bin/sh", argv, environ);
    ::_exit(127);
  }
  return pid;
}

void reap_shells(int debug) {
  int status = 0;
  for (pid_t pid; (pid = ::waitpid(-1, &status, WNOHANG)) > 0;)
    if (debug > 0) WTRACE("WARDEND(%d)-> shell %d ended, status %d", debug, pid, status);
}

}  // namespace vela::wardend
