// sapget's reading of one SAP packet and the SDP text it carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace sapget {

// Largest SAP packet and data datagram accepted.
constexpr size_t max_packet = 16384;
// Data block header: flags (byte 0), 3 bytes not examined, big-endian block number from 1.
constexpr size_t block_header = 8;

// What one announcement tells: the object, its file name and the carousel that sends it.
struct announcement {
  std::string origin;            // the o= line's text after "o="
  uint64_t id = 0, version = 0;  // from the origin, 0 when it has another form
  std::string session;           // the file name
  std::string digest;
  std::string version_text;
  unsigned long block_size = 0;
  unsigned long block_count = 0;
  std::string address;           // data group
  unsigned port = 0;             // data port
};

// Reads a SAP packet; false when its header or SDP text is not one sapget accepts.
bool parse_sap_packet(std::span<const uint8_t> packet, announcement &out);

// Reads the SDP text alone (the packet's payload).
bool parse_sdp(std::string_view text, announcement &out);

}  // namespace sapget
