// Which paths belong to the box's hardware, for the interposer: a program under the simulation
// never reaches a device of the host through them, whatever VELA_ROOT holds.
//   - device nodes of the box's hardware families (I2C buses, MTD partitions, framebuffers,
//     memory, SPI, the DSP's devices): served when the machine has the device, else refused;
//   - the kernel tables that list that hardware ("/proc/mtd", "/proc/bus/i2c"): made from the
//     machine's devices, as the box's kernel would print them;
//   - the host kernel's views of its own hardware (sysfs classes and buses of I2C, MTD,
//     framebuffers, SPI, "/proc/fb"): absent, as on the box, whose Linux 2.4 has no sysfs, so
//     that tools fall back to the tables above.
// Paths are absolute and normalised (no "//", "." or "..").
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "hwsim/hwsim.hpp"

namespace hwsim::boxpaths {

// A device node of the box's hardware families ("/dev/i2c-0", "/dev/mtd3ro", "/dev/fb1",
// "/dev/mem", "/devices/misc/au1550_spi", ...), given as a box path.
HWSIM_API bool is_device_node(std::string_view box_path);

// A host kernel view of hardware that the box does not have (a sysfs class or bus, "/proc/fb").
HWSIM_API bool is_hidden(std::string_view path);

// The kernel tables made from the machine: true for "/proc/mtd" and "/proc/bus/i2c".
HWSIM_API bool is_kernel_table(std::string_view path);
// Their text: every device's Device::kernel_entry for the table, in the order of the devices'
// numbers, under the table's heading.
HWSIM_API std::string kernel_table(Machine &m, std::string_view path);

// The number the box's kernel gives a device node (mem 1:1, fbN 29:N, i2c-N 89:N, mtdN 90:2N,
// mtdNro 90:2N+1; 0:0 for the rest) and whether it is a block device (mtdblockN 31:N).
struct Node {
  dev_t rdev = 0;
  bool block = false;
};
HWSIM_API Node node(std::string_view box_path);

// The number N at the end of a box path with the given prefix ("/dev/mtd" in "/dev/mtd2"), or
// nullopt when the rest is not a number.
HWSIM_API std::optional<unsigned> number_after(std::string_view box_path, std::string_view prefix);

}  // namespace hwsim::boxpaths
