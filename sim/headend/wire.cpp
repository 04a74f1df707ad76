// Head-end simulator: groups, the sending socket, objects, SDP descriptions and SAP packets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "headend.hpp"
#include "vela/io.hpp"
#include "vela_md5.h"
#include "vela/hex.hpp"

namespace headend {

std::optional<Endpoint> Endpoint::parse(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string addr(text.substr(0, colon));
  std::string_view port = text.substr(colon + 1);
  Endpoint e;
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc{} || end != port.data() + port.size() || p == 0 || p > 65535) return std::nullopt;
  if (inet_pton(AF_INET, addr.c_str(), &e.group) != 1) return std::nullopt;
  e.port = static_cast<uint16_t>(p);
  return e;
}

// buf starts empty, so a failed inet_ntop yields an empty string rather than garbage.
std::string Endpoint::address() const {
  char buf[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &group, buf, sizeof buf);
  return buf;
}

// On any failure the reason goes into error_ and the descriptor is left empty; the caller checks
// ok() before using the sender.
Sender::Sender() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  if (!fd_) {
    error_ = std::string("socket: ") + std::strerror(errno);
    return;
  }
  // Only loopback: the namespace routes the multicast range there, and the datagrams loop back
  // to the receivers on this host.
  unsigned char loop = 1, ttl = 1;
  // in_addr holds network byte order, hence htonl.
  in_addr lo{htonl(INADDR_LOOPBACK)};
  // 4 MiB are asked for below.
  int size = 4 * 1024 * 1024;
  // Without these the datagrams would take the default route or never loop back: a sender that
  // cannot set them is unusable, and says why (user-mode emulators refuse IP_MULTICAST_IF).
  const struct {
    int option;
    const void *value;
    socklen_t size;
    const char *name;
  } options[] = {{IP_MULTICAST_LOOP, &loop, sizeof loop, "IP_MULTICAST_LOOP"},
                 {IP_MULTICAST_TTL, &ttl, sizeof ttl, "IP_MULTICAST_TTL"},
                 {IP_MULTICAST_IF, &lo, sizeof lo, "IP_MULTICAST_IF"}};
  // The first option that fails stops the loop and closes the socket, so a sender is either fully
  // set up or not usable.
  for (const auto &o : options) {
    if (setsockopt(fd_.get(), IPPROTO_IP, o.option, o.value, o.size) != 0) {
      error_ = std::string("setsockopt ") + o.name + ": " + std::strerror(errno);
      fd_.reset();
      return;
    }
  }
  // The send buffer's size is a wish only: the kernel caps it and a smaller one loses more.
  setsockopt(fd_.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// Returns true when the datagram was sent or dropped because the queue was full; false only for
// other errors, after recording one that names the destination.
bool Sender::send(const Endpoint &to, std::span<const uint8_t> datagram) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(to.port);
  a.sin_addr = to.group;
  const ssize_t n = vela::io::retry([&] {
    return sendto(fd_.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
  });
  if (n >= 0) return true;
  // A full queue on loopback is a lost datagram, as on a real network.
  if (errno == ENOBUFS || errno == EAGAIN) return true;
  error_ = "sendto " + to.address() + ":" + std::to_string(to.port) + ": " + std::strerror(errno);
  return false;
}

// One address is shared by every message. sendmmsg may send fewer messages than it is given, so
// the loop resumes from done. A call that sends none or fails skips one datagram, so the loop ends
// after at most one failing call per datagram. No error is recorded here.
void Sender::send_batch(const Endpoint &to, const std::vector<std::span<const uint8_t>> &datagrams) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(to.port);
  a.sin_addr = to.group;
  std::vector<iovec> iov(datagrams.size());
  std::vector<mmsghdr> msgs(datagrams.size());
  for (size_t i = 0; i < datagrams.size(); ++i) {
    // iovec's base pointer is non-const; sendmmsg only reads through it.
    iov[i] = {const_cast<uint8_t *>(datagrams[i].data()), datagrams[i].size()};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_name = &a;
    msgs[i].msg_hdr.msg_namelen = sizeof a;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  for (size_t done = 0; done < msgs.size();) {
    const int n = vela::io::retry([&] {
      return sendmmsg(fd_.get(), msgs.data() + done, static_cast<unsigned>(msgs.size() - done), 0);
    });
    if (n <= 0) ++done;  // a refused datagram is a lost one
    else done += static_cast<size_t>(n);
  }
}

// Maps the file read-only instead of copying it; the mapping outlives the descriptor, which closes
// on return. An empty file is not mapped, because mmap refuses a length of zero.
std::shared_ptr<const Object> Object::from_file(const std::string &path, std::string &error) {
  vela::unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  if (!fd || fstat(fd.get(), &st) < 0) {
    error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  std::shared_ptr<Object> o(new Object);
  o->size_ = static_cast<size_t>(st.st_size);
  if (o->size_ > 0) {
    void *p = mmap(nullptr, o->size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (p == MAP_FAILED) {
      error = path + ": " + std::strerror(errno);
      return nullptr;
    }
    o->data_ = static_cast<const uint8_t *>(p);
    o->mapped_ = true;
  }
  return o;
}

// data_ points into owned_, so owned_ must not be resized after this.
std::shared_ptr<const Object> Object::from_bytes(std::vector<uint8_t> bytes) {
  std::shared_ptr<Object> o(new Object);
  o->owned_ = std::move(bytes);
  o->data_ = o->owned_.data();
  o->size_ = o->owned_.size();
  return o;
}

// Only a mapping is released here; owned bytes go with the vector.
Object::~Object() {
  if (mapped_) munmap(const_cast<uint8_t *>(data_), size_);
}

// Hashes the whole content on every call and returns the 16-byte digest as 32 hex digits.
std::string Object::md5() const {
  unsigned char d[MD5_DIGEST_LENGTH];
  MD5_CTX ctx;
  MD5_Init(&ctx);
  MD5_Update(&ctx, data_, size_);
  MD5_Final(d, &ctx);
  std::string s;
  for (unsigned char c : d) vela::hex::append(s, c, true);
  return s;
}

// Appends four attributes in this fixed order; a second call adds a second set rather than
// replacing the first.
void Description::carousel_attributes(uint32_t index, uint32_t blocksize, uint64_t size, std::string_view md5) {
  attributes.push_back("X-index:" + std::to_string(index));
  attributes.push_back("X-blocksize:" + std::to_string(blocksize));
  attributes.push_back("X-size:" + std::to_string(size));
  attributes.push_back("X-MD5:" + std::string(md5));
}

// Lines end in a bare "\n" and follow the fixed SDP order v, o, s, c, t, m, then a; the c= line
// carries the TTL after the slash, and "t=0 0" leaves the session without start or stop time.
std::string Description::text() const {
  std::string t = "v=0\n";
  t += "o=" + user + " " + session_id + " " + std::to_string(version) + " IN IP4 " + origin + "\n";
  t += "s=" + session_name + "\n";
  t += "c=IN IP4 " + group.address() + "/" + std::to_string(ttl) + "\n";
  t += "t=0 0\n";
  t += "m=application " + std::to_string(group.port) + " udp " + carousel + "\n";
  for (const auto &a : attributes) t += "a=" + a + "\n";
  return t;
}

// Builds an 8-byte header (first byte, authentication length, 16-bit message id hash, 4 bytes of
// origin), then "application/sdp" and a NUL when asked, then the SDP. With no hash given, it is
// derived as h*31 + byte modulo 65536 over the text: "ab" gives 97, then 97*31+98 = 3105, so the
// same text always gets the same id. The header is 24 bytes with the type and 8 without.
std::vector<uint8_t> sap_packet(std::string_view sdp, const SapOptions &o) {
  uint16_t hash = o.hash;
  if (hash == 0)
    for (char c : sdp) hash = static_cast<uint16_t>(hash * 31 + static_cast<unsigned char>(c));
  static constexpr std::string_view type = "application/sdp";
  const size_t head = 8 + (o.payload_type ? type.size() + 1 : 0);
  std::vector<uint8_t> p(head + sdp.size(), 0);
  p[0] = o.first_byte;
  p[1] = o.auth_length;
  std::memcpy(&p[2], &hash, 2);
  std::memcpy(&p[4], &o.origin, 4);
  if (o.payload_type) std::memcpy(&p[8], type.data(), type.size());  // its NUL is already there
  std::memcpy(p.data() + head, sdp.data(), sdp.size());
  return p;
}

}  // namespace headend
