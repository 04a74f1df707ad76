// The boot client's start-up cost: `vbc -h`, start to exit as a whole process, against another
// build of vbc (bench/vbc_start_bench.sh passes the one that fetched its unicast entry through
// libcurl), in paired rounds (bench/paired.hpp). Also prints how many shared objects each loads,
// as the dynamic loader lists them.
//   vbc_start_bench SUBJECT_VBC REFERENCE_VBC [--rounds N]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "paired.hpp"

extern char **environ;

namespace {

// Runs `program -h` with its output discarded (or, with `list`, the loader's list of the
// objects it would load) and returns what it printed there.
std::string run(const char *program, bool list = false) {
  int out[2];
  if (pipe(out) != 0) std::exit(1);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<std::string> env;
  for (char **e = environ; *e; ++e) env.emplace_back(*e);
  if (list) env.emplace_back("LD_TRACE_LOADED_OBJECTS=1");
  std::vector<char *> envp;
  for (auto &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char h[] = "-h";
  char *argv[] = {const_cast<char *>(program), h, nullptr};
  pid_t pid;
  if (posix_spawn(&pid, program, &fa, nullptr, argv, envp.data()) != 0) {
    std::fprintf(stderr, "cannot start %s\n", program);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status;
  waitpid(pid, &status, 0);
  return text;
}

int objects(const char *program) {
  int lines = 0;
  for (char c : run(program, true)) lines += c == '\n';
  return lines;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: vbc_start_bench SUBJECT_VBC REFERENCE_VBC [--rounds N]\n");
    return 1;
  }
  const char *subject = argv[1], *reference = argv[2];
  const int rounds = vela::bench::rounds_arg(argc - 2, argv + 2, 41);
  std::printf("shared objects loaded (as ldd lists them): subject %d, reference %d\n", objects(subject),
              objects(reference));
  const auto p = vela::bench::paired([&] { run(subject); }, [&] { run(reference); }, rounds, 0.05);
  vela::bench::report("vbc -h, start to exit", p, "<= 1.00");
  return 0;
}
