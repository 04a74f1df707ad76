// Boot server simulator: provisioning, the boot objects, and the loop that announces and sends
// them.
#include "bootserver.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "cts_encrypt.h"
#include "rsa.h"
#include "sessionstream.hpp"
#include "vela/hex.hpp"

namespace bootserver {

namespace ss = vela::sessions;
using clock = std::chrono::steady_clock;

namespace {

std::string hex(const std::uint8_t *p, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) vela::hex::append(s, p[i]);
  return s;
}

bool unhex(const std::string &s, std::uint8_t *out, std::size_t n) {
  if (s.size() != 2 * n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned v = 0;
    if (std::sscanf(s.c_str() + 2 * i, "%2x", &v) != 1) return false;
    out[i] = static_cast<std::uint8_t>(v);
  }
  return true;
}

bool write_bytes(const std::string &path, const void *data, std::size_t n) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(static_cast<const char *>(data), static_cast<std::streamsize>(n));
  return bool(f);
}

// A file that a web server may be serving while it is written: the new bytes go to a temporary
// name and replace the old file whole, so a request never gets half an entry.
bool replace_file(const std::string &path, const void *data, std::size_t n) {
  const std::string temp = path + ".tmp";
  if (write_bytes(temp, data, n) && std::rename(temp.c_str(), path.c_str()) == 0) return true;
  std::remove(temp.c_str());
  return false;
}

void mkdirs(const std::string &path) {
  for (std::size_t i = 1; i <= path.size(); ++i)
    if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
}

void random_bytes(std::uint8_t *p, std::size_t n) {
  if (RAND_bytes(p, static_cast<int>(n)) != 1)
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(std::rand());
}

// The first 16 bytes of SHA-256 over `text`.
std::array<std::uint8_t, 16> derived(const std::string &text) {
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> md{};
  unsigned n = 0;
  EVP_Digest(text.data(), text.size(), md.data(), &n, EVP_sha256(), nullptr);
  std::array<std::uint8_t, 16> out{};
  std::copy_n(md.begin(), out.size(), out.begin());
  return out;
}

std::string md5_hex(std::span<const std::uint8_t> bytes) {
  return headend::Object::from_bytes({bytes.begin(), bytes.end()})->md5();
}

// The number after the first '-' of a serial, as the box reads it: decimal digits to the end.
bool serial_number(const std::string &serial, std::uint32_t &number) {
  const auto dash = serial.find('-');
  if (dash == std::string::npos || dash + 1 == serial.size()) return false;
  std::uint64_t n = 0;
  for (std::size_t i = dash + 1; i < serial.size(); ++i) {
    if (serial[i] < '0' || serial[i] > '9') return false;
    n = n * 10 + static_cast<unsigned>(serial[i] - '0');
    if (n > UINT32_MAX) return false;
  }
  number = static_cast<std::uint32_t>(n);
  return true;
}

std::string base_name(const std::string &name) {
  const auto slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::string joined(const std::vector<std::string> &names) {
  std::string s;
  for (const auto &n : names) s += (s.empty() ? "" : ", ") + n;
  return s;
}

// The refusal of an unknown object name: the names it may have meant (the same file name with or
// without a folder, a Sessions object without or with another offset) and all known names.
std::string unknown_object(const std::string &option, const std::string &name,
                           const std::vector<std::string> &names) {
  std::vector<std::string> close;
  for (const auto &n : names)
    if (base_name(n) == base_name(name) ||
        (name.rfind("sessions", 0) == 0 && n.rfind("sessions:", 0) == 0))
      close.push_back(n);
  std::string e = option + " " + name + ": no such object";
  if (!close.empty()) {
    e += " (did you mean " + joined(close) + "?";
    if (name.find(':') == std::string::npos && name.rfind("sessions", 0) != 0)
      e += " a software object is named as given to --software, folder included";
    e += ")";
  }
  return e + "; the objects are " + joined(names);
}

}  // namespace

