// The head-end side of sapget's carousel: announcements and data blocks as they go on the wire,
// and a multicast sender on loopback. Shared by the sapget_sender simulator and the tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sapsim {

struct file_announcement {
  std::string name;
  uint64_t id = 1, version = 1;
  std::string digest = "00000000000000000000000000000000";
  std::string version_text = "1.0";
  unsigned long block_size = 1024, block_count = 1;
  std::string address = "224.1.1.1";
  unsigned port = 5000;
};

// SDP text in the order sapget reads it.
inline std::string sdp_text(const file_announcement &a) {
  std::string s;
  s += "v=0\n";
  s += "o=- " + std::to_string(a.id) + " " + std::to_string(a.version) + " IN IP4 127.0.0.1\n";
  s += "s=" + a.name + "\n";
  s += "i=carousel file\n";
  s += "c=IN IP4 " + a.address + "/1\n";
  s += "t=0 0\n";
  s += "m=data " + std::to_string(a.port) + " udp carousel\n";
  s += "a=x-carousel:" + std::to_string(a.block_size) + "." + std::to_string(a.block_count) + "\n";
  s += "a=x-digest:" + a.digest + "\n";
  s += "a=x-version:" + a.version_text + "\n";
  return s;
}

// A SAP packet around an SDP text, with or without the "application/sdp" payload type.
inline std::vector<uint8_t> sap_packet(std::string_view sdp, bool payload_type = false, uint16_t hash = 0x1234) {
  std::vector<uint8_t> p = {0x20, 0, static_cast<uint8_t>(hash >> 8), static_cast<uint8_t>(hash), 127, 0, 0, 1};
  if (payload_type) {
    constexpr std::string_view type = "application/sdp";
    p.insert(p.end(), type.begin(), type.end());
    p.push_back(0);
  }
  p.insert(p.end(), sdp.begin(), sdp.end());
  return p;
}

// One data block: flags byte (bit 0 the file-id flag), 3 spare bytes, block number from 1.
inline std::vector<uint8_t> data_block(uint32_t number, std::string_view payload, int flag = 0) {
  std::vector<uint8_t> b = {static_cast<uint8_t>(flag & 1), 0, 0, 0, static_cast<uint8_t>(number >> 24),
                            static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 8),
                            static_cast<uint8_t>(number)};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// Payload of block `number` (from 1) of `content` cut in blocks of `block_size`.
inline std::string_view block_payload(std::string_view content, unsigned long block_size, unsigned long number) {
  return content.substr((number - 1) * block_size, block_size);
}

inline unsigned long block_count(size_t size, unsigned long block_size) {
  return size == 0 ? 1 : static_cast<unsigned long>((size + block_size - 1) / block_size);
}

// Sends datagrams to multicast groups on loopback.
class sender {
 public:
  sender() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    in_addr lo{};
    lo.s_addr = htonl(INADDR_LOOPBACK);
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
    unsigned char loop = 1, ttl = 0;
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  }
  ~sender() { ::close(fd_); }
  sender(const sender &) = delete;
  sender &operator=(const sender &) = delete;

  // Only multicast groups and loopback addresses are accepted: nothing leaves the host.
  bool send(const std::string &address, unsigned port, const std::vector<uint8_t> &datagram) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) return false;
    const uint32_t a = ntohl(to.sin_addr.s_addr);
    if ((a >> 28) != 0xe && (a >> 24) != 127) return false;
    return ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
           static_cast<ssize_t>(datagram.size());
  }

 private:
  int fd_ = -1;
};

}  // namespace sapsim
