// The machine: its state folder and device table (devices.conf), and its devices' models.
#include "hwsim/hwsim.hpp"
#include "vela/io.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>


namespace hwsim {

Machine::Machine(std::string dir, Catalogue catalogue)
    : dir_(std::move(dir)), catalogue_(catalogue) {
  while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
}

// Creates a folder of the machine's state, its owner's only whatever the umask (the kernel host's
// socket lies in it). A folder that exists is left as it is.
static bool make_state_folder(const std::string &dir) {
  if (::mkdir(dir.c_str(), 0700) != 0) return errno == EEXIST;
  return ::chmod(dir.c_str(), 0700) == 0;
}

bool Machine::usable(std::string *err) const {
  auto fail = [&](const std::string &why) {
    if (err) *err = why;
    return false;
  };
  struct stat st;
  if (::stat(dir_.c_str(), &st) != 0) return fail("cannot use " + dir_ + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return fail(dir_ + " is not a folder");
  std::string probe = path(".probe." + std::to_string(::getpid()));
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    return fail("cannot write in the state folder " + dir_ + ": " + std::strerror(errno));
  ::close(fd);
  ::unlink(probe.c_str());
  std::string lock = path("lock");
  if (::lstat(lock.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return fail(lock + " is a folder: the machine's lock must be a file (remove the folder)");
  fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail("cannot open the machine's lock " + lock + ": " + std::strerror(errno));
  ::close(fd);
  return true;
}

bool Machine::exists() const {
  struct stat st;
  return ::stat(path("devices.conf").c_str(), &st) == 0;
}

std::optional<DeviceConfig> Machine::parse_line(std::string_view line, std::string *err) {
  std::istringstream in{std::string(line)};
  std::string word;
  DeviceConfig c;
  while (in >> word) {
    if (word[0] == '#') break;
    if (c.box_path.empty()) {
      c.box_path = word;
    } else if (c.model.empty()) {
      c.model = word;
    } else {
      auto eq = word.find('=');
      if (eq == std::string::npos || eq == 0) {
        if (err) *err = "bad parameter '" + word + "' (key=value expected)";
        return std::nullopt;
      }
      c.params[word.substr(0, eq)] = word.substr(eq + 1);
    }
  }
  if (c.box_path.empty()) return std::nullopt;  // blank or comment
  if (c.model.empty() || c.box_path[0] != '/') {
    if (err) *err = "expected 'BOXPATH MODEL [key=value...]' with an absolute box path";
    return std::nullopt;
  }
  c.name = c.param("name", c.model);
  c.params.erase("name");
  if (c.name.find('/') != std::string::npos || c.name == "." || c.name == "..") {
    if (err) *err = "bad device name '" + c.name + "'";
    return std::nullopt;
  }
  return c;
}

std::string Machine::format_line(const DeviceConfig &c) {
  std::string s = c.box_path + " " + c.model;
  if (c.name != c.model) s += " name=" + c.name;
  for (auto &[k, v] : c.params) s += " " + k + "=" + v;
  return s;
}

std::vector<DeviceConfig> Machine::devices() const {
  std::vector<DeviceConfig> out;
  std::istringstream in(read_file(path("devices.conf")).value_or(""));
  std::string line;
  while (std::getline(in, line))
    if (auto c = parse_line(line, nullptr)) out.push_back(*c);
  return out;
}

std::optional<DeviceConfig> Machine::device_config(const std::string &name) const {
  for (auto &c : devices())
    if (c.name == name) return c;
  return std::nullopt;
}

bool Machine::init(bool standard, std::string *err) {
  if (!make_state_folder(dir_)) {
    if (err) *err = "cannot create " + dir_ + ": " + std::strerror(errno);
    return false;
  }
  if (!usable(err)) return false;
  Lock lock(*this);
  if (!exists() && !append_file(path("devices.conf"),
                                "# BOXPATH MODEL [name=NAME] [key=value...]\n")) {
    if (err) *err = "cannot write " + path("devices.conf");
    return false;
  }
  if (!standard) return true;
  auto have = devices();
  for (auto &s : catalogue_.standard_box) {
    bool present = false;
    for (auto &c : have) present = present || c.name == s.name;
    if (present) continue;
    std::string line = std::string(s.box_path) + " " + s.model + " name=" + s.name + " " + s.params;
    auto c = parse_line(line, err);
    if (!c || !add(*c, err)) return false;
  }
  return true;
}

bool Machine::add(const DeviceConfig &config, std::string *err) {
  if (!find_model(config.model)) {
    if (err) *err = "unknown model '" + config.model + "'";
    return false;
  }
  Lock lock(*this);
  std::string text;
  bool replaced = false;
  for (auto &c : devices()) {
    if (c.name == config.name) {
      text += format_line(config) + "\n";
      replaced = true;
    } else {
      if (c.box_path == config.box_path) {
        if (err) *err = "box path " + c.box_path + " is already served by " + c.name;
        return false;
      }
      text += format_line(c) + "\n";
    }
  }
  if (!replaced) text += format_line(config) + "\n";
  if (!make_state_folder(path(config.name))) {
    if (err) *err = "cannot create " + path(config.name) + ": " + std::strerror(errno);
    return false;
  }
  if (!write_file_atomic(path("devices.conf"), text)) {
    if (err) *err = "cannot write " + path("devices.conf");
    return false;
  }
  std::lock_guard g(mu_);
  instances_.erase(config.name);
  if (Device *d = device(config.name, err)) {
    d->setup();
    return true;
  }
  return false;
}

Device *Machine::device(const std::string &name, std::string *err) {
  std::lock_guard g(mu_);
  auto it = instances_.find(name);
  if (it != instances_.end()) return it->second.get();
  auto c = device_config(name);
  if (!c) {
    if (err) *err = "no device '" + name + "' in " + path("devices.conf");
    return nullptr;
  }
  const ModelEntry *m = find_model(c->model);
  if (!m) {
    if (err) *err = "unknown model '" + c->model + "'";
    return nullptr;
  }
  make_state_folder(path(name));
  auto d = m->factory(*this, *c);
  Device *raw = d.get();
  instances_[name] = std::move(d);
  return raw;
}

const ModelEntry *Machine::find_model(std::string_view model) const {
  for (auto &m : catalogue_.models)
    if (model == m.model) return &m;
  return nullptr;
}

}  // namespace hwsim
