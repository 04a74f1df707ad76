// The PNX8510 video encoder on an I2C bus (the box's "/dev/i2c-0"), behind the Linux I2C device
// interface (models/i2c_dev.hpp: every i2c-dev request, SMBus emulated with I2C messages). The
// chip answers at four 8-bit addresses (7-bit on the bus: 0xce is 0x67), one per register bank
// (video banks "v1", "v2", audio banks "a1", "a2"), from one of two address rows, or not at all;
// a transfer to any other address is not acknowledged (ENXIO), as on the real bus. Each bank has
// a register pointer: the first byte a write message carries sets it, every data byte written or
// read moves it on by one (0xff wraps to 0x00), so a read without a register reads on from there.
//
// State (DIR/NAME/):
//   settings        "row 0", "row 1" or "row absent"
//   v1 v2 a1 a2     the four register banks, 256 bytes each (binary images; power-on 0x00)
//   pointers        the four banks' register pointers (4 bytes)
//   transfers.log   one line per register access (and per address-only transfer or failure):
//                   SECONDS.MICROS ADDR BANK DIR REG VALUE RESULT PROGRAM
//                   ADDR 8-bit, BANK "--" when nobody answers, DIR "r" or "w", REG "--" for a
//                   transfer without one (an SMBus quick), VALUE "--" for a read that failed or a
//                   write that only chose the register, RESULT "ok", "nack" or "fail" (an
//                   injected failure)
// Faults of its own: "transfer-fails [ERRNO]" fails transfers to the chip (times=N: the next N),
// "bank-fails BANK [ERRNO]" fails every transfer to one bank; default errno EIO.
#include <array>
#include <cstdio>

#include "hwsim/hwsim.hpp"
#include "models/i2c_dev.hpp"

namespace hwsim::pnx8510 {
namespace {

constexpr size_t kBankSize = 256;
constexpr std::array<const char *, 4> kBankNames{"v1", "v2", "a1", "a2"};
// Restated on purpose, apart from video/'s libpnx8510, so that each checks the other's rows.
constexpr std::array<std::array<uint8_t, 4>, 2> kRows{{
    {0xCE, 0xDE, 0xEE, 0xFE},
    {0xC2, 0xD2, 0xE2, 0xF2},
}};

std::string hex2(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "0x%02x", v & 0xff);
  return b;
}

class Pnx8510 : public Device, public i2c::Bus {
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
    o.state = std::make_unique<i2c::Target>();
    return 0;
  }

  int ioctl(Open &o, unsigned long request, IoctlArg arg) override { return i2c::ioctl(*this, o, request, arg); }
  ssize_t read(Open &o, void *buf, size_t n) override { return i2c::read(*this, o, buf, n); }
  ssize_t write(Open &o, void *buf, size_t n) override { return i2c::write(*this, o, buf, n); }

  // One combined transfer: messages are carried out in order until one is not acknowledged or
  // fails; what the earlier ones did stays done, as on the bus.
  int transfer(std::span<i2c::Message> msgs) override {
    bool reached = false;
    for (size_t i = 0; i < msgs.size(); ++i) {
      i2c::Message &m = msgs[i];
      const bool selects = !m.read && m.data.size() == 1 && i + 1 < msgs.size() && msgs[i + 1].read &&
                           msgs[i + 1].addr == m.addr;
      const int bank = bank_at(m.addr);
      int result = 0;
      const char *outcome = "fail";
      if (bank < 0) {
        result = -ENXIO;
        outcome = "nack";
      } else if (auto f = reached ? std::nullopt : faults().take("transfer-fails")) {
        result = -errno_of(*f, 0);
      } else if (auto g = faults().take_for("bank-fails", kBankNames[static_cast<size_t>(bank)])) {
        result = -errno_of(*g, 1);
      } else if (!banks()[static_cast<size_t>(bank)].ok() || !pointers().ok()) {
        return -EIO;
      }
      reached = true;
      if (result < 0) {
        // One line for the refused message, as a register access: the register it names and
        // the byte it writes, if any.
        const bool as_read = m.read || selects;
        const int reg = !m.read && !m.data.empty() ? m.data[0] : -1;
        const int value = !m.read && m.data.size() > 1 ? m.data[1] : -1;
        log(m.addr, bank, as_read, reg, value, outcome);
        return result;
      }
      carry_out(static_cast<size_t>(bank), m, selects);
    }
    return 0;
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
    // Addresses as the chip's documents give them (8-bit, the read/write bit included) and as
    // the kernel and i2c-tools take them (7-bit).
    out << "  row " << Settings(file("settings")).get("row", "0");
    int row = current_row();
    if (row >= 0) {
      out << ", addresses 8-bit/7-bit:";
      for (size_t b = 0; b < 4; ++b) {
        const unsigned a = kRows[static_cast<size_t>(row)][b];
        out << " " << kBankNames[b] << "=" << hex2(a) << "/" << hex2(a >> 1);
      }
    }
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

  // A message the chip acknowledged: the register pointer chosen, bytes written or read, each
  // logged as one access. A write that only chooses the register for the read that follows it
  // is part of that read's line.
  void carry_out(size_t bank, i2c::Message &m, bool selects) {
    auto &image = banks()[bank];
    uint8_t &pointer = pointers()[bank];
    if (m.data.empty()) {
      log(m.addr, static_cast<int>(bank), m.read, -1, -1, "ok");
      return;
    }
    size_t i = 0;
    if (!m.read) {
      pointer = m.data[0];
      i = 1;
      if (m.data.size() == 1 && !selects) log(m.addr, static_cast<int>(bank), false, pointer, -1, "ok");
    }
    for (; i < m.data.size(); ++i, ++pointer) {
      if (m.read)
        m.data[i] = image[pointer];
      else
        image[pointer] = m.data[i];
      log(m.addr, static_cast<int>(bank), m.read, pointer, m.data[i], "ok");
    }
  }

  Image &pointers() {
    if (!pointers_.ok()) pointers_ = Image(file("pointers"), 4, 0x00);
    return pointers_;
  }

  static int errno_of(const Fault &f, size_t i) {
    if (f.args.size() > i)
      if (auto e = parse_errno(f.args[i])) return *e;
    return EIO;
  }

  // REG and VALUE -1: "--".
  void log(unsigned addr7, int bank, bool read, int reg, int value, const char *outcome) {
    const int64_t t = now_us();
    char line[200];
    std::snprintf(line, sizeof line, "%lld.%06lld %s %s %s %s %s %s %s\n", static_cast<long long>(t / 1000000),
                  static_cast<long long>(t % 1000000), hex2(addr7 << 1).c_str(),
                  bank < 0 ? "--" : kBankNames[static_cast<size_t>(bank)], read ? "r" : "w",
                  reg < 0 ? "--" : hex2(static_cast<unsigned>(reg)).c_str(),
                  value < 0 ? "--" : hex2(static_cast<unsigned>(value)).c_str(), outcome, program_name().c_str());
    append_file(file("transfers.log"), line);
  }

  std::array<Image, 4> banks_;
  Image pointers_;
};

}  // namespace

std::unique_ptr<Device> make_pnx8510(Machine &m, const DeviceConfig &c) { return std::make_unique<Pnx8510>(m, c); }

}  // namespace hwsim::pnx8510
