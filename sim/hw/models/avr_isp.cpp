// The AVR co-processor as an in-system-programming target on the Au1550's SPI port. Each byte
// written to the device is exchanged with the AVR: the byte clocked in from the AVR replaces it
// in the program's buffer. The AVR follows the published serial programming instruction set of
// its family (four bytes an instruction):
//   - it answers only while its reset line (GPIO bank 1 line 15, via the "gpio" device) is held
//     low, and only after a Programming Enable (0xAC 0x53) in this reset period: the enable
//     echoes 0x53 as its third reply byte; every new reset pulse needs a new enable;
//   - once enabled, bytes 2 and 3 of an instruction echo bytes 1 and 2, byte 4 carries a read's
//     data;
//   - program memory is written a page at a time: Load Program Memory Page (0x40 low byte, 0x48
//     high byte) fills the page buffer at the word given by the address's low bits, Write Program
//     Memory Page (0x4C) writes the buffer to the page of the given word address; flash bits can
//     only be cleared by a page write (an unerased page keeps its zeros), Chip Erase (0xAC 0x80)
//     sets every byte back to 0xff (the EEPROM too unless the high fuse's EESAVE bit is
//     programmed) and clears the lock bits;
//   - EEPROM bytes are written one by one (0xC0), fuses (0xAC 0xA0 low, 0xAC 0xA8 high) and lock
//     bits (0xAC 0xE0, bits can only be programmed) are read with 0x50, 0x58 0x08 and 0x58;
//     signature bytes with 0x30, calibration bytes with 0x38;
//   - a write keeps the AVR busy for its programming time (4.5 ms flash page, fuse, lock; 9 ms
//     EEPROM byte, chip erase): instructions arriving meanwhile are lost;
//   - the SPI port must be set to mode 4 at no more than the AVR's maximum clock (a quarter of its
//     1 MHz clock by default): otherwise no byte is understood.
// State: "flash.bin", "eeprom.bin" (images), "chip" (signature, fuses, lock, calibration, text),
// "session.bin" (the programming session: reset period, enable, instruction bytes, page buffer).
// Faults: "no-permit" (the AVR never grants programming), "flash-stuck ADDR VALUE" (the flash
// byte at ADDR reads VALUE).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "models/au1550_gpio.hpp"

namespace hwsim::avr {
namespace {

constexpr unsigned long kSpiMode = 0x80045302;
constexpr unsigned long kSpiClock = 0x80045300;
constexpr uint32_t kResetLine = 15;

// Restated on purpose, apart from remote/avrflash's chips and requests: each checks the other.
struct Geometry {
  uint32_t signature;
  size_t flash, eeprom, page;
};
constexpr Geometry kChips[] = {
    {0x1E9205, 4096, 256, 64},
    {0x1E9307, 8192, 512, 64},
    {0x1E930A, 8192, 512, 64},
};

// The programming session, kept in "session.bin" so that every process sees the AVR's place in
// an instruction.
struct Session {
  int64_t reset_period;  // bank 1 line 15's count of lows when this session began
  int64_t busy_until;    // µs time stamp
  uint8_t enabled;
  uint8_t pos;
  uint8_t cmd[4];
  uint8_t last;  // last byte received (echoed)
  uint8_t page[256];
};

struct SpiOpen : OpenState {
  uint32_t mode = 0;
  uint32_t clock = 1000000;  // the driver's default: too fast for the AVR
};

class AvrIsp : public Device {
 public:
  AvrIsp(Machine &m, const DeviceConfig &c) : Device(m, c), chip_(file("chip")) {}

  void setup() override {
    // The signature is the silicon's: a configured one always holds (another chip: its
    // memories are made anew).
    bool new_chip = false;
    if (auto sig = parse_number(config_.param("signature", ""))) {
      new_chip = chip_.has("signature") && chip_.get_number("signature", 0) != *sig;
      chip_.set_number("signature", *sig, true);
    } else if (!chip_.has("signature"))
      chip_.set_number("signature", 0x1E9307, true);
    if (!chip_.has("fuse.low")) chip_.set_number("fuse.low", 0xE1, true);
    if (!chip_.has("fuse.high")) chip_.set_number("fuse.high", 0xD9, true);
    if (!chip_.has("lock")) chip_.set_number("lock", 0xFF, true);
    if (!chip_.has("calibration")) chip_.set("calibration", config_.param("calibration", "a5 a7 a9 ab"));
    chip_.save();
    images(new_chip ? Image::kRenew : Image::kKeep);
  }

  int open(Open &o) override {
    setup();
    o.state = std::make_unique<SpiOpen>();
    return 0;
  }