bool provision(const std::string &serial, int offset, const std::string &key_path, Box &box,
               std::string &error) {
  const auto dash = serial.find('-');
  if (dash == std::string::npos || offset < 0 || offset > 255) {
    error = "bad serial or offset: " + serial;
    return false;
  }
  box.serial = serial;
  if (!serial_number(serial, box.serialno)) {
    error = "bad serial (a number must follow the first '-'): " + serial;
    return false;
  }
  box.offset = offset;
  // The key and its mask come from kernel randomness only: no key is made from a pool that
  // was never seeded, and no mask from a predictable generator.
  if (random_init() != 0 || RAND_bytes(box.mask.data(), static_cast<int>(box.mask.size())) != 1) {
    error = "no kernel randomness for the key";
    return false;
  }
  rsa_keypair pair{};
  if (rsa_generate_key(&pair, 1024) != 0) {
    error = "key generation failed";
    return false;
  }
  rsa_key priv{}, pub{};
  rsa_generate_private_key(&pair, &priv);
  rsa_generate_public_key(&pair, &pub);
  std::vector<char> text(4096);
  rsa_private_key_to_string(&priv, text.data(), box.mask.data(), 64);
  const std::string priv_text(text.data());
  rsa_public_key_to_string(&pub, text.data());
  box.pubkey = text.data();
  rsa_free_private_key(&priv);
  rsa_free_public_key(&pub);
  rsa_free_keypair(&pair);
  if (!write_bytes(key_path, priv_text.data(), priv_text.size())) {
    error = "cannot write " + key_path;
    return false;
  }
  return true;
}

bool save_boxes(const std::string &path, const std::vector<Box> &boxes, std::string &error) {
  std::ofstream f(path, std::ios::trunc);
  for (const Box &b : boxes)
    f << b.serial << ' ' << b.offset << ' ' << b.pubkey << ' ' << hex(b.mask.data(), 64) << '\n';
  if (!f) error = "cannot write " + path;
  return bool(f);
}

bool load_boxes(const std::string &path, std::vector<Box> &boxes, std::string &error) {
  std::ifstream f(path);
  if (!f) {
    error = "cannot read " + path;
    return false;
  }
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    Box b;
    std::string mask;
    if (!(in >> b.serial >> b.offset >> b.pubkey >> mask) || !unhex(mask, b.mask.data(), 64) ||
        !serial_number(b.serial, b.serialno) || b.offset < 0 || b.offset > 255) {
      error = "bad line in " + path + ": " + line;
      return false;
    }
    boxes.push_back(b);
  }
  return true;
}

std::vector<std::string> object_names(const Options &o, const std::vector<Box> &boxes) {
  std::vector<std::string> names = {"serials"};
  std::set<int> offsets;
  for (const Box &b : boxes) offsets.insert(b.offset);
  for (int off : offsets) names.push_back("sessions:" + std::to_string(off));
  names.push_back("config");
  for (const Software &s : o.software) names.push_back(s.name);
  return names;
}

bool check_objects(const Options &o, const std::vector<Box> &boxes, std::string &error) {
  std::vector<std::string> names = object_names(o, boxes);
  const std::size_t fixed = names.size() - o.software.size();
  std::set<std::string> seen(names.begin(), names.begin() + static_cast<long>(fixed));
  for (const Software &s : o.software) {
    if (s.name.empty() || !seen.insert(s.name).second ||
        s.name.rfind("sessions:", 0) == 0) {
      error = "--software " + s.name + ": a software name must be given once and differ from " +
              joined({names.begin(), names.begin() + static_cast<long>(fixed)});
      return false;
    }
  }
  auto known = [&](const std::string &option, const std::string &name) {
    if (std::find(names.begin(), names.end(), name) != names.end()) return true;
    error = unknown_object(option, name, names);
    return false;
  };
  for (const auto &[name, v] : o.versions)
    if (!known("--version", name)) return false;
  for (const auto &name : o.unannounced)
    if (!known("--unannounced", name)) return false;
  for (const auto &name : o.update_midway)
    if (!known("--update-midway", name)) return false;
  for (const auto &[name, n] : o.bumps)
    if (!known("--bump", name)) return false;
  // The box checks the MD5 sum of what it downloads as a file only.
  std::vector<std::string> files(names.begin() + static_cast<long>(fixed) - 1, names.end());
  for (const auto &name : o.wrong_md5)
    if (std::find(files.begin(), files.end(), name) == files.end()) {
      if (!known("--wrong-md5", name)) return false;
      error = "--wrong-md5 " + name + ": a box checks the MD5 sum of the configuration and the "
              "software only; the objects it checks are " + joined(files);
      return false;
    }
  return true;
}

