// What every device model gets unless it does otherwise, and the wake FIFO that wakes programs
// waiting on a device.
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

Device::Device(Machine &machine, DeviceConfig config)
    : machine_(machine), config_(std::move(config)) {}
Device::~Device() = default;

// Path of a named state file in this device's folder of the machine.
std::string Device::file(const std::string &name) const {
  return machine_.path(config_.name + "/" + name);
}

// This device's fault list, looked up by its configured name.
Faults Device::faults() const { return machine_.faults(config_.name); }

// Default: maps the opened descriptor directly, copying errno into err when mmap returns
// MAP_FAILED.
void *Device::mmap(Open &o, void *addr, size_t len, int prot, int flags, int64_t off, int &err) {
  void *p = ::mmap(addr, len, prot, flags, o.fd, off);
  if (p == MAP_FAILED) err = errno;
  return p;
}

// Default: no commands, so any command prints this message and fails with 1.
int Device::control(std::span<const std::string> args, std::ostream &, std::ostream &err) {
  err << "hwsim: device " << name() << " (" << config_.model << ") has no command '"
      << (args.empty() ? "" : args[0]) << "'\n";
  return 1;
}

// The names live in a static array, so the span stays valid for the whole program.
std::span<const char *const> core_faults() {
  static const char *const names[] = {"open-fails",  "read-fails",  "write-fails",
                                      "short-read",  "short-write", "ioctl-fails",
                                      "mmap-fails",  "close-fails"};
  return names;
}

bool Open::nonblocking() const { return (flags & O_NONBLOCK) != 0; }

// Opening a FIFO for writing with O_NONBLOCK fails when no reader has it open; a write to a full
// FIFO fails too and is ignored, since a reader already has a wake pending.
void wake(const Machine &machine, const std::string &device_name) {
  std::string fifo = machine.path(device_name + "/wake");
  int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;  // nobody has the device open: nothing to wake
  char token = 1;
  (void)!::write(fd, &token, 1);
  ::close(fd);
}

// Reads until read returns 0 or an error; on a non-blocking descriptor an empty FIFO ends the loop
// with EAGAIN.
void drain_fd(int fd) {
  char buf[256];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace hwsim
