// The AVR as the IR receiver on an I2C bus, behind the platform's I2C bus driver:
//   - the driver is switched to master mode (request 0x0731) or to slave mode with the host's own
//     address (request 0x0730, argument the address); the mode belongs to the bus driver, so it
//     holds for every open file of the device; the target address (I2C_SLAVE 0x0703, or 0x0706)
//     belongs to the open file;
//   - in master mode a write to the AVR's address (100) is one transfer: the sample-rate command
//     0x03, period, checksum; the AVR answers 0x83, status, checksum, read back by the host in
//     master mode (status 0 accepted, 1 bad checksum, 2 period below 30 µs); any other address
//     is not acknowledged (ENXIO), as is the AVR while it is held in reset;
//   - in slave mode with the host's address (102) the host receives the AVR's data frames: the
//     bytes fed from outside ("hwsim feed-ir" / "ctl NAME feed"), in order, a read never crossing
//     a cut set by the feeder; with nothing to deliver a read returns EAGAIN (a blocking read
//     waits);
//   - while the AVR is held in reset (GPIO bank 1 line 15 low) it neither answers nor sends.
// State: "settings" (bus mode, host address, the AVR's sample period, the pending answer, the
// count of slave-mode reads made by the host),
// "queue.bin" (bytes fed and not yet read, from offset "head" of "queue"), "queue" (head, cuts).
// Faults: "rate-status N" (answer status N), "rate-bad-checksum", "rate-response BYTE" (first
// answer byte), "rate-no-answer" (the AVR takes the command but never answers).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>

#include "models/au1550_gpio.hpp"
#include "vela/io.hpp"
#include "vela/owner.hpp"

namespace hwsim::avr {
namespace {

// The frame protocol restated on purpose, apart from remote/'s liboxir, so that each checks the other.
constexpr unsigned long kSlaveMode = 0x0730;
constexpr unsigned long kMasterMode = 0x0731;
constexpr unsigned long kI2cSlave = 0x0703;
constexpr unsigned long kI2cSlaveForce = 0x0706;
constexpr unsigned long kI2cFuncs = 0x0705;
constexpr uint8_t kFrameStart = 0x86;
constexpr size_t kMaxSamples = 125;
// The most a file fed at once may hold.
constexpr size_t kMaxFeedFile = size_t(16) << 20;

struct I2cOpen : OpenState {
  long target = -1;
};

class AvrIr : public Device {
 public:
  AvrIr(Machine &m, const DeviceConfig &c)
      : Device(m, c), settings_(file("settings")), queue_(file("queue")) {}

  Backing backing() const override { return Backing::Fifo; }

  void setup() override {
    if (!settings_.has("mode")) settings_.set("mode", "none");
    if (!settings_.has("period")) settings_.set_number("period", 52);
    settings_.save();
  }

  int open(Open &o) override {
    setup();
    o.state = std::make_unique<I2cOpen>();
    return 0;
  }

  int ioctl(Open &o, unsigned long req, IoctlArg arg) override {
    auto *s = o.as<I2cOpen>();
    switch (req) {
      case kMasterMode:
        settings_.set("mode", "master");
        settings_.save();
        return 0;
      case kSlaveMode:
        if (arg.value() < 0 || arg.value() > 0x7f) return -EINVAL;
        settings_.set("mode", "slave");
        settings_.set_number("own", arg.value());
        settings_.save();
        return 0;
      case kI2cSlave:
      case kI2cSlaveForce:
        if (arg.value() < 0 || arg.value() > 0x7f) return -EINVAL;
        s->target = arg.value();
        return 0;
      case kI2cFuncs: {
        unsigned long funcs = 0x00000001;  // plain I2C transfers
        return arg.put(funcs) ? 0 : -EFAULT;
      }
      default:
        return -ENOTTY;
    }
  }

  ssize_t write(Open &o, void *buf, size_t n) override {
    if (settings_.get("mode") != "master") return -EIO;  // a slave cannot start a transfer
    if (o.as<I2cOpen>()->target != avr_address() || avr_in_reset()) return -ENXIO;
    const auto *b = static_cast<const uint8_t *>(buf);
    if (n == 3 && b[0] == 0x03) {
      uint8_t status = static_cast<uint8_t>(b[0] + b[1]) != b[2] ? 1 : b[1] < 30 ? 2 : 0;
      if (status == 0) settings_.set_number("period", b[1]);
      auto f = faults();
      if (auto x = f.take("rate-status")) status = static_cast<uint8_t>(x->number(0, 1));
      uint8_t first = 0x83;
      if (auto x = f.take("rate-response")) first = static_cast<uint8_t>(x->number(0, 0));
      uint8_t sum = static_cast<uint8_t>(first + status);
      if (f.take("rate-bad-checksum")) sum = static_cast<uint8_t>(sum + 1);
      std::vector<uint8_t> answer{first, status, sum};
      settings_.set("answer", f.take("rate-no-answer") ? "" : to_hex(answer));
      settings_.save();
    }
    // Other bytes: the AVR's firmware takes no other command; the transfer is acknowledged.
    return static_cast<ssize_t>(n);
  }

