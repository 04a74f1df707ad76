// The Au1550's GPIO banks behind "/dev/mem". A program maps a register block, makes its accesses
// and unmaps it; the model serves each mapping from the register state and applies the writes
// found in it when it is unmapped, with the hardware's semantics:
//   bank 1 (0x11900000): 0x100 tristate (write: clears tristate bits), 0x108 write: set outputs,
//     0x10c write: clear outputs, 0x110 pin state (read);
//   bank 2 (0x11700000): 0x00 direction, 0x08 output (write: upper 16 bits select the lines to
//     change, lower 16 bits their levels), 0x0c pin state (read), 0x10 interrupt enable,
//     0x14 enable.
// The write-only registers (0x108, 0x10c; bank 2's 0x08) read as 0 in a mapping, so that every
// write with an effect is seen. Each line change is appended to "lines.log" with its time.
#include "models/au1550_gpio.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <map>

namespace hwsim::au1550 {
namespace {

constexpr size_t kPage = 4096;

struct Served {
  int bank;
  size_t len;
  bool shared;
  uint32_t words[8];  // values served at the offsets listed by offsets()
};

// Register offsets that a mapping holds, per bank.
constexpr uint32_t kOff1[] = {0x100, 0x108, 0x10c, 0x110};
constexpr uint32_t kOff2[] = {0x00, 0x08, 0x0c, 0x10, 0x14};

uint32_t load(const void *base, uint32_t off) {
  uint32_t v;
  std::memcpy(&v, static_cast<const char *>(base) + off, 4);
  return v;
}
void store(void *base, uint32_t off, uint32_t v) {
  std::memcpy(static_cast<char *>(base) + off, &v, 4);
}

class Gpio : public Device {
 public:
  Gpio(Machine &m, const DeviceConfig &c) : Device(m, c), regs_(file("registers")) {}

  void setup() override {
    // Power-on state; bank 1 line 15 (the AVR's reset) is high: the AVR runs.
    if (!regs_.has("bank1.output"))
      regs_.set_number("bank1.output", parse_number(config_.param("bank1", "0x8000")).value_or(0x8000), true);
    if (!regs_.has("bank1.tristate")) regs_.set_number("bank1.tristate", 0, true);
    if (!regs_.has("bank2.output"))
      regs_.set_number("bank2.output", parse_number(config_.param("bank2", "0")).value_or(0), true);
    for (auto k : {"bank2.dir", "bank2.inten", "bank2.enable"})
      if (!regs_.has(k)) regs_.set_number(k, 0, true);
    if (!regs_.has("maps")) regs_.set_number("maps", 0);
    regs_.save();
  }

  int open(Open &o) override {
    setup();
    (void)o;
    return 0;
  }

  void *mmap(Open &o, void *, size_t len, int prot, int flags, int64_t off, int &err) override {
    int bank = off == kBank1Base ? 1 : off == kBank2Base ? 2 : 0;
    if (!bank || len == 0 || len > kPage) {
      err = ENXIO;  // only the two register blocks exist in this machine
      return MAP_FAILED;
    }
    bool shared = (flags & MAP_SHARED) != 0;
    if (shared && (prot & PROT_WRITE) && (o.flags & O_ACCMODE) != O_RDWR) {
      err = EACCES;
      return MAP_FAILED;
    }
    void *p = ::mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      err = errno;
      return MAP_FAILED;
    }
    Served s{bank, len, shared, {}};
    if (bank == 1) {
      uint32_t out = static_cast<uint32_t>(regs_.get_number("bank1.output"));
      uint32_t vals[] = {static_cast<uint32_t>(regs_.get_number("bank1.tristate")), 0, 0, out};
      for (size_t i = 0; i < 4; ++i) s.words[i] = vals[i];
      for (size_t i = 0; i < 4; ++i) store(p, kOff1[i], vals[i]);
    } else {
      uint32_t out = static_cast<uint32_t>(regs_.get_number("bank2.output")) & 0xffff;
      uint32_t vals[] = {static_cast<uint32_t>(regs_.get_number("bank2.dir")), 0, out,
                         static_cast<uint32_t>(regs_.get_number("bank2.inten")),
                         static_cast<uint32_t>(regs_.get_number("bank2.enable"))};
      for (size_t i = 0; i < 5; ++i) s.words[i] = vals[i];
      for (size_t i = 0; i < 5; ++i) store(p, kOff2[i], vals[i]);
    }
    ::mprotect(p, kPage, prot ? prot : PROT_NONE);
    regs_.set_number("maps", regs_.get_number("maps") + 1);
    regs_.save();
    served_[p] = s;
    return p;
  }

