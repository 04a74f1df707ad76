#include "vela_test.hpp"

#include "vela/io.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vela::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char *base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vela-test.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

BoxEnv::BoxEnv() {
  for (const char *name : {"VELA_ROOT", "VELA_IPC_DIR"}) {
    if (const char *v = std::getenv(name)) saved_[name] = v;
    else unset_.push_back(name);
  }
  ::setenv("VELA_ROOT", dir_.path().c_str(), 1);
  ::setenv("VELA_IPC_DIR", ipc_dir().c_str(), 1);
}

BoxEnv::~BoxEnv() {
  for (auto &[k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  for (auto &k : unset_) ::unsetenv(k.c_str());
}

static std::string env_or(const char *name, const std::string &fallback) {
  const char *v = std::getenv(name);
  return v && *v ? v : fallback;
}

std::string bin(const std::string &name) { return env_or("VELA_BIN_DIR", "bin") + "/" + name; }
std::string lib(const std::string &name) { return env_or("VELA_LIB_DIR", "lib") + "/" + name; }
std::string source_dir() { return env_or("VELA_SOURCE_DIR", "."); }

std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_file(const std::string &path, const std::string &data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

bool exists(const std::string &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> with_emulator(const std::vector<std::string> &argv) {
  const char *emu = std::getenv("VELA_TEST_EMULATOR");
  if (!emu || !*emu || argv.empty()) return argv;
  unsigned char head[20] = {};
  std::ifstream f(argv[0], std::ios::binary);
  if (!f.read(reinterpret_cast<char *>(head), sizeof head)) return argv;
  const bool elf = std::memcmp(head, "\x7f" "ELF", 4) == 0;
  const unsigned machine = head[18] | (head[19] << 8);  // e_machine, little-endian file
  if (!elf || machine != 8) return argv;                // 8: EM_MIPS
  std::vector<std::string> out;
  std::istringstream words(emu);
  for (std::string w; words >> w;) out.push_back(w);
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

namespace {

// Starts `argv` with its standard descriptors on the three files. The tests call it from several
// threads at once, so between fork and exec the child makes only async-signal-safe calls (no
// setenv: its environment is made before the fork), and it holds no descriptor but the three:
// whatever other threads had open at the fork (files being written, a machine's lock) and the
// child's own opens are closed before the exec, so that no program of a test keeps another's
// files or locks.
pid_t spawn(const std::vector<std::string> &argv_in, const std::map<std::string, std::string> &env,
            const std::string &in_path, const std::string &out_path, const std::string &err_path) {
  const std::vector<std::string> argv = with_emulator(argv_in);
  std::vector<char *> args;
  for (auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char **e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (!env.count(std::string(entry.substr(0, entry.find('='))))) env_text.emplace_back(entry);
  }
  for (auto &[k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char *> envp;
  for (auto &e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char *in_file = in_path.empty() ? "/dev/null" : in_path.c_str();
  const bool search = argv.size() != argv_in.size();  // the emulator is found on the PATH
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int in = ::open(in_file, O_RDONLY | O_CLOEXEC);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    // dup2 gives the copies no close-on-exec flag.
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
    if (::close_range(3, ~0U, 0) != 0)
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    if (search) ::execvpe(args[0], args.data(), envp.data());
    else ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Waits for `pid` up to `timeout`; -2 when it is still running, -1 when it is not ours to wait
// for (already reaped).
int wait_for(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return decode(status);
    if (r < 0 && errno != EINTR) return -1;  // eintr: the poll goes on to its deadline
    if (std::chrono::steady_clock::now() >= deadline) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Kills `pid` (a child not yet reaped: its pid cannot have passed to another process) and reaps
// it. The wait has no limit: SIGKILL ends any process, but one caught in an uninterruptible wait
// (a read from a stalled file system, an exec) or held as a zombie by a tracer ends only when that
// is over, and a caller that went on without it would leave it unreaped and take its status for
// an end it never saw.
int kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  const pid_t r = vela::io::retry([&] { return ::waitpid(pid, &status, 0); });
  return r == pid ? decode(status) : -1;
}

}  // namespace

Result run(const std::vector<std::string> &argv, const std::string &input,
           std::chrono::milliseconds timeout, const std::map<std::string, std::string> &env) {
  TempDir io;
  std::string in_path = io / "in";
  write_file(in_path, input);
  pid_t pid = spawn(argv, env, in_path, io / "out", io / "err");
  Result r;
  r.status = wait_for(pid, timeout);
  if (r.status == -2) {
    r.status = kill_and_reap(pid);
    r.err = "[killed after time-out]\n";
  }
  r.out = read_file(io / "out");
  r.err += read_file(io / "err");
  return r;
}

Process::Process(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env) {
  pid_ = spawn(argv, env, "", io_ / "out", io_ / "err");
}

Process::~Process() {
  if (pid_ > 0 && !reaped_) stop(SIGKILL, std::chrono::seconds(5));
}

bool Process::running() {
  if (reaped_) return false;
  int r = wait_for(pid_, std::chrono::milliseconds(0));
  if (r == -2) return true;
  reaped_ = true;
  status_ = r;
  return false;
}

bool Process::wait_for_file(const std::string &path, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (exists(path)) return true;
    if (!running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return exists(path);
}

bool Process::wait_for_channel(const std::string &channel, std::chrono::milliseconds timeout) {
  return wait_for_file(env_or("VELA_IPC_DIR", "/var/run/vela") + "/" + channel, timeout);
}

// Once reaped, the pid may belong to another process: it is never signalled again.
int Process::stop(int sig, std::chrono::milliseconds grace) {
  if (reaped_) return status_;
  ::kill(pid_, sig);
  int r = wait_for(pid_, grace);
  if (r == -2) r = kill_and_reap(pid_);
  reaped_ = true;
  status_ = r;
  return status_;
}

int Process::wait(std::chrono::milliseconds timeout) {
  if (reaped_) return status_;
  int r = wait_for(pid_, timeout);
  if (r != -2) {
    reaped_ = true;
    status_ = r;
  }
  return r;
}

std::string Process::out() const { return read_file(io_ / "out"); }
std::string Process::err() const { return read_file(io_ / "err"); }

std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
  getrlimit(RLIMIT_FSIZE, &saved_);
  old_handler_ = signal(SIGXFSZ, SIG_IGN);
  rlimit l = saved_;
  l.rlim_cur = bytes;
  setrlimit(RLIMIT_FSIZE, &l);
}

FileSizeLimit::~FileSizeLimit() {
  setrlimit(RLIMIT_FSIZE, &saved_);
  signal(SIGXFSZ, old_handler_);
}

}  // namespace vela::test
