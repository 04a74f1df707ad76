// The faults injected into a device: lines of its "faults" file, each firing after its `after`
// uses and removed after `times` firings.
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

// Writes a fault back in the form parse_fault reads: after only when above 0, times only when not
// negative.
std::string Fault::text() const {
  std::string s = name;
  for (auto &a : args) s += " " + a;
  if (after > 0) s += " after=" + std::to_string(after);
  if (times >= 0) s += " times=" + std::to_string(times);
  return s;
}

// Argument i as a number, or fallback when it is missing or not numeric.
long long Fault::number(size_t i, long long fallback) const {
  if (i >= args.size()) return fallback;
  auto v = parse_number(args[i]);
  return v ? *v : fallback;
}

// The first word is the name and '#' starts a comment; after= and times= may stand anywhere, and
// every other word is an argument in order. "read-fails EIO after=2 times=3" gives name
// read-fails, args {EIO}, after 2, times 3. A bad after= value becomes 0 and a bad times= value 1;
// a blank or comment-only line gives nullopt.
static std::optional<Fault> parse_fault(const std::string &line) {
  std::istringstream in(line);
  Fault f;
  std::string word;
  while (in >> word) {
    if (word[0] == '#') break;
    if (f.name.empty()) {
      f.name = word;
    } else if (word.rfind("after=", 0) == 0) {
      f.after = parse_number(word.substr(6)).value_or(0);
    } else if (word.rfind("times=", 0) == 0) {
      f.times = parse_number(word.substr(6)).value_or(1);
    } else {
      f.args.push_back(word);
    }
  }
  if (f.name.empty()) return std::nullopt;
  return f;
}

// A missing file reads as no faults; lines without a name are skipped.
std::vector<Fault> Faults::list() {
  std::vector<Fault> out;
  std::istringstream in(read_file(path_).value_or(""));
  std::string line;
  while (std::getline(in, line))
    if (auto f = parse_fault(line)) out.push_back(*f);
  return out;
}

// Appends the normalised text, not the line as given.
bool Faults::add(const std::string &line) {
  auto f = parse_fault(line);
  if (!f) return false;
  return append_file(path_, f->text() + "\n");
}

// An absent file already means no faults, so ENOENT counts as success.
bool Faults::clear() { return ::unlink(path_.c_str()) == 0 || errno == ENOENT; }

std::optional<Fault> Faults::take(std::string_view name) { return take_if(name, std::nullopt); }

std::optional<Fault> Faults::take_for(std::string_view name, std::string_view arg) {
  return take_if(name, arg);
}

// Matches textually or by value, so "0x10" matches "16".
static bool same_arg(const std::string &a, std::string_view b) {
  if (a == b) return true;
  auto x = parse_number(a), y = parse_number(b);
  return x && y && *x == *y;
}

// Only the first fault with this name whose first argument is absent, "any", or equal to arg
// counts. If its after is above 0, one use is consumed and nothing fires. Otherwise it fires; a
// positive times counts down and the fault is removed at 0, while times of 0 or below never runs
// out. With after=1 times=2: use 1 fires nothing, uses 2 and 3 fire, use 4 finds none. The file is
// rewritten only when something changed.
std::optional<Fault> Faults::take_if(std::string_view name, std::optional<std::string_view> arg) {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0 || st.st_size == 0) return std::nullopt;  // fast path
  auto faults = list();
  std::optional<Fault> fired;
  bool changed = false;
  for (size_t i = 0; i < faults.size(); ++i) {
    Fault &f = faults[i];
    if (f.name != name) continue;
    if (arg && !f.args.empty() && f.args[0] != "any" && !same_arg(f.args[0], *arg)) continue;
    if (f.after > 0) {
      --f.after;
      changed = true;
      break;
    }
    fired = f;
    if (f.times > 0) {
      --f.times;
      changed = true;
      if (f.times == 0) faults.erase(faults.begin() + static_cast<long>(i));
    }
    break;
  }
  if (changed) {
    std::string text;
    for (auto &f : faults) text += f.text() + "\n";
    write_file_atomic(path_, text);
  }
  return fired;
}

}  // namespace hwsim