  int ioctl(Open &o, unsigned long req, IoctlArg arg) override {
    auto *s = o.as<SpiOpen>();
    uint32_t v;
    if (req != kSpiMode && req != kSpiClock) return -ENOTTY;
    if (!arg.get(v)) return -EFAULT;
    if (req == kSpiMode) {
      if (v > 7) return -EINVAL;
      s->mode = v;
    } else {
      if (v == 0 || v > 10000000) return -EINVAL;
      s->clock = v;
    }
    return 0;
  }

  ssize_t write(Open &o, void *buf, size_t n) override {
    auto *s = o.as<SpiOpen>();
    bool clocked = s->mode == 4 && s->clock <= max_clock();
    auto *bytes = static_cast<uint8_t *>(buf);
    for (size_t i = 0; i < n; ++i) bytes[i] = clocked ? exchange(bytes[i]) : 0xff;
    return static_cast<ssize_t>(n);
  }

  std::vector<std::string> own_faults() const override {
    return {"no-permit", "flash-stuck"};
  }

  void describe(std::ostream &out) override {
    for (auto &[k, v] : chip_.entries()) out << "  " << k << " " << v << "\n";
    if (!images()) return;
    Session s = session();
    out << "  reset " << (reset_held() ? "held" : "released") << ", programming "
        << (s.enabled ? "enabled" : "not enabled") << "\n";
    const uint8_t *f = flash_.data();
    if (flash_.size() > 131 && std::memcmp(f + 87, "OX AVR RLE", 11) == 0 && f[129] == 2)
      out << "  firmware v" << int(f[131]) << "." << int(f[130]) << "\n";
    else
      out << "  firmware none\n";
  }

  int control(std::span<const std::string> args, std::ostream &,
              std::ostream &err) override {
    // "load FILE": puts a firmware image into the flash as a factory would (from address 0).
    if (args.size() == 2 && args[0] == "load") {
      auto data = read_file(args[1]);
      if (!data || !images() || data->size() > flash_.size()) {
        err << "hwsim: cannot load " << args[1] << " into " << name() << "'s flash\n";
        return 1;
      }
      std::memset(flash_.data(), 0xff, flash_.size());
      std::memcpy(flash_.data(), data->data(), data->size());
      return 0;
    }
    err << "usage: ctl " << name() << " load FILE\n";
    return 1;
  }

 private:
  uint32_t max_clock() {
    return static_cast<uint32_t>(parse_number(config_.param("max_clock", "250000")).value_or(250000));
  }

  const Geometry &geometry() {
    uint32_t sig = static_cast<uint32_t>(chip_.get_number("signature", 0x1E9307));
    for (auto &g : kChips)
      if (g.signature == sig) return g;
    static Geometry other{0, 8192, 512, 64};  // an unknown chip: memories of the usual size
    other.signature = sig;
    return other;
  }

  // Maps the memories (again when the chip's geometry changed).
  bool images(Image::Resize resize = Image::kKeep) {
    const Geometry &g = geometry();
    if (flash_.size() != g.flash || !flash_.ok() || resize == Image::kRenew)
      flash_ = Image(file("flash.bin"), g.flash, 0xff, resize);
    if (eeprom_.size() != g.eeprom || !eeprom_.ok() || resize == Image::kRenew)
      eeprom_ = Image(file("eeprom.bin"), g.eeprom, 0xff, resize);
    if (!session_.ok()) session_ = Image(file("session.bin"), sizeof(Session), 0);
    return flash_.ok() && eeprom_.ok() && session_.ok();
  }

  Session session() {
    Session s;
    std::memcpy(&s, session_.data(), sizeof s);
    return s;
  }
  void store(const Session &s) { std::memcpy(session_.data(), &s, sizeof s); }

  std::optional<au1550::Lines> lines() {
    return au1550::read_lines(machine_, config_.param("gpio", "gpio"));
  }
  bool reset_held() {
    auto l = lines();
    return l && !(l->bank1 >> kResetLine & 1);
  }

