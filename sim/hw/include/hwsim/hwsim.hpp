// The simulated hardware of the box: one machine in a state folder, device models that serve the
// box's device paths, faults injected from outside. The interposition library (libhwsim.so), the
// launcher (hwsim) and tests all use this interface. See sim/hw/README.md for the contract.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <ctime>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#define HWSIM_API __attribute__((visibility("default")))

namespace hwsim {

class Machine;
class Device;

// Environment variable naming the state folder of the machine a process runs against.
inline constexpr const char *kStateEnv = "HWSIM_STATE";
// The sanitizer options of a program's children, when the launcher gave the program itself
// others (a system tool runs without leak detection); libhwsim puts them back at its start.
inline constexpr const char *kSavedAsanOptionsEnv = "HWSIM_ASAN_OPTIONS";

// ---------------------------------------------------------------------------------------------
// Small helpers for state files.

// Reads a whole file; nullopt when it cannot be read.
HWSIM_API std::optional<std::string> read_file(const std::string &path);
// Replaces a file atomically (temporary file in the same folder, then rename).
HWSIM_API bool write_file_atomic(const std::string &path, std::string_view data);
// Appends to a file (created when missing).
HWSIM_API bool append_file(const std::string &path, std::string_view data);
// Parses a number in C notation (decimal, 0x hex, 0 octal); nullopt when it is not one.
HWSIM_API std::optional<long long> parse_number(std::string_view s);
// Parses an errno name ("EIO", "ENOENT", ...) or number; nullopt when unknown.
HWSIM_API std::optional<int> parse_errno(std::string_view s);
// Parses hexadecimal bytes ("86 02 0a0b", spaces and ':' allowed); nullopt on a bad digit.
HWSIM_API std::optional<std::vector<uint8_t>> parse_hex(std::string_view s);
HWSIM_API std::string to_hex(std::span<const uint8_t> bytes);
// Microseconds since the epoch (the time stamp of every log line of the machine).
HWSIM_API int64_t now_us();
// Name of the calling program (for log lines).
HWSIM_API std::string program_name();

namespace detail {
// Changes whenever the process (re)takes the machine's lock or saves settings; 0 while the
// process does not hold the lock (then nothing may be cached).
HWSIM_API uint64_t state_generation();
HWSIM_API void state_changed();
}  // namespace detail

// A text file of "key value" lines, the form of every setting of a model. Read again whenever
// another process could have changed it (the lock was released since), written back atomically
// by save().
class HWSIM_API Settings {
 public:
  explicit Settings(std::string path) : path_(std::move(path)) {}
  const std::string &path() const { return path_; }
  std::string get(const std::string &key, const std::string &fallback = "");
  long long get_number(const std::string &key, long long fallback = 0);
  bool has(const std::string &key);
  void set(const std::string &key, const std::string &value);
  void set_number(const std::string &key, long long value, bool hex = false);
  // Writes the pending changes (set* only updates memory until then).
  bool save();
  const std::vector<std::pair<std::string, std::string>> &entries();

 private:
  void load();
  std::string path_;
  std::vector<std::pair<std::string, std::string>> kv_;
  bool loaded_ = false;
  bool dirty_ = false;
  uint64_t gen_ = 0;
};

// A binary image (memory of a device) kept in a file and mapped shared, so that every process
// of the machine sees one memory. Created with `fill` bytes when missing. A file of another size
// is refused (not ok(), a message naming the file and the size expected on standard error, the
// file left as it is: it may be a memory someone prepared by hand), unless `renew` says the
// device's memory changed size on purpose (a new chip, a new screen geometry).
class HWSIM_API Image {
 public:
  enum Resize { kKeep, kRenew };
  Image() = default;
  Image(const std::string &path, size_t size, uint8_t fill = 0xff, Resize resize = kKeep);
  ~Image();
  Image(Image &&o) noexcept;
  Image &operator=(Image &&o) noexcept;
  Image(const Image &) = delete;
  Image &operator=(const Image &) = delete;
  bool ok() const { return data_ != nullptr; }
  uint8_t *data() { return data_; }
  size_t size() const { return size_; }
  std::span<uint8_t> bytes() { return {data_, size_}; }
  uint8_t &operator[](size_t i) { return data_[i]; }

 private:
  uint8_t *data_ = nullptr;
  size_t size_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Faults: per device, lines of "NAME [ARG...] [after=N] [times=N]" in the device's "faults"
// file. A fault fires once `after` uses have passed and is removed after `times` firings
// (without `times` it stays until cleared).

struct Fault {
  std::string name;
  std::vector<std::string> args;
  long long after = 0;
  long long times = -1;  // -1: until cleared
  std::string text() const;
  // Argument i as a number, or `fallback`.
  long long number(size_t i, long long fallback) const;
};

class HWSIM_API Faults {
 public:
  explicit Faults(std::string path) : path_(std::move(path)) {}
  // The first fault of that name: counts one use (after=, times=) and returns it when it fires.
  // Call with the machine locked.
  std::optional<Fault> take(std::string_view name);
  // As take, but only a fault whose first argument is absent, "any", or equals `arg` (as a
  // number when both are numbers) is considered.
  std::optional<Fault> take_for(std::string_view name, std::string_view arg);
  std::vector<Fault> list();
  bool add(const std::string &line);
  bool clear();

