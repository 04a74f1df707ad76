// hwsim: runs programs against the simulated box hardware and sets up and inspects the machine.
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "hwsim/hwsim.hpp"
#include "vela/cli.hpp"
#include "vela/self.hpp"

namespace {

const char kUsage[] =
    "usage: hwsim [--state DIR] COMMAND\n"
    "  -- PROGRAM [ARGS...]     run PROGRAM with the machine's devices (standard box made when\n"
    "                           the folder has none)\n"
    "  init [--empty]           make the machine: the standard box's devices unless --empty\n"
    "  add BOXPATH MODEL [name=NAME] [key=value...]\n"
    "                           add or replace a device\n"
    "  show [NAME]              devices and their state\n"
    "  fault NAME               list the device's faults\n"
    "  fault NAME clear         remove them\n"
    "  fault NAME FAULT [ARG...] [after=N] [times=N]\n"
    "                           inject a fault (open-fails [ERRNO], read-fails [ERRNO],\n"
    "                           write-fails [ERRNO], short-read N, short-write N,\n"
    "                           ioctl-fails REQ|any [ERRNO], mmap-fails [ERRNO],\n"
    "                           close-fails [ERRNO], and the model's own)\n"
    "  ctl NAME COMMAND [ARGS...]  a command of the device's model\n"
    "  feed-ir [--device NAME] ITEM...  feed the IR receiver (same as: ctl NAME feed ITEM...)\n"
    "  models                   the models this simulation knows\n"
    "  --help                   this text\n"
    "DIR defaults to $HWSIM_STATE.\n";

int usage() {
  std::cerr << kUsage;
  return vela::cli::kMisuse;
}

std::string absolute(const std::string &dir) {
  if (!dir.empty() && dir[0] == '/') return dir;
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return dir;
  return std::string(cwd) + "/" + dir;
}

std::string library_path() {
  if (const char *l = std::getenv("HWSIM_LIB"); l && *l) return l;
  const std::string dir = vela::self_dir();
  if (dir.empty()) return "libhwsim.so";
  return dir + "/../lib/libhwsim.so";
}

// The ELF class and machine of a program file ("" when it is none).
std::string elf_kind(const std::string &path) {
  unsigned char head[20] = {};
  std::ifstream f(path, std::ios::binary);
  if (!f.read(reinterpret_cast<char *>(head), sizeof head) || std::memcmp(head, "\x7f" "ELF", 4) != 0)
    return {};
  const char *h = reinterpret_cast<const char *>(head);
  return std::string(h + 4, 1) + std::string(h + 18, 2);  // EI_CLASS, e_machine
}

// The file execvp would run for `name`.
std::string find_program(const std::string &name) {
  if (name.find('/') != std::string::npos) return name;
  const char *path = std::getenv("PATH");
  std::istringstream dirs(path && *path ? path : "/bin:/usr/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string p = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return name;
}

// In a cross build's tests this launcher itself runs under a user-mode emulator
// (VELA_TEST_EMULATOR, e.g. "qemu-mipsel -L SYSROOT"), and without the host's binfmt_misc the
// kernel cannot start a program of the emulated machine: the emulator must run it. The preload
// then goes to the emulated program through the emulator's -E, not into the environment, where
// the emulator, a host program, would be given a library of the other machine. Empty when the
// program is to be started directly.
std::vector<std::string> emulator_for(const std::string &program, const std::string &preload) {
  const char *emu = std::getenv("VELA_TEST_EMULATOR");
  if (!emu || !*emu) return {};
  std::string kind = elf_kind(find_program(program));
  if (kind.empty() || kind != elf_kind("/proc/self/exe")) return {};
  std::vector<std::string> words;
  std::istringstream in(emu);
  for (std::string w; in >> w;) words.push_back(w);
  words.push_back("-E");
  words.push_back("LD_PRELOAD=" + preload);
  return words;
}

// In a sanitizer build libhwsim.so needs the AddressSanitizer runtime, which must come first in
// a process: a program built without it (a system tool such as i2cget) gets the runtime
// preloaded in front of the library. Empty in other builds.
std::string sanitizer_runtime() {
#if defined(__SANITIZE_ADDRESS__)
  std::string found;
  ::dl_iterate_phdr(
      [](dl_phdr_info *info, size_t, void *out) {
        const char *name = info->dlpi_name;
        if (name && std::strstr(name, "/libasan.so")) {
          *static_cast<std::string *>(out) = name;
          return 1;
        }
        return 0;
      },
      &found);
  return found;
#else
  return {};
#endif
}

// Whether the program file names a library starting with `library` among those it needs
// (DT_NEEDED of its dynamic section); false for what is not such a program (a script).
template <typename Ehdr, typename Shdr, typename Dyn>
bool needs_library(int fd, std::string_view library) {
  auto at = [fd](auto &rec, uint64_t off) {
    return ::pread(fd, &rec, sizeof rec, static_cast<off_t>(off)) == static_cast<ssize_t>(sizeof rec);
  };
  Ehdr eh{};
  if (!at(eh, 0) || eh.e_shentsize != sizeof(Shdr)) return false;
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    Shdr dyn{}, str{};
    if (!at(dyn, eh.e_shoff + uint64_t(i) * sizeof(Shdr)) || dyn.sh_type != SHT_DYNAMIC ||
        !at(str, eh.e_shoff + uint64_t(dyn.sh_link) * sizeof(Shdr)))
      continue;
    for (uint64_t off = dyn.sh_offset; off + sizeof(Dyn) <= dyn.sh_offset + dyn.sh_size; off += sizeof(Dyn)) {
      Dyn d{};
      if (!at(d, off) || d.d_tag == DT_NULL) break;
      if (d.d_tag != DT_NEEDED || d.d_un.d_val >= str.sh_size) continue;
      char name[256] = {};
      ::pread(fd, name, sizeof name - 1, static_cast<off_t>(str.sh_offset + d.d_un.d_val));
      if (std::string_view(name).substr(0, library.size()) == library) return true;
    }
  }
  return false;
}

bool needs_library(const std::string &path, std::string_view library) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char ident[EI_NIDENT] = {};
  bool needs = false;
  if (::pread(fd, ident, sizeof ident, 0) == EI_NIDENT && std::memcmp(ident, ELFMAG, SELFMAG) == 0)
    needs = ident[EI_CLASS] == ELFCLASS64 ? needs_library<Elf64_Ehdr, Elf64_Shdr, Elf64_Dyn>(fd, library)
                                          : needs_library<Elf32_Ehdr, Elf32_Shdr, Elf32_Dyn>(fd, library);
  ::close(fd);
  return needs;
}

