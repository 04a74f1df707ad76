// Layout of the factory parameter area and the reading side of its parameters.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

#include "paramtool.h"

namespace paramtool {

using Area = std::array<unsigned char, PARAM_AREA_SIZE>;

// Offsets and widths of the fields, in bytes.
namespace layout {
constexpr size_t mac = 0, mac_size = 6;
constexpr size_t serial1 = 6, serial1_size = 13;
constexpr size_t serial2 = 19, serial2_size = 19;
constexpr size_t key1 = 38, key2 = 294, key_size = 256, key2_size = 16;
constexpr size_t features = 762;
constexpr size_t hwrev = 730, hwrev_size = 16;
constexpr size_t dhcpvendor = 776, dhcpvendor_size = 30;
constexpr size_t directory = 806, entry_size = 26, entries = 8, entry_name_size = 20;
constexpr size_t file_data = 1014;
constexpr size_t file_max = 64512;
constexpr size_t magic = 65528;
constexpr size_t checksum = 65532;
constexpr uint32_t magic_value = 0x46736131;  // "1asF" stored little-endian
}  // namespace layout

// The name of a parameter as the table spells it when `name` (any case) is one of the printable
// ones, else null.
const char *printable_name(const char *name);

// Prints parameter `name` of `area` to `out` as "-r" does ("file" lists the directory; its
// "File area is empty" note goes to `err`). Returns false for a name not in the table.
bool print_param(const Area &area, const char *name, FILE *out, FILE *err);

// Writes the stored file of the area to `path` when `path`'s last part names it ("-r file -v").
// Returns 0, or 2 after printing the reason to `err`.
int extract_file(const Area &area, const char *path, FILE *err);

// True when the area holds its magic and the CRC over the whole area is 0.
bool area_valid(std::span<const unsigned char> area);

}  // namespace paramtool
