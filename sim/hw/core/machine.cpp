// The machine's state folder: device table, lock, faults, settings and memory images.
#include "hwsim/hwsim.hpp"
#include "vela/hex.hpp"
#include "vela/io.hpp"
#include "vela/self.hpp"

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
#include <limits>
#include <set>
#include <sstream>

namespace hwsim {

// ---------------------------------------------------------------------------------------------
// Helpers

std::optional<std::string> read_file(const std::string &path) {
  // Yields nullopt only when the file cannot be opened or read; an empty file gives an empty
  // string, and the read has no length cap. Callers use value_or(""), so a missing file reads as
  // empty.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  const int r = vela::io::read_to_end(fd, &out, std::numeric_limits<size_t>::max());
  ::close(fd);
  if (r != 0) return std::nullopt;
  return out;
}

bool write_file_atomic(const std::string &path, std::string_view data) {
  // The temporary name carries the pid, so two processes saving the same file at once never write
  // into one temporary.
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = vela::io::write_full(fd, data.data(), data.size());
  // The descriptor is closed even after a failed write, and a failed close also counts as failure.
  ok = (::close(fd) == 0) && ok;
  // rename replaces the target in one step, so a reader sees either the old or the new contents
  // and never a partial file. On any failure the temporary is removed and the target is left
  // untouched.
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool append_file(const std::string &path, std::string_view data) {
  // O_APPEND puts every write at the current end of the file, and a missing file is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = vela::io::write_full(fd, data.data(), data.size());
  return (::close(fd) == 0) && ok;
}

// The whole string must be a number in base 0: "0x10" is 16, "010" is 8 and "10" is 10. An empty
// string, one over 40 characters, or one with trailing text gives nullopt.
std::optional<long long> parse_number(std::string_view s) {
  if (s.empty() || s.size() > 40) return std::nullopt;
  std::string t(s);
  char *end = nullptr;
  errno = 0;
  long long v = std::strtoll(t.c_str(), &end, 0);
  if (errno || !end || *end) {
    // values above LLONG_MAX written in hex still fit 64 bits unsigned
    errno = 0;
    // Here "0xffffffffffffffff" overflows strtoll but fits strtoull, so it comes back as its
    // 64-bit pattern, -1. A leading '-' is refused in this branch, because strtoull would wrap it.
    unsigned long long u = std::strtoull(t.c_str(), &end, 0);
    if (errno || !end || *end || t[0] == '-') return std::nullopt;
    return static_cast<long long>(u);
  }
  return v;
}

// Takes a case-sensitive name from the table, or a number from 1 to 4095; "0" and negatives give
// nullopt.
std::optional<int> parse_errno(std::string_view s) {
  static const std::pair<const char *, int> names[] = {
      {"EIO", EIO},       {"ENOENT", ENOENT},     {"EACCES", EACCES},   {"EPERM", EPERM},
      {"ENODEV", ENODEV}, {"ENXIO", ENXIO},       {"EBUSY", EBUSY},     {"EAGAIN", EAGAIN},
      {"EINVAL", EINVAL}, {"ETIMEDOUT", ETIMEDOUT}, {"ENOMEM", ENOMEM}, {"EFAULT", EFAULT},
      {"EREMOTEIO", EREMOTEIO}, {"ENOTTY", ENOTTY}, {"EINTR", EINTR}, {"ENOSPC", ENOSPC},
  };
  for (auto &[n, v] : names)
    if (s == n) return v;
  if (auto v = parse_number(s); v && *v > 0 && *v < 4096) return static_cast<int>(*v);
  return std::nullopt;
}

// Digits must pair up within a byte, and separators may only stand between bytes. "de:ad" and
// "dead" both give two bytes, "d e" fails, an odd digit count fails, and an empty string gives an
// empty vector rather than nullopt.
std::optional<std::vector<uint8_t>> parse_hex(std::string_view s) {
  std::vector<uint8_t> out;
  int nib = -1;
  for (char c : s) {
    if (c == ' ' || c == ':' || c == ',' || c == '\t' || c == '\n') {
      if (nib >= 0) return std::nullopt;  // digits come in pairs
      continue;
    }
    const int v = vela::hex::digit(c);
    if (v < 0) return std::nullopt;
    if (nib < 0) {
      nib = v;
    } else {
      out.push_back(static_cast<uint8_t>(nib << 4 | v));
      nib = -1;
    }
  }
  if (nib >= 0) return std::nullopt;
  return out;
}

// Writes lowercase digits with one space between bytes, so {0x0a, 0xff} becomes "0a ff", which
// parse_hex reads back unchanged.
std::string to_hex(std::span<const uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) s += ' ';
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
  }
  return s;
}

