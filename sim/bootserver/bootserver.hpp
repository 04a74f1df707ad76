// Boot server simulator: everything a booting box meets on the operator's network.
//
//   provisioning  an RSA-1024 key pair and a 64-byte XOR mask per box; the box's key file holds
//                 its private key string masked with that mask
//   Serials       every serial with its offset (provisioned boxes and any number of others)
//   Sessions      one object per offset: the configuration name and each box's entry (serial,
//                 XOR mask, the 20-byte key block encrypted with the box's public key)
//   config        the configuration XML, AES-128-CBC-CTS encrypted with the offset's key
//   software      one carousel per software file
//   unicast       one entry file per box under <www>/BoxAdmin/<serial>.uni
//
// All objects are announced over SAP and sent as carousels from one loop; any object's version
// can be chosen at the start and changed while the server runs (the announcement and the
// carousel change together).
//
// Faults of the head-end, by object name ("serials", "sessions:N", "config", a software name as
// given in Software::name): an object that is neither announced nor sent, one announced with a
// wrong MD5 sum, one whose version goes up after N of its datagrams, and one whose version goes up
// in the middle of a box's download (its carousel waits for a receiver, sends half a turn of the
// old version, then the new one). Unknown names are refused before anything is built.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "headend.hpp"

namespace bootserver {

struct Box {
  std::string serial;      // full serial, e.g. "VO01-0000012345"
  std::uint32_t serialno;  // number after the first '-'
  int offset;              // 0..255
  std::string pubkey;      // public key string (hex)
  std::array<std::uint8_t, 64> mask{};
};

// Provisions one box: writes its masked private key file to `key_path`. False with `error`.
bool provision(const std::string &serial, int offset, const std::string &key_path, Box &box,
               std::string &error);
// The box database: one line per box "serial offset pubkey maskhex".
bool save_boxes(const std::string &path, const std::vector<Box> &boxes, std::string &error);
bool load_boxes(const std::string &path, std::vector<Box> &boxes, std::string &error);

struct Software {
  std::string name;  // name in the configuration's file list and the announcement's s= line
  std::string path;  // file sent by the carousel
};

struct Options {
  headend::Endpoint sap = *headend::Endpoint::parse("239.255.0.1:4000");
  std::string group = "239.255.1.1";  // carousels: one port each from first_port on
  std::uint16_t first_port = 5000;
  std::uint32_t rate = 5000;  // datagrams per second per carousel (0: unpaced)
  bool send_always = false;   // send every carousel even while nobody receives it (a reference)
  std::chrono::milliseconds sap_interval{200};
  std::uint32_t first_version = 1;  // version of every object when the server starts
  std::map<std::string, std::uint32_t> versions;  // chosen start versions by object name
                                                  // ("serials", "sessions:N", "config", a
                                                  // software name); the others: first_version
  // With a secret, the configuration key and the encryption of each configuration version
  // follow from it, so a server started again with the same secret (and versions) sends the same
  // objects and a box's stored key still opens them. Empty: a fresh random key.
  std::string secret;
  std::uint32_t serials_blocksize = 1036;
  std::uint32_t sessions_blocksize = 1036;
  std::uint32_t config_blocksize = 1036;
  std::uint32_t software_blocksize = 1036;
  std::uint32_t extra_serials = 0;  // other boxes' serials, sent before the provisioned ones
  std::uint32_t extra_entries = 0;  // other boxes' entries before each box's session entry
  std::string cfgname = "cfg-velaone";
  std::vector<std::pair<std::string, std::string>> parameters = {{"HOST", "velaone"}};
  std::vector<Software> software;
  std::string www;                       // unicast entries are written below it ("" = none)
  std::set<std::uint32_t> not_in_serials;  // serial numbers left out of the Serials object
  std::set<std::uint32_t> not_in_sessions;
  std::set<std::string> unannounced;    // objects neither announced nor sent
  std::set<std::string> wrong_md5;      // announced with a wrong MD5 sum (config or software)
  std::set<std::string> update_midway;  // new version in the middle of the first box's download
  std::vector<std::pair<std::string, std::uint64_t>> bumps;  // new version after N datagrams
  headend::Faults sessions_faults;
  std::string state_dir;  // where the server keeps the objects it builds (a scratch folder)
};

// The names of the objects a server with these options and boxes sends, in the order it builds
// them: serials, sessions:N for each offset, config, then the software.
std::vector<std::string> object_names(const Options &options, const std::vector<Box> &boxes);

// Checks every object name that the options give (versions, faults, bumps) and the software
// names themselves; false with a one-line `error` that names the known objects.
bool check_objects(const Options &options, const std::vector<Box> &boxes, std::string &error);

class Server {
 public:
  Server(Options options, std::vector<Box> boxes);
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Checks the options, builds every object and writes the unicast entries; false with `error`.
  bool build(std::string &error);
  void start();  // sends from a thread of its own
  // Sends in the calling thread until `stop`. `sending` is called once, when the first
  // announcements are out and every carousel that is to send has sent its first datagram. False
  // with `error` when the server cannot send: no usable socket, a datagram refused before that
  // point, or another server already sending to one of its groups in this network namespace.
  bool run(const std::atomic<bool> &stop, std::string &error,
           const std::function<void()> &sending = {});
  void stop();

  // Raises an object's version by one ("serials", "sessions:N", "config", a software name), at
  // once or after the object's carousel has sent `after` more datagrams; false for an unknown
  // object.
  bool bump(const std::string &object, std::uint64_t after = 0);
  std::uint32_t version(const std::string &object);
  // Datagrams sent so far by an object's carousel.
  std::uint64_t sent(const std::string &object);
  std::uint32_t blocks(const std::string &object);

  const std::string &config_xml() const { return config_xml_; }
  const std::array<std::uint8_t, 16> &aes_key() const { return aes_key_; }

 private:
  struct Item {
    std::string name;
    headend::Description desc;
    std::shared_ptr<const headend::Object> object;
    std::unique_ptr<headend::Carousel> carousel;
    std::uint32_t index = 0;
    std::uint32_t blocksize = 0;
    headend::Faults faults;
    std::uint64_t sent = 0;       // datagrams of the current pacing period
    std::uint64_t total = 0;      // datagrams since the server started
    std::uint64_t bump_at = 0;    // total at which the version goes up (0: none)
    bool unannounced = false;     // neither announced nor sent
    bool wrong_md5 = false;
    bool held = false;            // update midway: silent until a box listens
    std::chrono::steady_clock::time_point start;
  };
  Item *find(const std::string &name);
  void add_item(const std::string &name, const std::string &carousel, const std::string &session,
                std::vector<std::string> extra_attributes, std::vector<std::uint8_t> bytes,
                std::uint32_t blocksize, headend::Faults faults = {});
  void renew(Item &item);  // new version: description, carousel and (for config) content
  std::vector<std::uint8_t> encrypted_config(std::uint32_t version);
  std::uint32_t start_version(const std::string &name) const;

  Options opt_;
  std::vector<Box> boxes_;
  std::array<std::uint8_t, 16> aes_key_{};
  std::string config_xml_;
  std::vector<Item> items_;
  std::mutex lock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace bootserver