Server::Server(Options options, std::vector<Box> boxes)
    : opt_(std::move(options)), boxes_(std::move(boxes)) {}

Server::~Server() { stop(); }

Server::Item *Server::find(const std::string &name) {
  for (auto &i : items_)
    if (i.name == name) return &i;
  return nullptr;
}

void Server::add_item(const std::string &name, const std::string &carousel,
                      const std::string &session, std::vector<std::string> extra,
                      std::vector<std::uint8_t> bytes, std::uint32_t blocksize,
                      headend::Faults faults) {
  Item it;
  it.name = name;
  it.index = static_cast<std::uint32_t>(items_.size() + 1);
  it.blocksize = blocksize;
  it.faults = faults;
  it.wrong_md5 = opt_.wrong_md5.count(name) > 0;
  it.desc.session_name = session;
  it.desc.session_id = std::to_string(it.index);
  it.desc.carousel = carousel;
  it.desc.version = start_version(name);
  it.desc.group = *headend::Endpoint::parse(opt_.group + ":" +
                                            std::to_string(opt_.first_port + items_.size()));
  it.desc.attributes = std::move(extra);
  it.object = headend::Object::from_bytes(std::move(bytes));
  items_.push_back(std::move(it));
  renew(items_.back());
}

void Server::renew(Item &it) {
  if (it.name == "config" && it.carousel)
    it.object = headend::Object::from_bytes(encrypted_config(it.desc.version));
  const auto bytes = it.object->bytes();
  // The carousel attributes follow any fixed ones (X-offset) and are rebuilt for the content.
  std::vector<std::string> keep;
  for (const auto &a : it.desc.attributes)
    if (a.rfind("X-index:", 0) && a.rfind("X-blocksize:", 0) && a.rfind("X-size:", 0) &&
        a.rfind("X-MD5:", 0))
      keep.push_back(a);
  it.desc.attributes = keep;
  std::string md5 = it.object->md5();
  if (it.wrong_md5) md5[0] = md5[0] == '0' ? '1' : '0';
  it.desc.carousel_attributes(it.index, it.blocksize, bytes.size(), md5);
  it.carousel = std::make_unique<headend::Carousel>(it.object, it.desc.group, it.desc.version,
                                                    it.index, it.blocksize, it.faults);
}

std::uint32_t Server::start_version(const std::string &name) const {
  const auto v = opt_.versions.find(name);
  return v != opt_.versions.end() ? v->second : opt_.first_version;
}

// With a secret, one version of the configuration is always the same bytes.
std::vector<std::uint8_t> Server::encrypted_config(std::uint32_t version) {
  const auto *p = reinterpret_cast<const std::uint8_t *>(config_xml_.data());
  const vela::sim::aes_iv iv = opt_.secret.empty()
                                   ? vela::sim::random_iv()
                                   : derived("config iv " + std::to_string(version) + "\n" + opt_.secret);
  return vela::sim::cts_encrypt(aes_key_, {p, config_xml_.size()}, iv);
}

