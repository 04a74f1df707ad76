// The PNX8510 video encoder on an I2C bus (the box's "/dev/i2c-0"), as the Linux I2C device
// interface shows it: I2C_SLAVE selects a 7-bit target address for the open file, I2C_SMBUS
// makes one SMBus transfer. The chip answers at four 8-bit addresses, one per register bank
// (video banks "v1", "v2", audio banks "a1", "a2"), from one of two address rows, or not at all;
// a transfer to any other address is not acknowledged (ENXIO), as on the real bus.
//
// State (DIR/NAME/):
//   settings        "row 0", "row 1" or "row absent"
//   v1 v2 a1 a2     the four register banks, 256 bytes each (binary images; power-on 0x00)
//   transfers.log   one line per transfer:
//                   SECONDS.MICROS ADDR BANK DIR REG VALUE RESULT PROGRAM
//                   ADDR 8-bit, BANK "--" when nobody answers, DIR "r" or "w", VALUE "--" for a
//                   read that failed, RESULT "ok", "nack" or "fail" (an injected failure)
// Faults of its own: "transfer-fails [ERRNO]" fails transfers to the chip (times=N: the next N),
// "bank-fails BANK [ERRNO]" fails every transfer to one bank; default errno EIO.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "hwsim/hwsim.hpp"

namespace hwsim::pnx8510 {
namespace {

constexpr size_t kBankSize = 256;
constexpr std::array<const char *, 4> kBankNames{"v1", "v2", "a1", "a2"};
// Restated on purpose, apart from video/'s libpnx8510, so that each checks the other's rows.
constexpr std::array<std::array<uint8_t, 4>, 2> kRows{{
    {0xCE, 0xDE, 0xEE, 0xFE},
    {0xC2, 0xD2, 0xE2, 0xF2},
}};

struct Target : OpenState {
  unsigned addr = 0;  // 7-bit address chosen with I2C_SLAVE
};

std::string hex2(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%02x", v & 0xff);
  return b;
}

class Pnx8510 : public Device {
 public:
  Pnx8510(Machine &m, const DeviceConfig &c) : Device(m, c) {}

  void setup() override {
    Settings s(file("settings"));
    if (!s.has("row")) {
      const std::string given = config_.param("row", "0");
      s.set("row", given == "1" || given == "absent" ? given : std::string("0"));
      s.save();
    }
    banks();
  }

  int open(Open &o) override {
    setup();
    o.state = std::make_unique<Target>();
    return 0;
  }

  int ioctl(Open &o, unsigned long request, IoctlArg arg) override {
    switch (request) {
      case I2C_SLAVE:
      case I2C_SLAVE_FORCE:
        if (arg.value() < 0 || arg.value() > 0x7F) return -EINVAL;
        o.as<Target>()->addr = static_cast<unsigned>(arg.value());
        return 0;
      case I2C_FUNCS: {
        unsigned long funcs = I2C_FUNC_SMBUS_BYTE_DATA;
        return arg.put(funcs) ? 0 : -EFAULT;
      }
      case I2C_SMBUS:
        return transfer(o.as<Target>()->addr, arg);
      default:
        return -ENOTTY;
    }
  }

  int control(std::span<const std::string> args, std::ostream &out, std::ostream &err) override {
    if (args.size() == 1 && args[0] == "log") {
      out << read_file(file("transfers.log")).value_or("");
      return 0;
    }
    if (args.size() == 2 && args[0] == "log" && args[1] == "clear") {
      write_file_atomic(file("transfers.log"), "");
      return 0;
    }
    if (args.size() == 2 && args[0] == "row" && (args[1] == "0" || args[1] == "1" || args[1] == "absent")) {
      Settings s(file("settings"));
      s.set("row", args[1]);
      s.save();
      return 0;
    }
    if ((args.size() == 3 && args[0] == "get") || (args.size() == 4 && args[0] == "set")) {
      int bank = bank_number(args[1]);
      auto reg = parse_number(args[2]);
      auto value = args.size() == 4 ? parse_number(args[3]) : std::optional<long long>(0);
      if (bank >= 0 && reg && *reg >= 0 && *reg <= 0xff && value && *value >= 0 && *value <= 0xff) {
        auto &image = banks()[static_cast<size_t>(bank)];
        if (!image.ok()) {
          err << "cannot map bank " << args[1] << "\n";
          return 1;
        }
        if (args[0] == "set")
          image[static_cast<size_t>(*reg)] = static_cast<uint8_t>(*value);
        else
          out << hex2(image[static_cast<size_t>(*reg)]) << "\n";
        return 0;
      }
    }
    err << "usage: ctl " << name()
        << " log [clear] | row 0|1|absent | get BANK REG | set BANK REG VALUE  (BANK v1 v2 a1 a2)\n";
    return 1;
  }

