// Trace service: a registry of named modules, each with a status word that callers may test
// directly, and line-at-a-time output to standard error.
#include "trace.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "vela/io.hpp"

#undef trace_init

namespace {

struct module {
  std::string path;  // "master" or "master.slave"
  uint32_t word = 0;
  bool installed = false;
};

struct pending {
  std::string path;
  bool enable;
  int level;  // -1: keep the module's level
};

struct registry {
  std::mutex lock;
  std::deque<module> modules;  // deque: handles (addresses of words) never move
  std::vector<pending> specs;  // specifications seen so far, in order, applied at install
  std::string env_seen;  // VELA_TRACE as last applied
  bool env_read = false;
};

registry &reg() {
  static registry *r = new registry;  // never destroyed: handles outlive static destructors
  return *r;
}

module *find_by_word(registry &r, trace_handle h) {
  for (auto &m : r.modules)
    if (&m.word == h) return &m;
  return nullptr;
}

module *find_by_path(registry &r, const std::string &path) {
  for (auto &m : r.modules)
    if (m.path == path) return &m;
  return nullptr;
}

void apply(module &m, const pending &p) {
  uint32_t w = __atomic_load_n(&m.word, __ATOMIC_RELAXED);
  if (p.enable) {
    w |= TRACE_ENABLED;
    if (p.level >= 0) w = (w & ~TRACE_LEVEL_MASK) | (static_cast<uint32_t>(p.level) & TRACE_LEVEL_MASK);
    else if ((w & TRACE_LEVEL_MASK) == 0) w |= 1;
  } else {
    w &= ~TRACE_ENABLED;
  }
  __atomic_store_n(&m.word, w, __ATOMIC_RELAXED);  // other threads test the word unlocked
}

bool valid_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

// Parses "+module[.slave][:level]" or "-module[.slave]".
bool parse_spec(const char *spec, pending &out) {
  if (!spec || (spec[0] != '+' && spec[0] != '-')) return false;
  out.enable = spec[0] == '+';
  out.level = -1;
  std::string s(spec + 1);
  auto colon = s.find(':');
  if (colon != std::string::npos) {
    if (!out.enable) return false;
    std::string lv = s.substr(colon + 1);
    if (lv.empty() || lv.size() > 3) return false;
    for (char c : lv)
      if (c < '0' || c > '9') return false;
    out.level = std::atoi(lv.c_str());
    if (out.level > 255) return false;
    s.resize(colon);
  }
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (char c : s)
    if (!valid_name_char(c)) return false;
  out.path = s;
  return true;
}

int apply_spec_locked(registry &r, const char *spec) {
  pending p;
  if (!parse_spec(spec, p)) return -1;
  r.specs.push_back(p);
  if (module *m = find_by_path(r, p.path)) apply(*m, p);
  return 0;
}

void read_env_locked(registry &r) {
  // Read at the first call, and again only when the variable has changed since.
  const char *env = std::getenv("VELA_TRACE");
  std::string all(env ? env : "");
  if (r.env_read && all == r.env_seen) return;
  r.env_read = true;
  r.env_seen = all;
  size_t i = 0;
  while (i < all.size()) {
    size_t j = all.find_first_of(" ,\t", i);
    if (j == std::string::npos) j = all.size();
    if (j > i) {
      std::string one = all.substr(i, j - i);
      if (apply_spec_locked(r, one.c_str()) != 0)
        std::fprintf(stderr, "trace: ignoring bad specification \"%s\" in VELA_TRACE\n", one.c_str());
    }
    i = j + 1;
  }
}

trace_handle install(const char *name, trace_handle parent) {
  if (!name || !*name) return nullptr;
  registry &r = reg();
  std::lock_guard g(r.lock);
  read_env_locked(r);
  std::string path = name;
  if (parent) {
    module *p = find_by_word(r, parent);
    if (!p) return nullptr;
    path = p->path + "." + name;
  }
  module *m = find_by_path(r, path);
  if (!m) {
    r.modules.emplace_back();
    m = &r.modules.back();
    m->path = path;
  }
  if (!m->installed) {
    m->installed = true;
    __atomic_store_n(&m->word, parent ? 0u : TRACE_ENABLED, __ATOMIC_RELAXED);  // masters show level-0 messages, slaves are quiet
    for (const auto &p : r.specs)
      if (p.path == path) apply(*m, p);
  }
  return &m->word;
}

// A message that cannot be written is lost: trace has nobody to tell.
void write_all(const char *data, size_t len) { (void)vela::io::write_full(STDERR_FILENO, data, len); }

// Formats into one buffer so that each message reaches stderr with a single write.
void vemit(bool line, const char *format, va_list ap) {
  char small[1024];
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(small, sizeof small, format, ap);
  if (n < 0) {
    va_end(ap2);
    return;
  }
  std::string big;
  const char *text = small;
  if (static_cast<size_t>(n) + 2 > sizeof small) {
    big.resize(static_cast<size_t>(n) + 2);
    std::vsnprintf(big.data(), big.size(), format, ap2);
    text = big.data();
  }
  va_end(ap2);
  size_t len = static_cast<size_t>(n);
  if (line && (len == 0 || text[len - 1] != '\n')) {
    char *w = const_cast<char *>(text);
    w[len++] = '\n';
  }
  write_all(text, len);
}

}  // namespace

extern "C" {

int trace_init(int argc, char **argv, char ** /*envp*/) {
  registry &r = reg();
  std::lock_guard g(r.lock);
  read_env_locked(r);
  for (int i = 1; argv && i < argc; ++i)
    if (argv[i] && argv[i][0] == '+') apply_spec_locked(r, argv[i]);
  return 0;
}

trace_handle trace_install_master_module(const char *name, int /*mode*/, trace_handle parent) {
  return install(name, parent);
}

trace_handle trace_install_slave_module(const char *name, int /*mode*/, trace_handle master) {
  if (!master) return nullptr;
  return install(name, master);
}

void trace_uninstall_module(trace_handle handle) {
  if (!handle) return;
  registry &r = reg();
  std::lock_guard g(r.lock);
  if (module *m = find_by_word(r, handle)) {
    m->installed = false;
    __atomic_store_n(&m->word, 0u, __ATOMIC_RELAXED);  // the word stays addressable: a late test just sees a disabled module
  }
}

int trace_p(trace_handle handle, int level) { return TRACE_WANTED(handle, level) ? 1 : 0; }

void trace_printf(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vemit(true, format, ap);
  va_end(ap);
}

void trace_printf_pre(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vemit(false, format, ap);
  va_end(ap);
}

int trace_module(const char *spec) {
  registry &r = reg();
  std::lock_guard g(r.lock);
  return apply_spec_locked(r, spec);
}

void trace_status(void) {
  registry &r = reg();
  std::string out;
  {
    std::lock_guard g(r.lock);
    for (const auto &m : r.modules) {
      if (!m.installed) continue;
      char line[512];
      uint32_t w = __atomic_load_n(&m.word, __ATOMIC_RELAXED);
      std::snprintf(line, sizeof line, "trace: %-32s %s level %u\n", m.path.c_str(),
                    (w & TRACE_ENABLED) ? "on " : "off", w & TRACE_LEVEL_MASK);
      out += line;
    }
  }
  write_all(out.data(), out.size());
}

}  // extern "C"