bool Server::build(std::string &error) {
  items_.clear();
  if (!check_objects(opt_, boxes_, error)) return false;
  const std::size_t count = object_names(opt_, boxes_).size();
  if (!headend::Endpoint::parse(opt_.group + ":1")) {
    error = "bad carousel group " + opt_.group;
    return false;
  }
  if (opt_.first_port == 0 || opt_.first_port + count - 1 > 65535) {
    error = "the carousel ports " + std::to_string(opt_.first_port) + ".." +
            std::to_string(opt_.first_port + count - 1) + " do not fit in 1..65535";
    return false;
  }
  if (opt_.sap.address() == opt_.group && opt_.sap.port >= opt_.first_port &&
      opt_.sap.port < opt_.first_port + count) {
    error = "the SAP port " + std::to_string(opt_.sap.port) + " is one of the carousel ports " +
            std::to_string(opt_.first_port) + ".." + std::to_string(opt_.first_port + count - 1);
    return false;
  }
  // A datagram holds the 12-byte header and at least one byte (a whole Serials entry of 5 bytes
  // for the Serials object) and fits a UDP datagram.
  const struct {
    const char *what;
    std::uint32_t size, least;
  } sizes[] = {{"Serials", opt_.serials_blocksize, 17},
               {"configuration", opt_.config_blocksize, 13},
               {"software", opt_.software_blocksize, 13}};
  for (const auto &b : sizes)
    if (b.size < b.least || b.size > 65507) {
      error = std::string(b.what) + " block size must lie in " + std::to_string(b.least) + "..65507";
      return false;
    }
  if (opt_.secret.empty()) random_bytes(aes_key_.data(), aes_key_.size());
  else aes_key_ = derived("config key\n" + opt_.secret);
  if (opt_.cfgname.empty() || opt_.cfgname.size() >= ss::name_size) {
    error = "configuration name must have 1 to 31 characters";
    return false;
  }
  if (opt_.sessions_blocksize < ss::min_blocksize || opt_.sessions_blocksize >= 4096) {
    error = "Sessions block size must lie in " + std::to_string(ss::min_blocksize) + "..4095";
    return false;
  }
  // The configuration lists every software file.
  std::string files;
  std::vector<std::vector<std::uint8_t>> software;
  for (const Software &s : opt_.software) {
    std::ifstream f(s.path, std::ios::binary);
    if (!f) {
      error = "cannot read " + s.path;
      return false;
    }
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
    files += "<file type=\"module\"><name>" + s.name + "</name><size>" +
             std::to_string(bytes.size()) + "</size><md5>" + md5_hex(bytes) +
             "</md5><moddate>2026-01-01</moddate></file>\n";
    software.push_back(std::move(bytes));
  }
  std::string params;
  for (const auto &[k, v] : opt_.parameters)
    params += "<parameter><name>" + k + "</name><value>" + v + "</value></parameter>\n";
  config_xml_ = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<configurations>\n"
                "<version><type>VelaOne</type><revision>1</revision>"
                "<sw-key type=\"AES\">" + hex(aes_key_.data(), 16) + "</sw-key></version>\n"
                "<configuration>\n" + params + "</configuration>\n"
                "<filelist count=\"" + std::to_string(opt_.software.size()) + "\">\n" + files +
                "</filelist>\n</configurations>\n";

  // Serials: other boxes first, then the provisioned ones.
  std::vector<ss::SerialEntry> serials;
  std::set<int> offsets;
  for (std::uint32_t i = 0; i < opt_.extra_serials; ++i)
    serials.push_back({2000000000u + i, static_cast<std::uint8_t>(i % 7)});
  for (const Box &b : boxes_) {
    offsets.insert(b.offset);
    if (!opt_.not_in_serials.count(b.serialno))
      serials.push_back({b.serialno, static_cast<std::uint8_t>(b.offset)});
  }
  add_item("serials", "X-velaboot-serials", "Serials", {},
           ss::build_serials_object(opt_.serials_blocksize, serials), opt_.serials_blocksize);

  // One Sessions object per offset; each box's key block is the configuration key and four
  // check bytes, encrypted with the box's public key.
  std::vector<std::uint8_t> entry_file(228);
  for (int off : offsets) {
    std::vector<ss::SessionEntry> entries;
    for (std::uint32_t i = 0; i < opt_.extra_entries; ++i) {
      ss::SessionEntry e;
      e.serial = 2100000000u + static_cast<std::uint32_t>(off) * 1000u + i;
      random_bytes(e.xorkey.data(), e.xorkey.size());
      random_bytes(e.aeskey.data(), e.aeskey.size());
      entries.push_back(e);
    }
    for (const Box &b : boxes_) {
      if (b.offset != off) continue;
      ss::SessionEntry e;
      e.serial = b.serialno;
      e.xorkey = b.mask;
      std::array<std::uint8_t, 128> block{};
      std::copy(aes_key_.begin(), aes_key_.end(), block.begin());
      rsa_key pub{};
      if (rsa_string_to_public_key(&pub, b.pubkey.c_str()) != 0 ||
          rsa_public_encrypt(&pub, block.data(), 128, 20) != 128) {
        rsa_free_public_key(&pub);
        error = "cannot encrypt the key block of " + b.serial;
        return false;
      }
      rsa_free_public_key(&pub);
      e.aeskey = block;
      if (!opt_.not_in_sessions.count(b.serialno)) entries.push_back(e);
      if (!opt_.www.empty()) {
        ss::put_be32(entry_file.data(), b.serialno);
        std::copy(e.xorkey.begin(), e.xorkey.end(), entry_file.begin() + 4);
        std::copy(e.aeskey.begin(), e.aeskey.end(), entry_file.begin() + 68);
        std::fill(entry_file.begin() + 196, entry_file.end(), 0);
        std::copy(opt_.cfgname.begin(), opt_.cfgname.end(), entry_file.begin() + 196);
        mkdirs(opt_.www + "/BoxAdmin");
        if (!replace_file(opt_.www + "/BoxAdmin/" + b.serial + ".uni", entry_file.data(),
                          entry_file.size())) {
          error = "cannot write the unicast entry of " + b.serial;
          return false;
        }
      }
    }
    add_item("sessions:" + std::to_string(off), "X-velaboot-sessions", "Sessions",
             {"X-offset:" + std::to_string(off)},
             ss::build_sessions_object(opt_.sessions_blocksize, opt_.cfgname, entries),
             opt_.sessions_blocksize, opt_.sessions_faults);
  }
  add_item("config", "X-velaboot-config", opt_.cfgname, {}, encrypted_config(start_version("config")),
           opt_.config_blocksize);
  for (std::size_t i = 0; i < opt_.software.size(); ++i)
    add_item(opt_.software[i].name, "X-velaboot-software", opt_.software[i].name, {},
             std::move(software[i]), opt_.software_blocksize);
  for (auto &it : items_) {
    it.unannounced = opt_.unannounced.count(it.name) > 0;
    it.held = opt_.update_midway.count(it.name) > 0;
  }
  for (const auto &[name, n] : opt_.bumps) bump(name, n);
  return true;
}

