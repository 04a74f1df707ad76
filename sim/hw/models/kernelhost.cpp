// A device of the box's kernel modules, served by the kernel host process (sim/kernelhost): every
// open is a connection to the host's socket, and that connection is the program's descriptor
// (closing it releases the device in the kernel). ioctl, mmap and reads of a proc entry are
// forwarded; the host reads and writes the program's memory for user pointers as the kernel
// does, and answers a mapping with the descriptor of the DSP memory, mapped here.
//
// Parameters: socket=PATH (default DIR/kernelhost.sock), dev=PATH (the path at the host,
// default the box path: "/dev/vsync", "/dev/fb0", "/proc/driver/vsync", ...).
#include <sys/mman.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <ostream>

#include "hwsim/hwsim.hpp"
#include "khclient.h"

namespace hwsim::kernelhost {
namespace {

// Read position of an open proc entry.
struct ProcState : OpenState {
  off_t offset = 0;
};

class Forwarded : public Device {
 public:
  Forwarded(Machine &m, const DeviceConfig &c) : Device(m, c) {}

  Backing backing() const override { return Backing::Custom; }
  // Requests may sleep in the kernel (a vsync wait): other callers must not wait for them.
  bool locked_calls() const override { return false; }

  int descriptor(Open &) override {
    return khclient_open(socket().c_str(), target().c_str());
  }

  int open(Open &o) override {
    o.state = std::make_unique<ProcState>();
    return 0;
  }

  ssize_t read(Open &o, void *buf, size_t n) override {
    auto *st = o.as<ProcState>();
    long r = khclient_read(o.fd, buf, n, st->offset);
    if (r > 0) st->offset += r;
    return r;
  }

  int ioctl(Open &o, unsigned long request, IoctlArg arg) override {
    return int(khclient_ioctl(o.fd, request, arg.raw));
  }

  void *mmap(Open &o, void *addr, size_t len, int prot, int flags, int64_t off, int &err) override {
    return khclient_mmap(o.fd, addr, len, prot, flags, off, &err);
  }

  void describe(std::ostream &out) override {
    struct stat st;
    out << "  kernel host " << socket() << (::stat(socket().c_str(), &st) == 0 ? " (up)" : " (down)")
        << ", device " << target() << "\n";
  }

 private:
  std::string socket() const { return config_.param("socket", machine_.path("kernelhost.sock")); }
  std::string target() const { return config_.param("dev", config_.box_path); }
};

}  // namespace

std::unique_ptr<Device> make_device(Machine &m, const DeviceConfig &c) {
  return std::make_unique<Forwarded>(m, c);
}

}  // namespace hwsim::kernelhost
