// Test support: scratch box roots, running programs of the build tree, daemons ended by pid.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace vela::test {

// A fresh folder, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A scratch box: VELA_ROOT is a temporary folder and VELA_IPC_DIR its "ipc" folder for the life
// of the object (both restored afterwards).
class BoxEnv {
 public:
  BoxEnv();
  ~BoxEnv();
  const std::string &root() const { return dir_.path(); }
  std::string ipc_dir() const { return dir_.path() + "/ipc"; }
  std::string operator/(const std::string &name) const { return dir_ / name; }

 private:
  TempDir dir_;
  std::map<std::string, std::string> saved_;
  std::vector<std::string> unset_;
};

// Path of a program or library of the build tree.
std::string bin(const std::string &name);
std::string lib(const std::string &name);
std::string source_dir();

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data);
bool exists(const std::string &path);

// The names in a folder, sorted (no "." or "..").
std::vector<std::string> entries(const std::string &dir);

// While it lives, writes past `bytes` bytes of any file fail (EFBIG) instead of growing it: a
// disk that fills up in the middle of a file.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit &) = delete;
  FileSizeLimit &operator=(const FileSizeLimit &) = delete;

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};

struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// The command that starts `argv`: in a cross build (VELA_TEST_EMULATOR set, e.g. "qemu-mipsel
// -L sysroot") an executable of the target machine cannot be started directly and the emulator
// is put in front of it; otherwise `argv` itself. run and Process use it; a test that forks and
// execs by itself uses it too (with execvp: the emulator is found on the PATH).
std::vector<std::string> with_emulator(const std::vector<std::string> &argv);

// Runs a program to its end with `input` on its standard input; kills it after `timeout`. It
// returns only once the program is reaped (a killed one too, however long its end takes).
Result run(const std::vector<std::string> &argv, const std::string &input = "",
           std::chrono::milliseconds timeout = std::chrono::seconds(60),
           const std::map<std::string, std::string> &env = {});

// A background process (a daemon), ended by its pid when the object goes.
class Process {
 public:
  explicit Process(const std::vector<std::string> &argv,
                   const std::map<std::string, std::string> &env = {});
  ~Process();
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Waits until the channel's socket exists in VELA_IPC_DIR; false on time-out or early exit.
  bool wait_for_channel(const std::string &channel,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until `path` exists.
  bool wait_for_file(const std::string &path,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends `sig` and waits for the end, SIGKILL after `grace` and the end (reaped, however long it
  // takes); returns the exit status (128 + signal when killed).
  int stop(int sig = 15, std::chrono::milliseconds grace = std::chrono::seconds(5));
  // Waits for the process to end by itself.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;  // the pid is no longer ours once reaped
  TempDir io_;
};

}  // namespace vela::test
