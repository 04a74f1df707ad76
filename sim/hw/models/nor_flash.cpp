// A NOR flash partition behind an MTD character device ("/dev/mtd2", "/dev/mtd3"): the geometry
// request, erase of whole blocks to 0xff, and programming that can only clear bits (a write
// without an erase leaves the AND of the old and the new bytes). Reads and writes go from the
// descriptor's file position, which lseek moves as on the real device.
//
// State: "flash.img", the partition's bytes (size= bytes, all 0xff when new); "ops.log", one line
// per erased block and per write ("SECONDS.MICROS erase BLOCK PROGRAM",
// "SECONDS.MICROS program OFFSET LENGTH PROGRAM", and what a fault did).
//
// Faults of the model (besides the core's):
//   power-cut-write N       the write programs its first N bytes, then the power fails: the
//                           process is killed there, the partition keeps what was programmed
//   power-cut-erase K [N]   power fails while block K is erased: the blocks erased before stay
//                           erased, the first N bytes of block K (default half the block) are
//                           erased, the rest keeps its old bytes, and the process is killed
//   erase-fails [K|any] [ERRNO]   erasing block K fails (default EIO); the block is unchanged
//   program-fails N [ERRNO] the write programs its first N bytes, then fails (default EIO)
//   stuck-bits OFFSET MASK  worn cells: programming cannot clear the MASK bits of the byte at
//                           OFFSET, and the write still reports success
//   bitflip OFFSET [MASK]   a read returns the byte at OFFSET with the MASK bits (default 0x01)
//                           inverted; the stored byte is unchanged
// Use times=1 on the power cuts: the fault's line is consumed before the process dies.
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>

#include "hwsim/hwsim.hpp"

namespace hwsim::nor {
namespace {

class NorFlash : public Device {
 public:
  NorFlash(Machine &m, const DeviceConfig &c) : Device(m, c) {
    size_ = static_cast<size_t>(parse_number(c.param("size", "65536")).value_or(0));
    erasesize_ = static_cast<size_t>(parse_number(c.param("erasesize", "8192")).value_or(0));
    geometry_ok_ = size_ > 0 && erasesize_ > 0 && size_ % erasesize_ == 0 &&
                   size_ <= (size_t(1) << 30);
  }

  void setup() override {
    if (geometry_ok_) Image image(file("flash.img"), size_);
  }

  int open(Open &) override {
    if (!geometry_ok_) return -ENODEV;
    setup();
    return 0;
  }

  ssize_t read(Open &o, void *buf, size_t n) override {
    off_t pos = ::lseek(o.fd, 0, SEEK_CUR);
    if (pos < 0) return -errno;
    if (static_cast<size_t>(pos) >= size_) return 0;
    n = std::min(n, size_ - static_cast<size_t>(pos));
    Image image(file("flash.img"), size_);
    if (!image.ok()) return -EIO;
    auto *out = static_cast<uint8_t *>(buf);
    std::memcpy(out, image.data() + pos, n);
    apply_bitflips(static_cast<size_t>(pos), out, n);
    ::lseek(o.fd, pos + static_cast<off_t>(n), SEEK_SET);
    return static_cast<ssize_t>(n);
  }

  ssize_t write(Open &o, void *buf, size_t n) override {
    if ((o.flags & O_ACCMODE) == O_RDONLY) return -EBADF;
    off_t pos = ::lseek(o.fd, 0, SEEK_CUR);
    if (pos < 0) return -errno;
    if (n == 0) return 0;
    if (static_cast<size_t>(pos) >= size_) return -ENOSPC;
    n = std::min(n, size_ - static_cast<size_t>(pos));
    Image image(file("flash.img"), size_);
    if (!image.ok()) return -EIO;
    const auto *in = static_cast<const uint8_t *>(buf);
    auto faults = this->faults();
    if (auto cut = faults.take("power-cut-write")) {
      size_t done = std::min(n, static_cast<size_t>(std::max(0LL, cut->number(0, 0))));
      program(image, static_cast<size_t>(pos), in, done);
      log("power-cut after programming " + std::to_string(done) + " of " + std::to_string(n) +
          " bytes at " + std::to_string(pos));
      power_cut();
    }
    if (auto fail = faults.take("program-fails")) {
      size_t done = std::min(n, static_cast<size_t>(std::max(0LL, fail->number(0, 0))));
      program(image, static_cast<size_t>(pos), in, done);
      log("program-fails after " + std::to_string(done) + " of " + std::to_string(n) +
          " bytes at " + std::to_string(pos));
      return -error_of(*fail, 1, EIO);
    }
    program(image, static_cast<size_t>(pos), in, n);
    log("program " + std::to_string(pos) + " " + std::to_string(n));
    ::lseek(o.fd, pos + static_cast<off_t>(n), SEEK_SET);
    return static_cast<ssize_t>(n);
  }