int run(hwsim::Machine &m, char **argv) {
  std::string err;
  if (!m.exists() && !m.init(true, &err)) {
    std::cerr << "hwsim: " << err << "\n";
    return 1;
  }
  std::string lib = library_path();
  if (::access(lib.c_str(), R_OK) != 0) {
    std::cerr << "hwsim: cannot find " << lib << " (set HWSIM_LIB)\n";
    return 1;
  }
  std::string preload = lib;
  const std::string runtime = sanitizer_runtime();
  if (!runtime.empty()) preload = runtime + " " + preload;
  if (const char *p = std::getenv("LD_PRELOAD"); p && *p) preload += std::string(" ") + p;
  std::vector<std::string> emulator = emulator_for(argv[0], preload);
  if (emulator.empty()) ::setenv("LD_PRELOAD", preload.c_str(), 1);
  ::setenv(hwsim::kStateEnv, m.dir().c_str(), 1);
  // A sanitized program would refuse a library preloaded in front of its runtime.
  std::string asan = "verify_asan_link_order=0";
  if (const char *a = std::getenv("ASAN_OPTIONS"); a && *a) asan = std::string(a) + ":" + asan;
  if (!runtime.empty() && !needs_library(find_program(argv[0]), "libasan.so")) {
    // A program built without the sanitizer takes its runtime only to take libhwsim: its own
    // leaks are not this project's to find. libhwsim gives its children the options as they were.
    ::setenv(hwsim::kSavedAsanOptionsEnv, asan.c_str(), 1);
    asan += ":detect_leaks=0";
  }
  ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
  if (!emulator.empty()) {
    std::vector<char *> args;
    for (auto &w : emulator) args.push_back(w.data());
    for (char **a = argv; *a; ++a) args.push_back(*a);
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    std::cerr << "hwsim: cannot run " << args[0] << ": " << std::strerror(errno) << "\n";
    return 127;
  }
  ::execvp(argv[0], argv);
  std::cerr << "hwsim: cannot run " << argv[0] << ": " << std::strerror(errno) << "\n";
  return 127;
}

int show(hwsim::Machine &m, const std::string &only) {
  hwsim::Lock lock(m);
  int found = 0;
  for (auto &c : m.devices()) {
    if (!only.empty() && c.name != only) continue;
    ++found;
    std::cout << c.name << ": " << hwsim::Machine::format_line(c) << "\n";
    std::string err;
    if (hwsim::Device *d = m.device(c.name, &err)) {
      d->describe(std::cout);
    } else {
      std::cout << "  (" << err << ")\n";
    }
    for (auto &f : m.faults(c.name).list()) std::cout << "  fault " << f.text() << "\n";
  }
  if (!only.empty() && !found) {
    std::cerr << "hwsim: no device '" << only << "'\n";
    return 1;
  }
  return 0;
}