// Uses wall-clock time, so the value follows any setting of the system clock.
int64_t now_us() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::string program_name() {
  // A process whose comm cannot be read is named "?".
  auto comm = read_file("/proc/self/comm");
  if (!comm) return "?";
  while (!comm->empty() && (comm->back() == '\n' || comm->back() == ' ')) comm->pop_back();
  // Under a cross build's user-mode emulator (VELA_TEST_EMULATOR) the kernel's name of the
  // process is the emulator's; the program is the one the emulator shows as this process's file,
  // named as the kernel would name it (at most 15 characters).
  if (const char *emu = std::getenv("VELA_TEST_EMULATOR"); emu && *emu) {
    // This is the emulator's first word. When it holds no '/', rfind gives npos, npos + 1 is 0,
    // and the whole word is kept.
    std::string first(emu, std::strcspn(emu, " "));
    const std::string file = vela::self_exe();
    if (!file.empty() && *comm == first.substr(first.rfind('/') + 1).substr(0, 15))
      comm = file.substr(file.rfind('/') + 1).substr(0, 15);
  }
  return comm->empty() ? "?" : *comm;
}

// ---------------------------------------------------------------------------------------------
// Settings

void Settings::load() {
  // Read again unless this process has held the machine's lock without a break since the last
  // read and no settings were saved meanwhile: another process may have replaced the file
  // (timestamps are too coarse to tell).
  if (dirty_) return;  // unsaved changes of this process win until saved
  // The generation is 0 whenever this process holds no Lock, so outside the lock every call
  // rereads the file.
  uint64_t gen = detail::state_generation();
  // A reread is skipped only when the settings are loaded, the lock is held, and the generation is
  // unchanged. Each outermost Lock raises the generation, so taking the lock again always forces a
  // fresh read.
  if (loaded_ && gen != 0 && gen == gen_) return;
  gen_ = gen;
  // The list is cleared before reading, so a missing file leaves no settings.
  kv_.clear();
  auto text = read_file(path_);
  std::istringstream in(text.value_or(""));
  std::string line;
  while (std::getline(in, line)) {
    // A line is a key, then blanks, then the value. The value keeps its inner spaces and loses
    // trailing spaces and CRs. A key with nothing after it gets an empty value, and a line whose
    // first non-blank is '#' is skipped.
    auto b = line.find_first_not_of(" \t");
    if (b == std::string::npos || line[b] == '#') continue;
    auto e = line.find_first_of(" \t", b);
    std::string key = line.substr(b, e == std::string::npos ? std::string::npos : e - b);
    std::string value;
    if (e != std::string::npos) {
      auto v = line.find_first_not_of(" \t", e);
      if (v != std::string::npos) value = line.substr(v);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.pop_back();
    }
    // Duplicate keys are all kept in file order, and get and has see only the first.
    kv_.emplace_back(key, value);
  }
  loaded_ = true;
}

const std::vector<std::pair<std::string, std::string>> &Settings::entries() {
  load();
  return kv_;
}

// A key present with an empty value returns "" and not the fallback.
std::string Settings::get(const std::string &key, const std::string &fallback) {
  load();
  for (auto &[k, v] : kv_)
    if (k == key) return v;
  return fallback;
}

bool Settings::has(const std::string &key) {
  load();
  for (auto &kv : kv_)
    if (kv.first == key) return true;
  return false;
}

long long Settings::get_number(const std::string &key, long long fallback) {
  // A missing key, or a value parse_number rejects, gives the fallback.
  auto v = parse_number(get(key));
  return v ? *v : fallback;
}

void Settings::set(const std::string &key, const std::string &value) {
  load();
  // Setting dirty_ makes load() leave kv_ alone, so this change survives until save().
  dirty_ = true;
  // The first entry with this key is changed in place, keeping the file order; a new key goes to
  // the end.
  for (auto &kv : kv_)
    if (kv.first == key) {
      kv.second = value;
      return;
    }
  kv_.emplace_back(key, value);
}