  ssize_t read(Open &o, void *buf, size_t n) override {
    std::string mode = settings_.get("mode");
    if (mode == "master") {
      if (o.as<I2cOpen>()->target != avr_address() || avr_in_reset()) return -ENXIO;
      auto answer = parse_hex(settings_.get("answer"));
      if (!answer || answer->empty()) return -ENXIO;  // nothing to say: no acknowledge
      size_t k = std::min(n, answer->size());
      std::memcpy(buf, answer->data(), k);
      settings_.set("answer", "");
      settings_.save();
      return static_cast<ssize_t>(k);
    }
    if (mode != "slave") return -EIO;
    settings_.set_number("reads", settings_.get_number("reads") + 1);  // reads of frame data
    settings_.save();
    size_t avail = deliverable();
    if (avail == 0) return -EAGAIN;
    size_t k = std::min(n, avail);
    long long head = queue_.get_number("head");
    int fd = ::open(file("queue.bin").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -EIO;
    ssize_t got = ::pread(fd, buf, k, head);
    ::close(fd);
    if (got <= 0) return -EIO;
    consume(static_cast<size_t>(got));
    return got;
  }

  bool readable(Open &) override {
    std::string mode = settings_.get("mode");
    if (mode == "master") return !settings_.get("answer").empty();
    return mode == "slave" && deliverable() > 0;
  }

  int control(std::span<const std::string> args, std::ostream &out,
              std::ostream &err) override {
    if (!args.empty() && args[0] == "feed") {
      // Files are read before the machine is locked: a source that is slow or never ends (a
      // FIFO, a device) holds up only this command.
      std::map<std::string, std::vector<uint8_t>> files;
      for (const std::string &item : args.subspan(1)) {
        for (const char *kind : {"rawfile:", "samplefile:"}) {
          if (item.rfind(kind, 0) != 0) continue;
          std::string path = item.substr(std::strlen(kind));
          if (files.count(path)) continue;
          auto data = read_source(path, err);
          if (!data) return 1;
          files[path] = std::move(*data);
        }
      }
      Lock lock(machine_);
      return feed(args.subspan(1), files, err);
    }
    if (args.size() == 1 && args[0] == "clear") {
      reset_queue();
      return 0;
    }
    if (args.size() == 1 && args[0] == "pending") {
      out << pending() << "\n";
      return 0;
    }
    err << "usage: ctl " << name() << " feed ITEM... | clear | pending\n";
    return 1;
  }

  bool control_locks_itself(std::span<const std::string> args) const override {
    return !args.empty() && args[0] == "feed";
  }

  std::vector<std::string> own_faults() const override {
    return {"rate-status", "rate-bad-checksum", "rate-response", "rate-no-answer"};
  }

  void describe(std::ostream &out) override {
    for (auto &[k, v] : settings_.entries()) out << "  " << k << " " << v << "\n";
    out << "  pending " << pending() << " bytes\n";
  }

 private:
  long avr_address() { return parse_number(config_.param("address", "100")).value_or(100); }
  long host_address() { return parse_number(config_.param("host", "102")).value_or(102); }

  bool avr_in_reset() {
    auto l = au1550::read_lines(machine_, config_.param("gpio", "gpio"));
    return l && !(l->bank1 >> 15 & 1);
  }

  size_t queue_size() {
    struct stat st;
    return ::stat(file("queue.bin").c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  }
  size_t pending() {
    size_t size = queue_size();
    size_t head = static_cast<size_t>(queue_.get_number("head"));
    return size > head ? size - head : 0;
  }
  std::vector<size_t> cuts() {
    std::vector<size_t> out;
    std::istringstream in(queue_.get("cuts"));
    size_t c;
    while (in >> c) out.push_back(c);
    return out;
  }

  // Bytes a slave-mode read may take now: up to the next cut.
  size_t deliverable() {
    if (settings_.get_number("own", -1) != host_address() || avr_in_reset()) return 0;
    size_t head = static_cast<size_t>(queue_.get_number("head"));
    size_t avail = pending();
    for (size_t c : cuts())
      if (c > head) return std::min(avail, c - head);
    return avail;
  }

  void consume(size_t k) {
    size_t head = static_cast<size_t>(queue_.get_number("head")) + k;
    if (head >= queue_size()) {
      reset_queue();
      return;
    }
    std::string rest;
    for (size_t c : cuts())
      if (c > head) rest += (rest.empty() ? "" : " ") + std::to_string(c);
    queue_.set_number("head", static_cast<long long>(head));
    queue_.set("cuts", rest);
    queue_.save();
  }

  void reset_queue() {
    (void)!::truncate(file("queue.bin").c_str(), 0);
    queue_.set_number("head", 0);
    queue_.set("cuts", "");
    queue_.save();
  }

  static std::vector<uint8_t> frame(std::span<const uint8_t> samples, bool good) {
    std::vector<uint8_t> f{kFrameStart, static_cast<uint8_t>(samples.size())};
    f.insert(f.end(), samples.begin(), samples.end());
    uint8_t sum = 0;
    for (uint8_t b : f) sum = static_cast<uint8_t>(sum + b);
    f.push_back(good ? sum : static_cast<uint8_t>(sum ^ 0x5a));
    return f;
  }

  // Items: raw:HEX, frame:HEX, badframe:HEX, samples:HEX (frames of up to 125 samples),
  // rawfile:PATH, samplefile:PATH, cut.
  // The bytes of a feed's file, at most kMaxFeedFile of them (an endless source is refused once
  // it passes that); nullopt with a message when it cannot be read.
  static std::optional<std::vector<uint8_t>> read_source(const std::string &path, std::ostream &err) {
    vela::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!fd || vela::io::read_to_end(fd.get(), &text, kMaxFeedFile) != 0) {
      if (fd && errno == EFBIG)
        err << "hwsim: " << path << " holds more than " << kMaxFeedFile
            << " bytes: not a feed (an endless source?)\n";
      else
        err << "hwsim: cannot read " << path << ": " << std::strerror(errno) << "\n";
      return std::nullopt;
    }
    std::vector<uint8_t> data(text.begin(), text.end());
    return data;
  }

  int feed(std::span<const std::string> items,
           const std::map<std::string, std::vector<uint8_t>> &files, std::ostream &err) {
    std::vector<uint8_t> bytes;
    std::vector<size_t> new_cuts;
    size_t base = queue_size();
    for (const std::string &item : items) {
      auto colon = item.find(':');
      std::string kind = item.substr(0, colon);
      std::string value = colon == std::string::npos ? "" : item.substr(colon + 1);
      std::optional<std::vector<uint8_t>> data;
      if (kind == "cut" && colon == std::string::npos) {
        new_cuts.push_back(base + bytes.size());
        continue;
      }
      if (kind == "rawfile" || kind == "samplefile") {
        if (auto it = files.find(value); it != files.end()) data = it->second;
      } else if (kind == "raw" || kind == "frame" || kind == "badframe" || kind == "samples") {
        data = parse_hex(value);
      }
      if (!data) {
        err << "hwsim: bad feed item '" << item
            << "' (raw:HEX frame:HEX badframe:HEX samples:HEX rawfile:PATH samplefile:PATH cut)\n";
        return 1;
      }
      if (kind == "raw" || kind == "rawfile") {
        bytes.insert(bytes.end(), data->begin(), data->end());
      } else if (kind == "frame" || kind == "badframe") {
        if (data->size() > kMaxSamples) {
          err << "hwsim: a frame holds at most 125 samples (use samples: to split)\n";
          return 1;
        }
        auto f = frame(*data, kind == "frame");
        bytes.insert(bytes.end(), f.begin(), f.end());
      } else {
        for (size_t i = 0; i < data->size(); i += kMaxSamples) {
          auto part = std::span<const uint8_t>(*data).subspan(i, std::min(kMaxSamples, data->size() - i));
          auto f = frame(part, true);
          bytes.insert(bytes.end(), f.begin(), f.end());
        }
      }
    }
    if (!append_file(file("queue.bin"),
                     std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()))) {
      err << "hwsim: cannot write " << file("queue.bin") << "\n";
      return 1;
    }
    if (!new_cuts.empty()) {
      std::string c = queue_.get("cuts");
      for (size_t x : new_cuts) c += (c.empty() ? "" : " ") + std::to_string(x);
      queue_.set("cuts", c);
      queue_.save();
    }
    wake(machine_, name());
    return 0;
  }

  Settings settings_;
  Settings queue_;
};

}  // namespace

std::unique_ptr<Device> make_ir(Machine &m, const DeviceConfig &c) {
  return std::make_unique<AvrIr>(m, c);
}

}  // namespace hwsim::avr
