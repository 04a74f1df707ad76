// A NOR flash partition behind an MTD character device ("/dev/mtd2", "/dev/mtd3"): the geometry
// request, erase of whole blocks to 0xff, and programming that can only clear bits (a write
// without an erase leaves the AND of the old and the new bytes). Reads and writes go from the
// descriptor's file position, which lseek moves as on the real device. The other requests of
// the MTD interface are answered as the kernel answers them for a NOR partition (see ioctl), and
// the partition has its line in "/proc/mtd" (its name: parameter label=, default the device's).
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

#include "core/boxpaths.hpp"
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

  int open(Open &o) override {
    if (!geometry_ok_) return -ENODEV;
    setup();
    // The descriptor is as long as the partition, so that seeking from its end lands where it
    // does on the device.
    return ::ftruncate(o.fd, static_cast<off_t>(size_)) == 0 ? 0 : -errno;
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

  // The requests of the kernel's MTD character device, answered as for a NOR partition: one
  // erase region, no bad blocks, no out-of-band area, no locking, no one-time-programmable area.
  int ioctl(Open &o, unsigned long request, IoctlArg arg) override {
    const bool writable = (o.flags & O_ACCMODE) != O_RDONLY;
    switch (request) {
      case MEMGETINFO: {
        mtd_info_user info{};
        info.type = MTD_NORFLASH;
        info.flags = MTD_CAP_NORFLASH;
        info.size = static_cast<uint32_t>(size_);
        info.erasesize = static_cast<uint32_t>(erasesize_);
        info.writesize = 1;
        return arg.put(info) ? 0 : -EFAULT;
      }
      case MEMERASE:
      case MEMERASE64: {
        if (!writable) return -EPERM;
        uint64_t start = 0, length = 0;
        if (request == MEMERASE) {
          erase_info_user e{};
          if (!arg.get(e)) return -EFAULT;
          start = e.start, length = e.length;
        } else {
          erase_info_user64 e{};
          if (!arg.get(e)) return -EFAULT;
          start = e.start, length = e.length;
        }
        return erase(start, length);
      }
      case MEMGETREGIONCOUNT:
        return arg.put(0) ? 0 : -EFAULT;  // uniform erase blocks: no regions
      case MEMGETREGIONINFO: {
        region_info_user r{};
        if (!arg.get(r)) return -EFAULT;
        return -EINVAL;  // no region has that index
      }
      case MEMGETBADBLOCK:
      case MEMSETBADBLOCK: {
        if (request == MEMSETBADBLOCK && !writable) return -EPERM;
        int64_t offset = 0;
        if (!arg.get(offset)) return -EFAULT;
        return -EOPNOTSUPP;  // NOR flash has no bad blocks
      }
      case MEMLOCK:
      case MEMUNLOCK:
      case MEMISLOCKED: {
        if (request != MEMISLOCKED && !writable) return -EPERM;
        erase_info_user e{};
        if (!arg.get(e)) return -EFAULT;
        return -EOPNOTSUPP;
      }
      case MEMREADOOB:
      case MEMWRITEOOB:
      case MEMREADOOB64:
      case MEMWRITEOOB64:
      case MEMWRITE:
      case MEMREAD:
      case ECCGETLAYOUT:
        if ((request == MEMWRITEOOB || request == MEMWRITEOOB64 || request == MEMWRITE) && !writable) return -EPERM;
        return -EOPNOTSUPP;
      case ECCGETSTATS:
        return arg.put(mtd_ecc_stats{}) ? 0 : -EFAULT;
      case OTPSELECT: {
        int mode = 0;
        if (!arg.get(mode)) return -EFAULT;
        return file_mode(mode);
      }
      case MTDFILEMODE:
        return file_mode(static_cast<int>(arg.value()));
      case OTPGETREGIONCOUNT:
      case OTPGETREGIONINFO:
      case OTPLOCK:
      case OTPERASE:
        return -EINVAL;  // the file is never in an OTP mode
      default:
        return -ENOTTY;
    }
  }

  // "/proc/mtd": the partition's size, erase block and name (parameter label=, default the
  // device's name), as the box's kernel lists it.
  std::string kernel_entry(std::string_view table) override {
    auto n = boxpaths::number_after(config_.box_path, "/dev/mtd");
    if (table != "/proc/mtd" || !n || !geometry_ok_) return {};
    char line[160];
    std::snprintf(line, sizeof line, "mtd%u: %08zx %08zx \"%s\"\n", *n, size_, erasesize_,
                  config_.param("label", name()).c_str());
    return line;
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

  int erase(uint64_t start, uint64_t length) {
    if (length == 0 || start % erasesize_ != 0 || length % erasesize_ != 0 || start > size_ ||
        length > size_ - start)
      return -EINVAL;
    Image image(file("flash.img"), size_);
    if (!image.ok()) return -EIO;
    for (uint64_t at = start; at < start + length; at += erasesize_)
      if (int r = erase_block(image, static_cast<size_t>(at / erasesize_)); r != 0) return r;
    return 0;
  }

  // Only the normal mode: no OTP area to switch to, no raw mode without an out-of-band area.
  static int file_mode(int mode) {
    switch (mode) {
      case MTD_FILE_MODE_NORMAL:
        return 0;
      case MTD_FILE_MODE_OTP_FACTORY:
      case MTD_FILE_MODE_OTP_USER:
      case MTD_FILE_MODE_RAW:
        return -EOPNOTSUPP;
      default:
        return -EINVAL;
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