bool Server::bump(const std::string &object, std::uint64_t after) {
  std::lock_guard g(lock_);
  Item *it = find(object);
  if (!it) return false;
  if (after) {
    it->bump_at = it->total + after;
    return true;
  }
  ++it->desc.version;
  renew(*it);
  return true;
}

std::uint32_t Server::version(const std::string &object) {
  std::lock_guard g(lock_);
  Item *it = find(object);
  return it ? it->desc.version : 0;
}

std::uint64_t Server::sent(const std::string &object) {
  std::lock_guard g(lock_);
  Item *it = find(object);
  return it ? it->total : 0;
}

std::uint32_t Server::blocks(const std::string &object) {
  std::lock_guard g(lock_);
  Item *it = find(object);
  return it ? it->carousel->blocks() : 0;
}

namespace {

// One server per group and port in a network namespace: a second one would mix its versions and
// keys into the first one's carousels. The claim is an abstract socket named after the endpoint;
// abstract names belong to the network namespace and go with the process that holds them, so a
// server that died leaves no claim behind.
bool claim(const headend::Endpoint &e, std::vector<vela::unique_fd> &claims, std::string &error) {
  vela::unique_fd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string name = "vela-bootserver " + e.address() + ":" + std::to_string(e.port);
  std::copy(name.begin(), name.end(), a.sun_path + 1);  // sun_path[0] stays 0: abstract
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (!fd || bind(fd.get(), reinterpret_cast<sockaddr *>(&a), len) != 0) {
    error = errno == EADDRINUSE
                ? "another bootserver already sends to " + e.address() + ":" + std::to_string(e.port) +
                      " in this network namespace"
                : std::string("cannot claim ") + e.address() + ":" + std::to_string(e.port) + ": " +
                      std::strerror(errno);
    return false;
  }
  claims.push_back(std::move(fd));
  return true;
}

// The carousels that someone in this network namespace receives, as (group, port) the way the
// kernel lists them: a UDP socket bound to the group and port, or bound to the port alone on a
// host that has joined the group. A multicast router forwards a group only to a network whose
// hosts joined it; the head-end sends a carousel only while it has a receiver.
std::set<std::pair<std::uint32_t, std::uint16_t>> receivers() {
  std::set<std::pair<std::uint32_t, std::uint16_t>> bound, out;
  std::set<std::uint16_t> any_address;
  std::ifstream udp("/proc/net/udp");
  std::string line;
  std::getline(udp, line);  // the heading
  while (std::getline(udp, line)) {
    unsigned long address = 0, port = 0;
    if (std::sscanf(line.c_str(), " %*u: %lx:%lx", &address, &port) != 2) continue;
    if (address == 0) any_address.insert(static_cast<std::uint16_t>(port));
    else out.insert({static_cast<std::uint32_t>(address), static_cast<std::uint16_t>(port)});
  }
  if (any_address.empty()) return out;
  // Joined groups: indented lines under each interface, the group first.
  std::ifstream igmp("/proc/net/igmp");
  while (std::getline(igmp, line)) {
    unsigned long group = 0;
    if (line.empty() || (line[0] != '\t' && line[0] != ' ')) continue;
    if (std::sscanf(line.c_str(), " %lx", &group) != 1) continue;
    for (auto port : any_address) out.insert({static_cast<std::uint32_t>(group), port});
  }
  return out;
}

}  // namespace

