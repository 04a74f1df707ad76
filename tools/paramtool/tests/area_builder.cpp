/*
 * Builds test parameter areas byte by byte and seals them with a magic and a CRC computed without
 * paramtool's code. An AreaBuilder starts erased, and put, text and fill overwrite ranges,
 * throwing when a range runs past the area. valid writes "1asF" at 65528 and the big-endian CRC of
 * the first 65532 bytes at 65532, so the CRC over all 65536 bytes comes out 0, which is what
 * sealed tests.
 */
#include "area_builder.hpp"

#include <stdexcept>

namespace areatest {

uint32_t reference_crc(std::string_view data) {
  uint32_t crc = 0;
  for (unsigned char byte : data) {
    // Bits enter most significant first; the polynomial is folded in when the incoming bit differs
    // from the bit shifted out.
    for (int bit = 7; bit >= 0; --bit) {
      bool in = (byte >> bit) & 1;
      bool top = crc & 0x80000000u;
      crc <<= 1;
      if (in != top) crc ^= 0x04C11DB7u;
    }
  }
  return crc;
}

bool sealed(std::string_view area) {
  // A zero residue holds because the CRC is appended most significant byte first with no final
  // XOR.
  return area.size() == area_size && reference_crc(area) == 0 &&
         area.substr(65528, 4) == "1asF";
}

AreaBuilder &AreaBuilder::put(size_t offset, std::string_view data) {
  // For example, put(65530) with 8 bytes gives 65538 > 65536 and throws before anything changes.
  if (offset + data.size() > area_size) throw std::out_of_range("past the area");
  bytes_.replace(offset, data.size(), data);
  return *this;
}

AreaBuilder &AreaBuilder::text(size_t offset, size_t width, std::string_view s) {
  if (s.size() > width) throw std::out_of_range("text wider than its field");
  std::string field(s);
  field.resize(width, '\0');
  return put(offset, field);
}

AreaBuilder &AreaBuilder::fill(size_t offset, size_t size, char c) {
  return put(offset, std::string(size, c));
}

AreaBuilder AreaBuilder::provisioned() {
  AreaBuilder b;
  b.put(0, std::string("\x00\x1a\x2b\x3c\x4d\x5e", 6))
      .text(6, 13, "VO1")
      .text(19, 19, "000123456")
      .fill(38, 512, '\0')
      .put(38 + 256 - 3, std::string("\x01\x00\x01", 3))  // first key: 3 bytes
      .put(294, std::string(16, '\x11'))           // second key: 256 bytes, key2 in front
      .put(294 + 16, std::string(240, '\x22'))
      .text(550, 16, "PAL")
      .text(566, 24, "composite")
      .text(590, 16, "stereo")
      .text(606, 24, "tvb800X600")
      .text(630, 16, "NTSC")
      .text(646, 24, "RGB")
      .text(670, 16, "AC3")
      .text(686, 24, "1024X768X60")
      .put(710, "\xc0\xa8\x01\x0a")                // 192.168.1.10
      .put(714, std::string("\xff\xff\xff\x00", 4))
      .put(718, std::string("\x0a\x00\x00\x01", 4))
      .put(722, std::string("\xc0\xa8\x01\x01", 4))
      .put(726, std::string("\x08\x08\x04\x04", 4))
      .put(730, "2100000000000000")
      .fill(746, 8, '\0')
      .text(754, 8, "trace")
      .put(762, std::string("\x02\x01\x00\x00\x80\x00\x00\x00", 8))  // staticip, bridging
      .fill(770, 6, '\0')
      .text(776, 30, "vela-box")
      .fill(806, 208, '\0');
  return b;
}

std::string AreaBuilder::valid() const {
  std::string a = bytes_;
  a.replace(65528, 4, "1asF");
  uint32_t crc = reference_crc(std::string_view(a).substr(0, 65532));
  // i = 0 shifts by 24, so byte 65532 gets the top byte.
  for (int i = 0; i < 4; ++i) a[65532 + i] = static_cast<char>(crc >> (24 - 8 * i));
  return a;
}

std::string AreaBuilder::damaged(size_t offset) const {
  std::string a = valid();
  // A single-bit change always changes a CRC-32, so the result never passes sealed.
  a[offset] = static_cast<char>(a[offset] ^ 0x04);
  return a;
}

}  // namespace areatest