  std::vector<std::string> own_faults() const override {
    return {"transfer-fails", "bank-fails"};
  }

  void describe(std::ostream &out) override {
    out << "  row " << Settings(file("settings")).get("row", "0");
    int row = current_row();
    if (row >= 0)
      for (size_t b = 0; b < 4; ++b) out << " " << kBankNames[b] << "=" << hex2(kRows[static_cast<size_t>(row)][b]);
    out << "\n";
    auto log = read_file(file("transfers.log")).value_or("");
    size_t lines = 0;
    for (char c : log) lines += c == '\n';
    out << "  transfers " << lines << "\n";
    auto &images = banks();
    for (size_t b = 0; b < 4; ++b) {
      if (!images[b].ok()) continue;
      out << "  " << kBankNames[b] << ":";
      for (size_t r = 0; r < kBankSize; ++r) {
        if (r % 16 == 0) out << "\n    " << hex2(static_cast<unsigned>(r)) << ":";
        char cell[4];
        std::snprintf(cell, sizeof cell, " %02x", images[b][r]);
        out << cell;
      }
      out << "\n";
    }
  }

 private:
  std::array<Image, 4> &banks() {
    for (size_t b = 0; b < 4; ++b)
      if (!banks_[b].ok()) banks_[b] = Image(file(kBankNames[b]), kBankSize, 0x00);
    return banks_;
  }

  static int bank_number(const std::string &name) {
    for (size_t b = 0; b < 4; ++b)
      if (name == kBankNames[b]) return static_cast<int>(b);
    return -1;
  }

  // 0 or 1, or -1 when the chip is absent.
  int current_row() {
    std::string row = Settings(file("settings")).get("row", "0");
    return row == "1" ? 1 : row == "absent" ? -1 : 0;
  }

  // The bank answering at a 7-bit address, or -1.
  int bank_at(unsigned addr7) {
    int row = current_row();
    if (row < 0) return -1;
    for (size_t b = 0; b < 4; ++b)
      if (kRows[static_cast<size_t>(row)][b] == (addr7 << 1)) return static_cast<int>(b);
    return -1;
  }

  int transfer(unsigned addr7, IoctlArg arg) {
    i2c_smbus_ioctl_data request{};
    if (!arg.get(request)) return -EFAULT;
    if (request.size != I2C_SMBUS_BYTE_DATA) return -EOPNOTSUPP;
    if (request.read_write != I2C_SMBUS_READ && request.read_write != I2C_SMBUS_WRITE) return -EINVAL;
    if (!request.data) return -EFAULT;
    const bool read = request.read_write == I2C_SMBUS_READ;
    const unsigned reg = request.command;
    i2c_smbus_data data{};
    if (!read) std::memcpy(&data, request.data, sizeof data.byte);

    const int bank = bank_at(addr7);
    int result = 0;
    const char *outcome = "ok";
    if (bank < 0) {
      result = -ENXIO;
      outcome = "nack";
    } else if (auto f = faults().take("transfer-fails")) {
      result = -static_cast<int>(errno_of(*f, 0));
      outcome = "fail";
    } else if (auto g = faults().take_for("bank-fails", kBankNames[static_cast<size_t>(bank)])) {
      result = -static_cast<int>(errno_of(*g, 1));
      outcome = "fail";
    } else {
      auto &image = banks()[static_cast<size_t>(bank)];
      if (!image.ok()) return -EIO;
      if (read) {
        data.byte = image[reg];
        std::memcpy(request.data, &data, sizeof data.byte);
      } else {
        image[reg] = data.byte;
      }
    }
    log(addr7, bank, read, reg, result == 0 || !read ? data.byte : -1, outcome);
    return result;
  }

  static int errno_of(const Fault &f, size_t i) {
    if (f.args.size() > i)
      if (auto e = parse_errno(f.args[i])) return *e;
    return EIO;
  }

  void log(unsigned addr7, int bank, bool read, unsigned reg, int value, const char *outcome) {
    const int64_t t = now_us();
    char line[200];
    std::snprintf(line, sizeof line, "%lld.%06lld %s %s %s %s %s %s %s\n", static_cast<long long>(t / 1000000),
                  static_cast<long long>(t % 1000000), hex2(addr7 << 1).c_str(),
                  bank < 0 ? "--" : kBankNames[static_cast<size_t>(bank)], read ? "r" : "w", hex2(reg).c_str(),
                  value < 0 ? "--" : hex2(static_cast<unsigned>(value)).c_str(), outcome, program_name().c_str());
    append_file(file("transfers.log"), line);
  }

  std::array<Image, 4> banks_;
};

}  // namespace

std::unique_ptr<Device> make_pnx8510(Machine &m, const DeviceConfig &c) { return std::make_unique<Pnx8510>(m, c); }

}  // namespace hwsim::pnx8510