int fault(hwsim::Machine &m, const std::vector<std::string> &args) {
  if (args.empty()) return usage();
  if (!m.device_config(args[0])) {
    std::cerr << "hwsim: no device '" << args[0] << "'\n";
    return 1;
  }
  hwsim::Lock lock(m);
  hwsim::Faults f = m.faults(args[0]);
  if (args.size() == 1) {
    for (auto &x : f.list()) std::cout << x.text() << "\n";
    return 0;
  }
  if (args.size() == 2 && args[1] == "clear") return f.clear() ? 0 : 1;
  // Only faults the core or the device's model act on: a misspelt one would do nothing.
  std::string err;
  hwsim::Device *d = m.device(args[0], &err);
  if (!d) {
    std::cerr << "hwsim: " << err << "\n";
    return 1;
  }
  std::vector<std::string> known(hwsim::core_faults().begin(), hwsim::core_faults().end());
  for (auto &own : d->own_faults()) known.push_back(own);
  if (std::find(known.begin(), known.end(), args[1]) == known.end()) {
    std::cerr << "hwsim: unknown fault '" << args[1] << "' for " << args[0] << " ("
              << d->config().model << "); known:";
    for (auto &k : known) std::cerr << " " << k;
    std::cerr << "\n";
    return 1;
  }
  std::string line;
  for (size_t i = 1; i < args.size(); ++i) line += (i > 1 ? " " : "") + args[i];
  if (!f.add(line)) {
    std::cerr << "hwsim: cannot record fault '" << line << "'\n";
    return 1;
  }
  return 0;
}

int control(hwsim::Machine &m, const std::string &name, const std::vector<std::string> &args) {
  std::string err;
  hwsim::Device *d = m.device(name, &err);
  if (!d) {
    std::cerr << "hwsim: " << err << "\n";
    return 1;
  }
  if (d->control_locks_itself(args)) return d->control(args, std::cout, std::cerr);
  hwsim::Lock lock(m);
  return d->control(args, std::cout, std::cerr);
}

}  // namespace

int main(int argc, char **argv) {
  std::string state;
  int i = 1;
  if (i + 1 < argc && std::strcmp(argv[i], "--state") == 0) {
    state = argv[i + 1];
    i += 2;
  } else if (const char *s = std::getenv(hwsim::kStateEnv); s && *s) {
    state = s;
  }
  if (i >= argc) return usage();
  std::string cmd = argv[i++];
  if (cmd == "--help" || cmd == "-h") return vela::cli::help(kUsage);
  if (cmd == "models") {
    for (auto &e : hwsim::models()) std::cout << e.model << "\t" << e.summary << "\n";
    return 0;
  }
  if (state.empty()) {
    std::cerr << "hwsim: no state folder (--state DIR or HWSIM_STATE)\n";
    return usage();
  }
  hwsim::Machine m(absolute(state));
  std::vector<std::string> rest(argv + i, argv + argc);
  // A folder that cannot hold the machine is named with the reason before anything is tried.
  if (std::string why; m.exists() && !m.usable(&why)) {
    std::cerr << "hwsim: " << why << "\n";
    return 1;
  }
  if (cmd == "--") {
    if (i >= argc) return usage();
    return run(m, argv + i);
  }
  std::string err;
  if (cmd == "init") {
    bool empty = rest.size() == 1 && rest[0] == "--empty";
    if (!rest.empty() && !empty) return usage();
    if (!m.init(!empty, &err)) {
      std::cerr << "hwsim: " << err << "\n";
      return 1;
    }
    return 0;
  }
  if (!m.exists()) {
    std::cerr << "hwsim: " << m.dir() << " holds no machine (hwsim --state DIR init)\n";
    return 1;
  }
  if (cmd == "add") {
    std::string line;
    for (auto &a : rest) line += a + " ";
    auto c = hwsim::Machine::parse_line(line, &err);
    if (!c || !m.add(*c, &err)) {
      std::cerr << "hwsim: " << (err.empty() ? "BOXPATH MODEL expected" : err) << "\n";
      return 1;
    }
    return 0;
  }
  if (cmd == "show") return show(m, rest.empty() ? "" : rest[0]);
  if (cmd == "fault") return fault(m, rest);
  if (cmd == "ctl") {
    if (rest.empty()) return usage();
    std::string name = rest[0];
    rest.erase(rest.begin());
    return control(m, name, rest);
  }
  if (cmd == "feed-ir") {
    std::string name = "ir";
    if (rest.size() >= 2 && rest[0] == "--device") {
      name = rest[1];
      rest.erase(rest.begin(), rest.begin() + 2);
    }
    rest.insert(rest.begin(), "feed");
    return control(m, name, rest);
  }
  return usage();
}