  int munmap(Open &, void *addr, size_t) override {
    auto it = served_.find(addr);
    if (it == served_.end()) return 0;
    Served s = it->second;
    served_.erase(it);
    if (!s.shared) return 0;  // a private mapping never reaches the hardware
    ::mprotect(addr, kPage, PROT_READ);
    if (s.bank == 1) {
      uint32_t out = static_cast<uint32_t>(regs_.get_number("bank1.output"));
      uint32_t before = out;
      uint32_t tri = load(addr, 0x100);
      if (tri != s.words[0])
        regs_.set_number("bank1.tristate", regs_.get_number("bank1.tristate") & ~tri, true);
      out |= load(addr, 0x108);
      out &= ~load(addr, 0x10c);
      regs_.set_number("bank1.output", out, true);
      log_changes(1, before, out, 32);
    } else {
      uint32_t dir = load(addr, 0x00);
      if (dir != s.words[0]) regs_.set_number("bank2.dir", dir, true);
      uint32_t w = load(addr, 0x08);
      uint32_t out = static_cast<uint32_t>(regs_.get_number("bank2.output")) & 0xffff;
      uint32_t before = out;
      uint32_t mask = w >> 16;
      out = (out & ~mask) | (w & mask & 0xffff);
      regs_.set_number("bank2.output", out, true);
      regs_.set_number("bank2.inten", load(addr, 0x10), true);
      regs_.set_number("bank2.enable", load(addr, 0x14), true);
      log_changes(2, before, out, 16);
    }
    regs_.save();
    return 0;
  }

  void describe(std::ostream &out) override {
    for (auto &[k, v] : regs_.entries()) out << "  " << k << " " << v << "\n";
  }

  int control(std::span<const std::string> args, std::ostream &out,
              std::ostream &err) override {
    // "log": the line changes; "set BANK MASK" / "clear BANK MASK": drive lines from outside.
    if (args.size() == 1 && args[0] == "log") {
      out << read_file(file("lines.log")).value_or("");
      return 0;
    }
    if (args.size() == 3 && (args[0] == "set" || args[0] == "clear")) {
      auto bank = parse_number(args[1]);
      auto mask = parse_number(args[2]);
      if (bank && mask && (*bank == 1 || *bank == 2)) {
        Lock lock(machine_);
        std::string key = *bank == 1 ? "bank1.output" : "bank2.output";
        uint32_t before = static_cast<uint32_t>(regs_.get_number(key));
        uint32_t after = args[0] == "set" ? before | static_cast<uint32_t>(*mask)
                                          : before & ~static_cast<uint32_t>(*mask);
        if (*bank == 2) after &= 0xffff;
        regs_.set_number(key, after, true);
        log_changes(static_cast<int>(*bank), before, after, *bank == 1 ? 32 : 16);
        regs_.save();
        return 0;
      }
    }
    err << "usage: ctl " << name() << " log | set BANK MASK | clear BANK MASK\n";
    return 1;
  }

 private:
  void log_changes(int bank, uint32_t before, uint32_t after, int lines) {
    uint32_t diff = before ^ after;
    if (!diff) return;
    int64_t t = now_us();
    std::string who = program_name();
    std::string text;
    for (int i = 0; i < lines; ++i) {
      if (!(diff >> i & 1)) continue;
      int level = after >> i & 1;
      char line[160];
      std::snprintf(line, sizeof line, "%lld.%06lld bank%d %d %d %s\n",
                    static_cast<long long>(t / 1000000), static_cast<long long>(t % 1000000), bank,
                    i, level, who.c_str());
      text += line;
      if (bank == 1 && !level) {
        std::string key = "bank1.line" + std::to_string(i) + ".lows";
        regs_.set_number(key, regs_.get_number(key) + 1);
      }
    }
    append_file(file("lines.log"), text);
  }

  Settings regs_;
  std::map<void *, Served> served_;
};

}  // namespace

std::optional<Lines> read_lines(Machine &m, const std::string &name) {
  Settings regs(m.path(name + "/registers"));
  if (regs.entries().empty()) return std::nullopt;  // no such GPIO device (set up at its add)
  Lines l;
  l.bank1 = static_cast<uint32_t>(regs.get_number("bank1.output", 0x8000));
  l.bank2 = static_cast<uint32_t>(regs.get_number("bank2.output", 0)) & 0xffff;
  for (int i = 0; i < 32; ++i) l.lows[i] = regs.get_number("bank1.line" + std::to_string(i) + ".lows");
  return l;
}

std::unique_ptr<Device> make_gpio(Machine &m, const DeviceConfig &c) {
  return std::make_unique<Gpio>(m, c);
}

}  // namespace hwsim::au1550