  int ioctl(Open &o, unsigned long request, IoctlArg arg) override {
    if (request == MEMGETINFO) {
      mtd_info_user info{};
      info.type = MTD_NORFLASH;
      info.flags = MTD_CAP_NORFLASH;
      info.size = static_cast<uint32_t>(size_);
      info.erasesize = static_cast<uint32_t>(erasesize_);
      info.writesize = 1;
      return arg.put(info) ? 0 : -EFAULT;
    }
    if (request == MEMERASE) {
      if ((o.flags & O_ACCMODE) == O_RDONLY) return -EPERM;
      erase_info_user e{};
      if (!arg.get(e)) return -EFAULT;
      if (e.length == 0 || e.start % erasesize_ != 0 || e.length % erasesize_ != 0 ||
          size_t(e.start) + e.length > size_)
        return -EINVAL;
      Image image(file("flash.img"), size_);
      if (!image.ok()) return -EIO;
      for (size_t at = e.start; at < size_t(e.start) + e.length; at += erasesize_) {
        if (int r = erase_block(image, at / erasesize_); r != 0) return r;
      }
      return 0;
    }
    return -ENOTTY;
  }

  std::vector<std::string> own_faults() const override {
    return {"power-cut-write", "power-cut-erase", "erase-fails", "program-fails", "stuck-bits", "bitflip"};
  }

  void describe(std::ostream &out) override {
    out << "  NOR flash: " << size_ << " bytes, erase blocks of " << erasesize_ << " bytes\n";
    if (!geometry_ok_) return;
    Image image(file("flash.img"), size_);
    if (!image.ok()) return;
    size_t erased = 0;
    for (size_t b = 0; b < size_ / erasesize_; ++b)
      if (std::all_of(image.data() + b * erasesize_, image.data() + (b + 1) * erasesize_,
                      [](uint8_t x) { return x == 0xff; }))
        ++erased;
    out << "  blocks erased: " << erased << " of " << size_ / erasesize_ << "\n";
  }

 private:
  static int error_of(const Fault &f, size_t i, int fallback) {
    if (f.args.size() > i) return parse_errno(f.args[i]).value_or(fallback);
    return fallback;
  }

  void log(const std::string &what) {
    char stamp[32];
    int64_t us = now_us();
    std::snprintf(stamp, sizeof stamp, "%lld.%06lld", static_cast<long long>(us / 1000000),
                  static_cast<long long>(us % 1000000));
    append_file(file("ops.log"), std::string(stamp) + " " + what + " " + program_name() + "\n");
  }

  [[noreturn]] static void power_cut() {
    ::kill(::getpid(), SIGKILL);
    for (;;) ::pause();
  }

  // Programming clears bits only; worn cells keep the bits named by "stuck-bits" faults.
  void program(Image &image, size_t pos, const uint8_t *in, size_t n) {
    uint8_t *dst = image.data() + pos;
    for (size_t i = 0; i < n; ++i) dst[i] &= in[i];
    for (const auto &f : faults().list()) {
      if (f.name != "stuck-bits") continue;
      long long at = f.number(0, -1), mask = f.number(1, 0);
      if (at >= static_cast<long long>(pos) && at < static_cast<long long>(pos + n))
        image[static_cast<size_t>(at)] |= static_cast<uint8_t>(mask);
    }
  }

  int erase_block(Image &image, size_t block) {
    const std::string k = std::to_string(block);
    auto faults = this->faults();
    uint8_t *start = image.data() + block * erasesize_;
    if (auto cut = faults.take_for("power-cut-erase", k)) {
      auto done = static_cast<size_t>(cut->number(1, static_cast<long long>(erasesize_ / 2)));
      std::memset(start, 0xff, std::min(done, erasesize_));
      log("power-cut while erasing block " + k + " (" + std::to_string(std::min(done, erasesize_)) +
          " bytes erased)");
      power_cut();
    }
    if (auto fail = faults.take_for("erase-fails", k)) {
      log("erase-fails block " + k);
      return -error_of(*fail, 1, EIO);
    }
    std::memset(start, 0xff, erasesize_);
    log("erase " + k);
    return 0;
  }

  void apply_bitflips(size_t pos, uint8_t *out, size_t n) {
    auto faults = this->faults();
    for (const auto &f : faults.list()) {
      if (f.name != "bitflip" || f.args.empty()) continue;
      long long at = f.number(0, -1);
      if (at < static_cast<long long>(pos) || at >= static_cast<long long>(pos + n)) continue;
      if (auto fired = faults.take_for("bitflip", f.args[0]))
        out[static_cast<size_t>(at) - pos] ^= static_cast<uint8_t>(fired->number(1, 1));
    }
  }

  size_t size_ = 0, erasesize_ = 0;
  bool geometry_ok_ = false;
};

}  // namespace

std::unique_ptr<Device> make_nor_flash(Machine &m, const DeviceConfig &c) {
  return std::make_unique<NorFlash>(m, c);
}

}  // namespace hwsim::nor