 private:
  std::optional<Fault> take_if(std::string_view name, std::optional<std::string_view> arg);
  std::string path_;
};

// ---------------------------------------------------------------------------------------------
// The device contract.

// Configuration of one device: a line "BOXPATH MODEL [name=NAME] [key=value...]" of the
// machine's devices.conf.
struct DeviceConfig {
  std::string box_path;   // e.g. "/dev/mem"
  std::string model;      // registry name, e.g. "au1550_gpio"
  std::string name;       // folder of its state under the state folder (default: the model's)
  std::map<std::string, std::string> params;
  std::string param(const std::string &key, const std::string &fallback = "") const {
    auto it = params.find(key);
    return it == params.end() ? fallback : it->second;
  }
};

// State of one open file of a device, owned by the open file (an I2C target address, a mode).
struct OpenState {
  virtual ~OpenState() = default;
};

// One open file of a simulated device, as the program holds it.
struct Open {
  int fd = -1;          // the real descriptor handed to the program
  int flags = 0;        // open flags
  Device *device = nullptr;
  std::unique_ptr<OpenState> state;
  bool nonblocking() const;
  template <typename T> T *as() { return static_cast<T *>(state.get()); }
};

// The third argument of ioctl as the program passed it: a number or a pointer into the
// program's memory (the simulation runs in the program's process, so the model reads and writes
// it directly, as a driver's copy_from_user/copy_to_user would).
struct IoctlArg {
  uintptr_t raw = 0;
  long value() const { return static_cast<long>(raw); }
  void *ptr() const { return reinterpret_cast<void *>(raw); }
  // Copies a record in from the program; false (answer -EFAULT) on a null pointer.
  template <typename T> bool get(T &out) const {
    if (!raw) return false;
    std::memcpy(&out, ptr(), sizeof(T));
    return true;
  }
  // Copies a record out to the program; false (answer -EFAULT) on a null pointer.
  template <typename T> bool put(const T &in) const {
    if (!raw) return false;
    std::memcpy(ptr(), &in, sizeof(T));
    return true;
  }
};

// What kind of real descriptor a device's opens get.
enum class Backing {
  Memfd,   // an anonymous memory file: always readable and writable for select/poll
  Fifo,    // the device's wake FIFO: readable while the model has data (see Device::readable)
  Custom,  // the model makes the descriptor itself (Device::descriptor), e.g. a socket
};

// A device model. One instance per device and process; every call except descriptor() is made
// with the machine locked (unless locked_calls() is false), so the model may read and write its
// state files freely. Results: a count or 0, or a negative errno value.
class HWSIM_API Device {
 public:
  Device(Machine &machine, DeviceConfig config);
  virtual ~Device();
  Device(const Device &) = delete;
  Device &operator=(const Device &) = delete;

  Machine &machine() { return machine_; }
  const DeviceConfig &config() const { return config_; }
  const std::string &name() const { return config_.name; }
  // Path of a state file of this device: <state>/<name>/<file>.
  std::string file(const std::string &name) const;
  Faults faults() const;

  // Creates the device's state files from its parameters where they are missing ("hwsim add",
  // "hwsim init"). Called with the machine locked.
  virtual void setup() {}
  virtual Backing backing() const { return Backing::Memfd; }
  // For Backing::Custom: a new real descriptor for this open, or a negative errno value.
  virtual int descriptor(Open &) { return -ENODEV; }
  // False: the core calls the model without the machine lock (the model locks around its state
  // itself), for models whose calls block (a sleeping request forwarded to another process).
  virtual bool locked_calls() const { return true; }

