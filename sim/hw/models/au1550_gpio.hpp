// The Au1550's two GPIO banks as other models see them (an AVR's reset line, the receiver LEDs).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "hwsim/hwsim.hpp"

namespace hwsim::au1550 {

inline constexpr uint32_t kBank1Base = 0x11900000;
inline constexpr uint32_t kBank2Base = 0x11700000;

struct Lines {
  uint32_t bank1 = 0;  // pin state of bank 1 (output latch)
  uint32_t bank2 = 0;  // pin state of bank 2 (16 lines)
  // How often each line of bank 1 went low since the machine was made (a reset line's pulses).
  long long bank1_lows(int line) const { return lows[line & 31]; }
  long long lows[32] = {};
};

// The line levels of the GPIO device `name`, read from its state (call with the machine locked);
// nullopt when the machine has no such device.
std::optional<Lines> read_lines(Machine &m, const std::string &name);

}  // namespace hwsim::au1550