  uint8_t exchange(uint8_t in) {
    if (!images()) return 0xff;
    auto l = lines();
    Session s = session();
    if (!l || (l->bank1 >> kResetLine & 1)) {
      // The AVR runs its firmware: its SPI port is no programming interface.
      s.enabled = 0;
      s.pos = 0;
      store(s);
      return 0xff;
    }
    if (l->bank1_lows(kResetLine) != s.reset_period) {
      // A new reset period: out of programming mode, page buffer cleared.
      Session fresh{};
      fresh.reset_period = l->bank1_lows(kResetLine);
      std::memset(fresh.page, 0xff, sizeof fresh.page);
      s = fresh;
    }
    uint8_t reply = 0;
    s.cmd[s.pos] = in;
    if (s.pos == 2 && s.cmd[0] == 0xAC && s.cmd[1] == 0x53) {
      if (s.enabled || !faults().take("no-permit")) {
        reply = 0x53;
        s.enabled = 1;
      }
    } else if (s.enabled) {
      reply = s.pos == 3 ? execute(s) : s.last;
    }
    s.last = in;
    s.pos = static_cast<uint8_t>((s.pos + 1) & 3);
    store(s);
    return reply;
  }

  // Runs the instruction whose fourth byte has just arrived; returns the byte clocked out with it.
  uint8_t execute(Session &s) {
    const Geometry &g = geometry();
    const uint8_t *c = s.cmd;
    int64_t now = now_us();
    bool busy = now < s.busy_until;
    auto busy_for = [&](int64_t us) { s.busy_until = now + us; };
    uint32_t lock = static_cast<uint32_t>(chip_.get_number("lock", 0xff));
    bool no_write = (lock & 3) != 3;  // lock mode 2 or 3: no further programming
    bool no_read = (lock & 3) == 0;   // lock mode 3: no verification either
    size_t words = g.flash / 2, page_words = g.page / 2;
    size_t word = (static_cast<size_t>(c[1]) << 8 | c[2]) & (words - 1);
    size_t ee = (static_cast<size_t>(c[1]) << 8 | c[2]) & (g.eeprom - 1);
    if (busy) return 0xff;  // a write in progress: the instruction is lost

    switch (c[0]) {
      case 0xAC:
        if (c[1] == 0x80) {
          std::memset(flash_.data(), 0xff, flash_.size());
          bool eesave = !(chip_.get_number("fuse.high", 0xD9) & 0x08);
          if (!eesave) std::memset(eeprom_.data(), 0xff, eeprom_.size());
          chip_.set_number("lock", 0xff, true);
          chip_.save();
          busy_for(9000);
        } else if (c[1] == 0xE0) {
          chip_.set_number("lock", lock & (c[3] | 0xC0), true);
          chip_.save();
          busy_for(4500);
        } else if (c[1] == 0xA0 || c[1] == 0xA8) {
          chip_.set_number(c[1] == 0xA0 ? "fuse.low" : "fuse.high", c[3], true);
          chip_.save();
          busy_for(4500);
        }
        return c[2];
      case 0x30: {
        uint32_t sig = g.signature;
        uint8_t i = c[2] & 3;
        return i == 3 ? 0xff : static_cast<uint8_t>(sig >> (8 * (2 - i)));
      }
      case 0x38: {
        std::istringstream in(chip_.get("calibration"));
        std::string b;
        for (int i = 0; i <= (c[2] & 3); ++i)
          if (!(in >> b)) b = "ff";
        return static_cast<uint8_t>(std::strtoul(b.c_str(), nullptr, 16));
      }
      case 0x20:
      case 0x28: {
        if (no_read) return 0xff;
        size_t a = word * 2 + (c[0] == 0x28);
        if (auto f = faults().take_for("flash-stuck", std::to_string(a)))
          return static_cast<uint8_t>(f->number(1, 0));
        return flash_[a];
      }
      case 0x40:
      case 0x48:
        s.page[(c[2] & (page_words - 1)) * 2 + (c[0] == 0x48)] = c[3];
        return c[2];
      case 0x4C: {
        if (!no_write) {
          size_t base = (word & ~(page_words - 1)) * 2;
          for (size_t i = 0; i < g.page; ++i) flash_[base + i] &= s.page[i];
        }
        std::memset(s.page, 0xff, sizeof s.page);
        busy_for(4500);
        return c[2];
      }
      case 0xA0:
        return no_read ? 0xff : eeprom_[ee];
      case 0xC0:
        if (!no_write) eeprom_[ee] = c[3];
        busy_for(9000);
        return c[2];
      case 0x50:
        return static_cast<uint8_t>(chip_.get_number("fuse.low", 0xE1));
      case 0x58:
        if (c[1] == 0x08) return static_cast<uint8_t>(chip_.get_number("fuse.high", 0xD9));
        return static_cast<uint8_t>(lock | 0xC0);
      default:
        return 0xff;
    }
  }

  Settings chip_;
  Image flash_, eeprom_, session_;
};

}  // namespace

std::unique_ptr<Device> make_isp(Machine &m, const DeviceConfig &c) {
  return std::make_unique<AvrIsp>(m, c);
}

}  // namespace hwsim::avr