bool Server::run(const std::atomic<bool> &stop, std::string &error,
                 const std::function<void()> &sending) {
  std::vector<vela::unique_fd> claims;
  {
    std::lock_guard g(lock_);
    if (!claim(opt_.sap, claims, error)) return false;
    for (const auto &it : items_)
      if (!claim(it.desc.group, claims, error)) return false;
  }
  headend::Sender sender;
  if (!sender.ok()) {
    // Nothing can be sent: say so rather than leave the boxes to time out in silence.
    error = sender.error();
    return false;
  }
  auto next_sap = clock::now();
  {
    std::lock_guard g(lock_);
    for (auto &it : items_) it.start = clock::now(), it.sent = 0;
  }
  // Until every object is on its way, a refused datagram means that this server cannot work.
  bool started = false, refused = false;
  auto send = [&](const headend::Endpoint &to, std::span<const std::uint8_t> d) {
    if (!sender.send(to, d) && !started) refused = true;
  };
  constexpr std::uint64_t kBatch = 64;
  // Receivers are looked for every few ms while boxes are about (someone received the
  // announcements or a carousel within the last seconds: a box goes from one carousel to the
  // next, and each look it misses delays its boot), else every kLookIdle. Datagrams due within
  // kSlice go out together, so the server sleeps between bursts instead of spinning from one
  // datagram to the next.
  constexpr auto kLookBusy = std::chrono::milliseconds(5), kLookIdle = std::chrono::milliseconds(100);
  constexpr auto kBusyFor = std::chrono::seconds(3);
  constexpr auto kSlice = std::chrono::milliseconds(1);
  auto next_look = clock::now();
  auto last_heard = clock::now() - kBusyFor;
  std::set<std::pair<std::uint32_t, std::uint16_t>> listening;
  while (!stop.load()) {
    auto now = clock::now();
    auto wake = now + std::chrono::seconds(1);
    {
      std::lock_guard g(lock_);
      if (now >= next_sap) {
        // Newest objects first: the software, the configuration, the Sessions objects from
        // the highest offset down, the Serials object last.
        for (auto i = items_.rbegin(); i != items_.rend(); ++i)
          if (!i->unannounced) send(opt_.sap, headend::sap_packet(i->desc.text()));
        next_sap = now + opt_.sap_interval;
      }
      wake = std::min(wake, next_sap);
      if (now >= next_look) {
        listening = receivers();
        const bool someone = listening.count({opt_.sap.group.s_addr, opt_.sap.port}) > 0 ||
                             std::any_of(items_.begin(), items_.end(), [&](const Item &i) {
                               return listening.count({i.desc.group.group.s_addr, i.desc.group.port}) > 0;
                             });
        if (someone) last_heard = now;
        next_look = now + (now - last_heard < kBusyFor ? kLookBusy : kLookIdle);
      }
      wake = std::min(wake, next_look);
      for (auto &it : items_) {
        if (it.unannounced) continue;
        // (A carousel held for an update midway waits for a receiver in any case.)
        const bool heard = listening.count({it.desc.group.group.s_addr, it.desc.group.port}) > 0;
        if (!heard && (!opt_.send_always || it.held)) {
          // Nobody receives it: nothing is sent, and its pace starts afresh with a receiver.
          it.start = now;
          it.sent = 0;
          continue;
        }
        if (it.held) {
          // A box took the description of this version and now listens: half a turn of this
          // version, then the next one, so that the change falls inside its download.
          it.held = false;
          it.start = now;
          it.sent = 0;
          if (const std::uint64_t half = it.carousel->blocks() / 2; half) {
            it.bump_at = it.total + half;
          } else {
            ++it.desc.version;
            renew(it);
          }
        }
        std::uint64_t due = kBatch;
        if (opt_.rate) {
          const double elapsed = std::chrono::duration<double>(now - it.start).count();
          const auto target = static_cast<std::uint64_t>(elapsed * opt_.rate);
          due = target > it.sent ? std::min(target - it.sent, kBatch) : 0;
        }
        for (std::uint64_t i = 0; i < due; ++i) {
          it.carousel->step([&](std::span<const std::uint8_t> d) { send(it.desc.group, d); });
          ++it.sent;
          ++it.total;
          if (it.bump_at && it.total >= it.bump_at) {
            it.bump_at = 0;
            ++it.desc.version;
            renew(it);
          }
        }
        if (due == kBatch) {
          wake = now;
        } else if (opt_.rate) {
          wake = std::min(wake, it.start + std::chrono::duration_cast<clock::duration>(
                                               std::chrono::duration<double>((it.sent + 1.0) / opt_.rate)));
        }
      }
      if (refused) {
        error = "cannot send: " + sender.error();
        return false;
      }
      // On its way: announced, and sent to whoever receives it (every send so far taken).
      if (!started && std::all_of(items_.begin(), items_.end(), [&](const Item &i) {
            return i.unannounced || i.held || i.total > 0 ||
                   (!opt_.send_always && !listening.count({i.desc.group.group.s_addr, i.desc.group.port}));
          })) {
        started = true;
        if (sending) sending();
      }
    }
    const auto wait = wake - clock::now();
    if (wait > std::chrono::nanoseconds(0)) std::this_thread::sleep_for(std::max<clock::duration>(wait, kSlice));
  }
  return true;
}

void Server::start() {
  stop_ = false;
  thread_ = std::thread([this] {
    std::string error;
    if (!run(stop_, error)) std::fprintf(stderr, "bootserver: %s\n", error.c_str());
  });
}

void Server::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace bootserver
