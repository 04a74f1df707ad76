// Parameter areas for tests, made without any of paramtool's own code: the layout is spelled out
// here by offset, and the checksum comes from a bit-by-bit CRC of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace areatest {

constexpr size_t area_size = 65536;

// CRC-32, polynomial 0x04C11DB7, initial value 0, most significant bit first, no final XOR,
// computed one bit at a time.
uint32_t reference_crc(std::string_view data);

// True when the CRC over the whole area is 0 and the magic reads "1asF".
bool sealed(std::string_view area);

class AreaBuilder {
 public:
  // An erased area: every byte 0xff, no checksum.
  AreaBuilder() : bytes_(area_size, '\xff') {}

  AreaBuilder &put(size_t offset, std::string_view data);
  // Text stored NUL-padded in a field of `width` bytes (no terminator when it fills the field).
  AreaBuilder &text(size_t offset, size_t width, std::string_view s);
  AreaBuilder &fill(size_t offset, size_t size, char c);

  // A typical provisioned box: every field set.
  static AreaBuilder provisioned();

  // The area with magic and checksum.
  std::string valid() const;
  // A valid area with one bit flipped at `offset`.
  std::string damaged(size_t offset = 100) const;
  // The bytes as they stand, without magic and checksum.
  const std::string &raw() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace areatest