void Settings::set_number(const std::string &key, long long value, bool hex) {
  char buf[32];
  // Hex prints the 64-bit pattern: -1 becomes "0xffffffffffffffff", which parse_number turns back
  // into -1.
  std::snprintf(buf, sizeof buf, hex ? "0x%llx" : "%lld", value);
  set(key, buf);
}

bool Settings::save() {
  if (!dirty_) return true;
  std::string text;
  for (auto &[k, v] : kv_) text += k + " " + v + "\n";
  // Clearing loaded_ and raising the generation make the next load() read the saved file again, in
  // this process and in any other lock holder's next check.
  dirty_ = false;
  loaded_ = false;
  detail::state_changed();
  return write_file_atomic(path_, text);
}

// ---------------------------------------------------------------------------------------------
// Image

// Tells once per process and file that an image of the wrong size was refused.
static void report_wrong_size(const std::string &path, off_t have, size_t want) {
  static std::mutex mu;
  static std::set<std::string> told;
  std::lock_guard g(mu);
  // The key includes the expected size, so the same file refused at another size is reported
  // again.
  if (!told.insert(path + "/" + std::to_string(want)).second) return;
  std::string msg = "hwsim: " + path + " holds " + std::to_string(have) + " bytes, expected " +
                    std::to_string(want) + ": the memory is refused and the file left as it is\n";
  (void)!::write(2, msg.data(), msg.size());
}

// With kKeep, a file of any nonzero wrong length is refused, and data_ is never set from a
// mapping. A file of zero length, or any wrong length under another Resize, is truncated and
// rewritten as size bytes of fill, and its old contents are lost. For example, with size 4096 and
// kKeep, an empty file is filled but a 2048-byte file is refused.
Image::Image(const std::string &path, size_t size, uint8_t fill, Resize resize) : size_(size) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  if (static_cast<size_t>(st.st_size) != size && st.st_size != 0 && resize == kKeep) {
    report_wrong_size(path, st.st_size, size);
    ::close(fd);
    return;
  }
  if (static_cast<size_t>(st.st_size) != size) {
    // A new memory (or one of another size, after a change of chip): all `fill`.
    std::string blank(size, static_cast<char>(fill));
    if (::ftruncate(fd, 0) != 0 || !vela::io::write_full(fd, blank.data(), blank.size())) {
      ::close(fd);
      return;
    }
  }
  // A size of 0 maps nothing. The descriptor can be closed straight after mmap, because the
  // mapping stays valid without it.
  void *p = size ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : nullptr;
  ::close(fd);
  if (p != MAP_FAILED) data_ = static_cast<uint8_t *>(p);
}

Image::~Image() {
  if (data_) ::munmap(data_, size_);
}

// The source is left with no mapping, so only one destructor unmaps it.
Image::Image(Image &&o) noexcept : data_(o.data_), size_(o.size_) {
  o.data_ = nullptr;
  o.size_ = 0;
}

