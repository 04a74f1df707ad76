// The module loader: insmod, rmmod and lsmod as the box's tools do them.
#include <dlfcn.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

// The layer's own sources use the host's errno numbers.
#define KHOST_HOST_ERRNO
#include "layer.hpp"

using namespace khost::layer;

namespace {

// ---- modules

struct Module {
  // record points into the loaded object; its name points at this name only once the module is
  // kept.
  std::string name;
  void *handle = nullptr;
  module *record = nullptr;
  std::vector<char *> strings;  // string parameters the loader allocated
};
std::vector<std::unique_ptr<Module>> modules;

// Drops the directory and everything from the first dot: "dir/dspbus.o" gives "dspbus", and
// "a/b.c.o" gives "b".
std::string module_name(const char *path) {
  std::string name = path;
  if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  if (auto dot = name.find('.'); dot != std::string::npos) name.erase(dot);
  return name;
}


// Sets one insmod parameter; false on a bad name or value.
bool set_param(Module &mod, const std::string &name, const std::string &value) {
  // The descriptor is the constant MODULE_PARM defines, found by symbol name, so an unknown name
  // fails.
  auto *parm = static_cast<const khost_modparm *>(
      dlsym(mod.handle, ("__module_parm_" + name).c_str()));
  if (!parm) return false;
  std::string type = parm->type;
  if (type == "s") {
    // The strdup copy lives until unload frees it; setting the same string twice keeps both copies
    // until then.
    if (parm->size != sizeof(char *)) return false;
    char *copy = strdup(value.c_str());
    mod.strings.push_back(copy);
    *static_cast<char **>(parm->var) = copy;
    return true;
  }
  if (type.empty() || type.back() != 'i') return false;
  // "i", "N" + "i" or "N-M" + "i": up to the variable's size in ints, at least N.
  size_t min = 1, max = parm->size / sizeof(int);
  if (type.size() > 1) {
    std::string range = type.substr(0, type.size() - 1);
    auto dash = range.find('-');
    // Type "2-4i" on an int[8] gives min 2 and max 4, "3i" gives min and max 3, and plain "i"
    // gives min 1 and max the variable's length in ints.
    min = std::strtoul(range.c_str(), nullptr, 10);
    if (dash != std::string::npos) {
      size_t upper = std::strtoul(range.c_str() + dash + 1, nullptr, 10);
      if (upper < max) max = upper;
    } else if (min < max) {
      max = min;
    }
  }
  std::vector<int> values;
  size_t start = 0;
  while (true) {
    size_t comma = value.find(',', start);
    std::string item = value.substr(start, comma == std::string::npos ? comma : comma - start);
    char *end = nullptr;
    errno = 0;
    // Base 0 accepts decimal, 0x hex and leading-0 octal; an empty item such as in "720,,576",
    // trailing text, or a value outside int fails the whole parameter.
    long v = std::strtol(item.c_str(), &end, 0);
    if (item.empty() || *end || errno || v < INT_MIN || v > INT_MAX) return false;
    values.push_back(int(v));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (values.size() < min || values.size() > max) return false;
  // Only the given count is written, so later elements keep their values.
  std::memcpy(parm->var, values.data(), values.size() * sizeof(int));
  return true;
}

void unload(Module &mod) {
  for (char *s : mod.strings) std::free(s);
  dlclose(mod.handle);
}

}  // namespace

extern "C" {

int khost_insmod(const char *path, const char *params) {
  BklGuard big;
  std::string name = module_name(path);
  for (auto &m : modules)
    if (m->name == name) {
      printk("<3>insmod: a module named %s already exists\n", name.c_str());
      return -EEXIST;
    }
  auto mod = std::make_unique<Module>();
  mod->name = name;
  // RTLD_GLOBAL lets later modules resolve this one's exported symbols; RTLD_NOW reports an
  // unresolved symbol here rather than at first call.
  mod->handle = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
  if (!mod->handle) {
    printk("<3>insmod: %s: %s\n", path, dlerror());
    return -ENOENT;
  }
  mod->record = static_cast<module *>(dlsym(mod->handle, "__this_module"));
  auto init = reinterpret_cast<int (*)(void)>(dlsym(mod->handle, "init_module"));
  if (!mod->record || !init) {
    printk("<3>insmod: %s is not a module\n", path);
    dlclose(mod->handle);
    return -ENOEXEC;
  }
  // The record starts unnamed with no users; its name is set only after init succeeds and the
  // Module is stored in modules.
  mod->record->name = nullptr;  // set below, once the module is kept
  mod->record->uc = 0;
  // Parameters: "name=value" words.
  std::string line = params ? params : "";
  size_t pos = 0;
  // Words split on single spaces, so doubled spaces give empty words that are skipped; a word
  // without '=' fails the load.
  while (pos < line.size()) {
    size_t end = line.find(' ', pos);
    std::string word = line.substr(pos, end == std::string::npos ? end : end - pos);
    pos = end == std::string::npos ? line.size() : end + 1;
    if (word.empty()) continue;
    auto eq = word.find('=');
    std::string key = word.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
    if (eq == std::string::npos || !set_param(*mod, key, value)) {
      printk("<3>insmod: %s: invalid parameter %s\n", name.c_str(), word.c_str());
      // Every failure after dlopen unloads the object, freeing the string copies already made.
      unload(*mod);
      return -EINVAL;
    }
  }
  // init runs under the big lock after every parameter is set, and its nonzero result is returned
  // unchanged.
  int r = init();
  if (r != 0) {
    printk("<3>insmod: init_module: %s failed (%d)\n", name.c_str(), r);
    unload(*mod);
    return r;
  }
  modules.push_back(std::move(mod));
  modules.back()->record->name = modules.back()->name.c_str();
  return 0;
}

int khost_rmmod(const char *name) {
  BklGuard big;
  for (auto it = modules.begin(); it != modules.end(); ++it) {
    Module &mod = **it;
    if (mod.name != name) continue;
    // A module in use stays loaded; cleanup_module runs only if the object defines it.
    if (mod.record->uc > 0) return -EBUSY;
    if (auto cleanup = reinterpret_cast<void (*)(void)>(dlsym(mod.handle, "cleanup_module")))
      cleanup();
    unload(mod);
    // Erasing destroys the Module, so mod must not be used after this.
    modules.erase(it);
    return 0;
  }
  return -ENOENT;
}

size_t khost_lsmod(char *buf, size_t size) {
  BklGuard big;
  std::string text;
  for (auto &m : modules) text += m->name + " " + std::to_string(m->record->uc) + "\n";
  // As with khost_log_read, the full length is returned even when cut short, and a null buffer
  // only measures.
  if (buf && size) {
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buf, text.data(), n);
    buf[n] = 0;
  }
  return text.size();
}

}  // extern "C"
