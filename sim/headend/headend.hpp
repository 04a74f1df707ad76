// Head-end simulator core: the boot server's side of the multicast protocols, for tests, the
// demo and the benchmarks (nothing of the box links it).
//
//   Endpoint      a multicast group and port ("239.1.2.3:4001")
//   Description   an SDP description of one carousel object, written as text
//   sap_packet    an SDP text wrapped in a SAP announcement (RFC 2974 header)
//   Carousel      one object cut into blocks, sent turn after turn, with injected faults
//   Headend       a schedule of announcements and carousels sent from one socket
//
// The boot server grows on this: more objects are more carousels and announcements on one
// Headend, each with its own group, rate and faults; a new object version is a new Carousel
// and Description swapped in while it runs.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vela/owner.hpp"

namespace headend {

struct Endpoint {
  in_addr group{};
  uint16_t port = 0;
  // "a.b.c.d:port"; nullopt when malformed.
  static std::optional<Endpoint> parse(std::string_view text);
  std::string address() const;  // dotted group
};

// One UDP socket that sends to multicast groups on the loopback route.
class Sender {
 public:
  Sender();
  bool ok() const { return bool(fd_); }
  // Why the sender is not usable, or why the last refused datagram was refused: the call that
  // failed and the system's reason.
  const std::string &error() const { return error_; }
  // False when the kernel refused the datagram (a full queue counts as sent and lost).
  bool send(const Endpoint &to, std::span<const uint8_t> datagram);
  // Several datagrams to one group in one system call.
  void send_batch(const Endpoint &to, const std::vector<std::span<const uint8_t>> &datagrams);

 private:
  vela::unique_fd fd_;
  std::string error_;
};

// Bytes of one object: a whole file mapped read-only, or bytes held in memory.
class Object {
 public:
  static std::shared_ptr<const Object> from_file(const std::string &path, std::string &error);
  static std::shared_ptr<const Object> from_bytes(std::vector<uint8_t> bytes);
  ~Object();
  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  std::string md5() const;  // lower-case hexadecimal

 private:
  Object() = default;
  const uint8_t *data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
  std::vector<uint8_t> owned_;
};

// The SDP description of a carousel object, as the boot client reads it.
struct Description {
  std::string user = "vbs";
  std::string session_id = "1";
  uint32_t version = 1;  // o= session version: the object version
  std::string origin = "127.0.0.1";
  std::string session_name;  // s=
  Endpoint group;
  int ttl = 16;
  std::string carousel = "X-velaboot-software";  // media format
  // Attributes in text order (the box takes the one written last when a name repeats).
  std::vector<std::string> attributes;

  // The usual carousel attributes X-index, X-blocksize, X-size and X-MD5.
  void carousel_attributes(uint32_t index, uint32_t blocksize, uint64_t size, std::string_view md5);
  std::string text() const;
};

struct SapOptions {
  bool payload_type = true;  // "application/sdp" in front of the SDP
  uint8_t first_byte = 0x20;  // V=1, IPv4, announcement, clear, uncompressed
  uint8_t auth_length = 0;
  uint16_t hash = 0;  // 0: derived from the text
  in_addr origin{htonl(INADDR_LOOPBACK)};
};

std::vector<uint8_t> sap_packet(std::string_view sdp, const SapOptions &options = {});

// Faults a real network and server show; fractions are 0..1 per datagram.
struct Faults {
  double loss = 0;        // a block is not sent
  double duplicate = 0;   // a block is sent twice
  double foreign = 0;     // a block of another object (index + 1) is sent before it
  double wrong_size = 0;  // the block is also sent cut short by one byte
  unsigned reorder = 0;   // blocks are shuffled within windows of this many
  bool shuffle = false;   // each turn in a random order
  uint64_t new_version_after = 0;  // datagrams after which the object's version goes up by one
  uint32_t seed = 1;
};

class Carousel {
 public:
  Carousel(std::shared_ptr<const Object> object, Endpoint to, uint32_t version, uint32_t index,
           uint32_t blocksize, Faults faults = {});
  uint32_t blocks() const { return blocks_; }
  uint32_t version() const { return version_; }
  const Endpoint &to() const { return to_; }
  uint64_t turns() const { return turns_; }  // completed turns
  uint64_t datagrams() const { return datagrams_; }
  // Emits the datagrams of the next position of the turn (none, one or several, by the faults).
  void step(const std::function<void(std::span<const uint8_t>)> &emit);

 private:
  void new_turn();
  void fill(uint32_t block, uint32_t index, size_t size);

  std::shared_ptr<const Object> object_;
  Endpoint to_;
  uint32_t version_, index_, blocksize_, blocks_;
  Faults faults_;
  std::mt19937 rng_;
  std::vector<uint32_t> order_;
  size_t pos_ = 0;
  uint64_t turns_ = 0, datagrams_ = 0;
  std::vector<uint8_t> buf_;
};

struct Limits {
  uint64_t turns = 0;  // stop once every carousel has completed this many turns (0: never)
  std::chrono::milliseconds duration{0};  // stop after this long (0: never)
};

// Sends a set of announcements and carousels from one socket, each at its own pace.
class Headend {
 public:

  explicit Headend(Sender &sender) : sender_(sender) {}
  void announce(Endpoint sap, std::vector<uint8_t> packet, std::chrono::milliseconds interval);
  // `rate` datagrams per second (0: as fast as the socket takes them); `gap` pause after a turn.
  void add(Carousel carousel, uint32_t rate, std::chrono::milliseconds gap = {});
  Carousel &carousel(size_t i) { return carousels_[i].c; }
  // Runs until `stop` is set or a limit is reached.
  void run(const std::atomic<bool> &stop, Limits limits = Limits());

 private:
  using clock = std::chrono::steady_clock;
  struct Announcement {
    Endpoint to;
    std::vector<uint8_t> packet;
    std::chrono::milliseconds interval;
    clock::time_point next;
  };
  struct Paced {
    Carousel c;
    uint32_t rate;
    std::chrono::milliseconds gap;
    clock::time_point start;  // of the current pacing period
    uint64_t sent = 0;        // steps since `start`
    uint64_t turns_seen = 0;
  };
  Sender &sender_;
  std::vector<uint8_t> batch_;  // datagrams of one batch, back to back
  std::vector<size_t> ends_;
  std::vector<std::span<const uint8_t>> spans_;
  std::vector<Announcement> announcements_;
  std::vector<Paced> carousels_;
};

}  // namespace headend