Image &Image::operator=(Image &&o) noexcept {
  if (this != &o) {
    // The current mapping is released before the other one is taken.
    if (data_) ::munmap(data_, size_);
    data_ = o.data_;
    size_ = o.size_;
    o.data_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

// ---------------------------------------------------------------------------------------------
// Faults

std::string Fault::text() const {
  // Writes the same form parse_fault reads, so list, edit and rewrite round-trip. after appears
  // only when above 0, and times only when 0 or more.
  std::string s = name;
  for (auto &a : args) s += " " + a;
  if (after > 0) s += " after=" + std::to_string(after);
  if (times >= 0) s += " times=" + std::to_string(times);
  return s;
}

// Gives the argument at index i as a number, or the fallback when it is absent or not numeric.
long long Fault::number(size_t i, long long fallback) const {
  if (i >= args.size()) return fallback;
  auto v = parse_number(args[i]);
  return v ? *v : fallback;
}

static std::optional<Fault> parse_fault(const std::string &line) {
  std::istringstream in(line);
  Fault f;
  std::string word;
  while (in >> word) {
    // '#' begins a comment and ends the line.
    if (word[0] == '#') break;
    if (f.name.empty()) {
      f.name = word;
    } else if (word.rfind("after=", 0) == 0) {
      // An unparseable after= counts as 0, and an unparseable times= counts as 1.
      f.after = parse_number(word.substr(6)).value_or(0);
    } else if (word.rfind("times=", 0) == 0) {
      f.times = parse_number(word.substr(6)).value_or(1);
    } else {
      // Every other word after the name becomes an argument, in order.
      f.args.push_back(word);
    }
  }
  if (f.name.empty()) return std::nullopt;
  return f;
}

std::vector<Fault> Faults::list() {
  std::vector<Fault> out;
  std::istringstream in(read_file(path_).value_or(""));
  std::string line;
  while (std::getline(in, line))
    if (auto f = parse_fault(line)) out.push_back(*f);
  return out;
}

bool Faults::add(const std::string &line) {
  auto f = parse_fault(line);
  if (!f) return false;
  // The line is reformatted before appending, so the file only ever holds parsed forms.
  return append_file(path_, f->text() + "\n");
}

// A file that is already gone counts as cleared.
bool Faults::clear() { return ::unlink(path_.c_str()) == 0 || errno == ENOENT; }

std::optional<Fault> Faults::take(std::string_view name) { return take_if(name, std::nullopt); }

std::optional<Fault> Faults::take_for(std::string_view name, std::string_view arg) {
  return take_if(name, arg);
}

static bool same_arg(const std::string &a, std::string_view b) {
  // Numeric forms compare by value, so "0x10" matches "16".
  if (a == b) return true;
  auto x = parse_number(a), y = parse_number(b);
  return x && y && *x == *y;
}

std::optional<Fault> Faults::take_if(std::string_view name, std::optional<std::string_view> arg) {
  struct stat st;
  // A missing or empty faults file means nothing can fire, and no parsing is needed.
  if (::stat(path_.c_str(), &st) != 0 || st.st_size == 0) return std::nullopt;  // fast path
  auto faults = list();
  std::optional<Fault> fired;
  bool changed = false;
  for (size_t i = 0; i < faults.size(); ++i) {
    Fault &f = faults[i];
    if (f.name != name) continue;
    // With an argument, the fault's first argument must be "any" or equal it, and a fault without
    // arguments matches every argument. take() passes no argument, so it matches on the name
    // alone.
    if (arg && !f.args.empty() && f.args[0] != "any" && !same_arg(f.args[0], *arg)) continue;
    // Only the first matching fault is used: while its after is above 0 it counts down, and
    // nothing fires on this call.
    if (f.after > 0) {
      --f.after;
      changed = true;
      break;
    }
    fired = f;
    // For example, "read-fails after=2 times=1" lets two calls pass, fires on the third, and is
    // then removed. A times of 0 or below fires on every call and is never removed.
    if (f.times > 0) {
      --f.times;
      changed = true;
      if (f.times == 0) faults.erase(faults.begin() + static_cast<long>(i));
    }
    break;
  }
  // The file is rewritten only when a count changed, and the write's result is ignored.
  if (changed) {
    std::string text;
    for (auto &f : faults) text += f.text() + "\n";
    write_file_atomic(path_, text);
  }
  return fired;
}

// ---------------------------------------------------------------------------------------------
// Device defaults

Device::Device(Machine &machine, DeviceConfig config)
    : machine_(machine), config_(std::move(config)) {}
Device::~Device() = default;

std::string Device::file(const std::string &name) const {
  // The file lives in the device's own folder, which is named after the device.
  return machine_.path(config_.name + "/" + name);
}

Faults Device::faults() const { return machine_.faults(config_.name); }

void *Device::mmap(Open &o, void *addr, size_t len, int prot, int flags, int64_t off, int &err) {
  // By default the device's open descriptor is mapped straight; on failure, errno is copied to
  // err.
  void *p = ::mmap(addr, len, prot, flags, o.fd, off);
  if (p == MAP_FAILED) err = errno;
  return p;
}

int Device::control(std::span<const std::string> args, std::ostream &, std::ostream &err) {
  // Reports an unknown command and returns 1, for models without commands of their own.
  err << "hwsim: device " << name() << " (" << config_.model << ") has no command '"
      << (args.empty() ? "" : args[0]) << "'\n";
  return 1;
}

std::span<const char *const> core_faults() {
  static const char *const names[] = {"open-fails",  "read-fails",  "write-fails",
                                      "short-read",  "short-write", "ioctl-fails",
                                      "mmap-fails",  "close-fails"};
  return names;
}

bool Open::nonblocking() const { return (flags & O_NONBLOCK) != 0; }

void wake(const Machine &machine, const std::string &device_name) {
  std::string fifo = machine.path(device_name + "/wake");
  // A non-blocking write-open of a FIFO fails when no reader has it open, so a wake never blocks.
  int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;  // nobody has the device open: nothing to wake
  char token = 1;
  (void)!::write(fd, &token, 1);
  ::close(fd);
}

void drain_fd(int fd) {
  char buf[256];
  // Stops at end of file or at any error, including EAGAIN on a non-blocking descriptor; on a
  // blocking descriptor with nothing to read, it waits.
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

// ---------------------------------------------------------------------------------------------
// Lock

namespace {
// The generation starts at 1, because 0 means "no lock held".
std::atomic<uint64_t> g_generation{1};
// Counts held Locks across every machine and thread of the process.
std::atomic<int> g_lock_depth{0};
}  // namespace

namespace detail {
uint64_t state_generation() { return g_lock_depth.load() > 0 ? g_generation.load() : 0; }
void state_changed() { g_generation.fetch_add(1); }
}  // namespace detail

namespace {
// One entry per state folder. The recursive mutex is held from each Lock's constructor to its
// destructor, so only one thread of the process at a time is inside any machine's lock, and the
// same thread can nest.
struct LockTable {
  std::recursive_mutex mu;
  struct Entry {
    int fd = -1;
    pid_t pid = 0;
    int depth = 0;
  };
  std::map<std::string, Entry> held;
};
LockTable &locks() {
  static LockTable *t = new LockTable;  // never destroyed: used until the process ends
  return *t;
}
}  // namespace

Lock::Lock(const Machine &m) : dir_(m.dir()) {
  auto &t = locks();
  // The mutex stays locked until ~Lock unlocks it.
  t.mu.lock();
  auto &e = t.held[dir_];
  // After a fork, the entry's pid is the parent's, so the child resets the entry and takes a flock
  // of its own.
  if (e.pid != ::getpid()) {
    // A forked child must not share its parent's lock (flock belongs to the open file).
    if (e.fd >= 0 && e.depth == 0) ::close(e.fd);
    e.fd = -1;
    e.depth = 0;
    e.pid = ::getpid();
  }
  g_lock_depth.fetch_add(1);
  // Only the outermost Lock raises the generation and takes the flock; nested ones only count.
  if (e.depth++ == 0) {
    g_generation.fetch_add(1);  // others may have changed the state since we last held it
    // The descriptor is kept open between locks and reused.
    if (e.fd < 0) e.fd = ::open((dir_ + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (e.fd < 0) {
      // Other programs cannot be kept out: say so (once), the call goes on unlocked.
      static std::set<std::string> told;
      if (told.insert(dir_).second) {
        std::string msg = "hwsim: cannot take the machine's lock " + dir_ + "/lock: " +
                          std::strerror(errno) + "\n";
        (void)!::write(2, msg.data(), msg.size());
      }
    }
    if (e.fd >= 0)
      vela::io::retry([&] { return ::flock(e.fd, LOCK_EX); });
  }
}

Lock::~Lock() {
  auto &t = locks();
  auto &e = t.held[dir_];
  // The flock is released only when the outermost Lock ends, while the descriptor stays open for
  // the next one. The mutex is unlocked last.
  if (--e.depth == 0 && e.fd >= 0) ::flock(e.fd, LOCK_UN);
  g_lock_depth.fetch_sub(1);
  t.mu.unlock();
}

// ---------------------------------------------------------------------------------------------
// Machine

Machine::Machine(std::string dir, Catalogue catalogue)
    : dir_(std::move(dir)), catalogue_(catalogue) {
  while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
}

// Creates a folder of the machine's state, its owner's only whatever the umask (the kernel host's
// socket lies in it). A folder that exists is left as it is.
static bool make_state_folder(const std::string &dir) {
  // An existing path is accepted as it is, whatever its mode. chmod is needed because mkdir's mode
  // is reduced by the umask.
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
  // The probe's name carries the pid, and O_EXCL makes its creation fail rather than reuse a file.
  std::string probe = path(".probe." + std::to_string(::getpid()));
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    return fail("cannot write in the state folder " + dir_ + ": " + std::strerror(errno));
  ::close(fd);
  ::unlink(probe.c_str());
  std::string lock = path("lock");
  // lstat checks the name itself, without following a link.
  if (::lstat(lock.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return fail(lock + " is a folder: the machine's lock must be a file (remove the folder)");
  fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail("cannot open the machine's lock " + lock + ": " + std::strerror(errno));
  ::close(fd);
  return true;
}

bool Machine::exists() const {
  struct stat st;
  // Only the presence of devices.conf counts.
  return ::stat(path("devices.conf").c_str(), &st) == 0;
}

// For example, "/dev/mtd0 flash name=boot size=0x1000" gives box path /dev/mtd0, model flash, name
// boot and one parameter, size.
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
      // "=x" is refused, "k=" gives an empty value, and a repeated key keeps its last value.
      if (eq == std::string::npos || eq == 0) {
        if (err) *err = "bad parameter '" + word + "' (key=value expected)";
        return std::nullopt;
      }
      c.params[word.substr(0, eq)] = word.substr(eq + 1);
    }
  }
  // A blank or comment line gives nullopt without setting err.
  if (c.box_path.empty()) return std::nullopt;  // blank or comment
  if (c.model.empty() || c.box_path[0] != '/') {
    if (err) *err = "expected 'BOXPATH MODEL [key=value...]' with an absolute box path";
    return std::nullopt;
  }
  // The name defaults to the model and is kept out of params, since format_line writes it
  // separately.
  c.name = c.param("name", c.model);
  c.params.erase("name");
  // The name becomes a folder in the state folder, so slashes, "." and ".." are refused.
  if (c.name.find('/') != std::string::npos || c.name == "." || c.name == "..") {
    if (err) *err = "bad device name '" + c.name + "'";
    return std::nullopt;
  }
  return c;
}

std::string Machine::format_line(const DeviceConfig &c) {
  std::string s = c.box_path + " " + c.model;
  // The name is written only when it differs from the model, which parse_line restores as the
  // default.
  if (c.name != c.model) s += " name=" + c.name;
  for (auto &[k, v] : c.params) s += " " + k + "=" + v;
  return s;
}

std::vector<DeviceConfig> Machine::devices() const {
  std::vector<DeviceConfig> out;
  std::istringstream in(read_file(path("devices.conf")).value_or(""));
  std::string line;
  // Malformed lines are skipped without notice.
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
  // Order matters: the folder must exist and be writable before the lock file inside it can be
  // taken.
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
    // A standard device is skipped if any device has its name, even with another path or model.
    for (auto &c : have) present = present || c.name == s.name;
    if (present) continue;
    std::string line = std::string(s.box_path) + " " + s.model + " name=" + s.name + " " + s.params;
    auto c = parse_line(line, err);
    // add takes the Lock again, which nests on the recursive lock held here.
    if (!c || !add(*c, err)) return false;
  }
  return true;
}

bool Machine::add(const DeviceConfig &config, std::string *err) {
  // The model is checked before the lock is taken.
  if (!find_model(config.model)) {
    if (err) *err = "unknown model '" + config.model + "'";
    return false;
  }
  Lock lock(*this);
  std::string text;
  bool replaced = false;
  for (auto &c : devices()) {
    // A device of the same name is replaced in its place in the file. Another device on the same
    // box path is refused, and the file is left unchanged.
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
  // The device's folder is made before devices.conf names it.
  if (!make_state_folder(path(config.name))) {
    if (err) *err = "cannot create " + path(config.name) + ": " + std::strerror(errno);
    return false;
  }
  if (!write_file_atomic(path("devices.conf"), text)) {
    if (err) *err = "cannot write " + path("devices.conf");
    return false;
  }
  std::lock_guard g(mu_);
  // The cached instance is dropped, so device() builds a fresh one from the new configuration, and
  // setup runs on it.
  instances_.erase(config.name);
  if (Device *d = device(config.name, err)) {
    d->setup();
    return true;
  }
  return false;
}

// Instances are cached per name and built on first use by the model's factory. The returned
// pointer is owned by instances_ and stays valid until add replaces that name.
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
  // The result is ignored; the factory runs even if the folder could not be made.
  make_state_folder(path(name));
  auto d = m->factory(*this, *c);
  Device *raw = d.get();
  instances_[name] = std::move(d);
  return raw;
}

const ModelEntry *Machine::find_model(std::string_view model) const {
  // This is a linear search, and the first entry with the model's name is returned.
  for (auto &m : catalogue_.models)
    if (model == m.model) return &m;
  return nullptr;
}

}  // namespace hwsim