  virtual int open(Open &) { return 0; }
  virtual ssize_t read(Open &, void *, size_t) { return -EINVAL; }
  // `buf` is the program's buffer; a model may write into it as a byte-exchanging driver does.
  virtual ssize_t write(Open &, void *, size_t) { return -EINVAL; }
  virtual int ioctl(Open &, unsigned long, IoctlArg) { return -ENOTTY; }
  // Serves mmap; returns the mapping or MAP_FAILED with `err` set. The default maps the real
  // descriptor (a memfd the model sized in open()).
  virtual void *mmap(Open &o, void *addr, size_t len, int prot, int flags, int64_t off, int &err);
  // Called before the core unmaps a mapping the model served (apply its writes here). Return 0,
  // or a negative errno value to fail munmap. The core then unmaps unless the model returns 1.
  virtual int munmap(Open &, void *, size_t) { return 0; }
  virtual void close(Open &) {}
  // For Backing::Fifo: whether a read would find data now (the core keeps the FIFO's
  // readiness in step after each call).
  virtual bool readable(Open &) { return false; }
  // "hwsim ctl NAME ...": model-specific commands (feeding data, inspecting). Returns an exit
  // status; text to `out`, errors to `err`. Called with the machine locked unless
  // control_locks_itself(args).
  virtual int control(std::span<const std::string> args, std::ostream &out, std::ostream &err);
  // True for commands that read outside sources (a file, a FIFO that may never end): the model
  // takes the machine's Lock itself once the source is read, so other programs never wait for
  // the source.
  virtual bool control_locks_itself(std::span<const std::string>) const { return false; }
  // "hwsim show": a readable summary of the device's state.
  virtual void describe(std::ostream &) {}
  // The device's line (with its newline) in a table of the box's kernel that lists hardware
  // ("/proc/mtd", "/proc/bus/i2c"), empty when it has none. I2C buses are listed without one.
  virtual std::string kernel_entry(std::string_view /*table*/) { return {}; }
  // The names of the model's own faults (besides the core's, core_faults()); "hwsim fault"
  // refuses any other name.
  virtual std::vector<std::string> own_faults() const { return {}; }

 protected:
  Machine &machine_;
  DeviceConfig config_;
};

// The faults the core handles for every device ("open-fails", "ioctl-fails", ...).
HWSIM_API std::span<const char *const> core_faults();

// Writes a token into a device's wake FIFO (when someone has it open) so that a program waiting
// in select/poll on the device wakes up. Call after adding data for a Backing::Fifo device,
// from any process.
HWSIM_API void wake(const Machine &machine, const std::string &device_name);
// Empties a device's wake FIFO (the core does it when the model is no longer readable).
HWSIM_API void drain_fd(int fd);

// ---------------------------------------------------------------------------------------------
// Registry: model name -> factory. The box's table is in registry.cpp, the one unit that names
// the models; a machine is given its catalogue, so that the core never reaches up to the models.

using Factory = std::unique_ptr<Device> (*)(Machine &, const DeviceConfig &);
struct ModelEntry {
  const char *model;
  Factory factory;
  const char *summary;
};
// A device of the standard box ("hwsim init"): box path, model, name, parameters.
struct StandardDevice {
  const char *box_path;
  const char *model;
  const char *name;
  const char *params;  // "key=value key=value"
};
struct Catalogue {
  std::span<const ModelEntry> models;
  std::span<const StandardDevice> standard_box;
};
HWSIM_API std::span<const ModelEntry> models();
HWSIM_API std::span<const StandardDevice> standard_box();
// The box's models and standard devices.
HWSIM_API Catalogue box_catalogue();

// ---------------------------------------------------------------------------------------------
// The machine: a state folder.
//   <state>/devices.conf   which model serves which box path
//   <state>/lock           flock target: every operation on shared state holds it
//   <state>/<name>/        each device's state files, its "faults" file

// The machine's lock: flock on <state>/lock plus a process mutex; re-entrant within a thread,
// correct across fork (a child takes its own lock).
class HWSIM_API Lock {
 public:
  explicit Lock(const Machine &m);
  ~Lock();
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;

 private:
  std::string dir_;
};

class HWSIM_API Machine {
 public:
  explicit Machine(std::string dir, Catalogue catalogue = box_catalogue());
  // The box's machine named by HWSIM_STATE, or null.
  static std::unique_ptr<Machine> from_env();
  // The model of this machine's catalogue named `model`, or null.
  const ModelEntry *find_model(std::string_view model) const;

  const std::string &dir() const { return dir_; }
  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  bool exists() const;
  // Whether the state folder can be used: a folder this process can write in, whose lock is a
  // file it can open; false with the reason in `err`.
  bool usable(std::string *err = nullptr) const;
  // Creates the folder and its lock file; with `standard_box` the box's usual devices are added
  // (those not configured yet). Returns false with a message in `err`.
  bool init(bool standard_box, std::string *err = nullptr);
  // Adds (or replaces, by name) a device and runs its setup().
  bool add(const DeviceConfig &config, std::string *err = nullptr);
  std::vector<DeviceConfig> devices() const;
  std::optional<DeviceConfig> device_config(const std::string &name) const;
  // The model instance of a device in this process (made on first use); null when unknown.
  Device *device(const std::string &name, std::string *err = nullptr);
  Faults faults(const std::string &name) const { return Faults(path(name + "/faults")); }

  static std::optional<DeviceConfig> parse_line(std::string_view line, std::string *err);
  static std::string format_line(const DeviceConfig &c);

 private:
  std::string dir_;
  Catalogue catalogue_;
  std::recursive_mutex mu_;
  std::map<std::string, std::unique_ptr<Device>> instances_;
};

}  // namespace hwsim
