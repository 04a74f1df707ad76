// The factory parameter area: its CRC, the parsing of addresses, and the printing and changing
// of each parameter in an area image.
#include "paramarea.hpp"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "vela/hex.hpp"
#include "vela/owner.hpp"

namespace paramtool {
namespace {

// Selects how print_param and update_param read and write a parameter's bytes; the text kinds
// differ only in their fixed offset and width.
enum class Kind { serial, mac, dhcpvendor, key, key2, text, features, flag, hwrev, ip, file };

// One row of the parameter table. For Kind::file the offset is the directory and the size is
// unused; for serial the offset is the first part, and the second part's place comes from layout.
struct Param {
  const char *name;
  Kind kind;
  size_t offset;  // field offset (flags: the flag's byte)
  size_t size;    // field width (flags: the bit's mask)
  // False only for key2, which update_param can still write but printable_name and print_param
  // refuse.
  bool printable;
};

// The names are distinct, so a lookup finds at most one row. pppoe and staticip share the first
// features byte with different masks, and features spans 8 bytes from that same offset.
constexpr Param params[] = {
    {"serial", Kind::serial, layout::serial1, 0, true},
    {"mac", Kind::mac, layout::mac, layout::mac_size, true},
    {"dhcpvendor", Kind::dhcpvendor, layout::dhcpvendor, layout::dhcpvendor_size, true},
    {"key", Kind::key, layout::key1, layout::key_size, true},
    {"key2", Kind::key2, layout::key2, layout::key2_size, false},
    {"system", Kind::text, 550, 16, true},
    {"video", Kind::text, 566, 24, true},
    {"audio", Kind::text, 590, 16, true},
    {"vga", Kind::text, 606, 24, true},
    {"system2", Kind::text, 630, 16, true},
    {"video2", Kind::text, 646, 24, true},
    {"audio2", Kind::text, 670, 16, true},
    {"vga2", Kind::text, 686, 24, true},
    {"ip", Kind::ip, 710, 4, true},
    {"mask", Kind::ip, 714, 4, true},
    {"server", Kind::ip, 718, 4, true},
    {"gateway", Kind::ip, 722, 4, true},
    {"dns", Kind::ip, 726, 4, true},
    {"hwrev", Kind::hwrev, layout::hwrev, layout::hwrev_size, true},
    {"debug", Kind::text, 754, 8, true},
    {"features", Kind::features, layout::features, 8, true},
    {"pppoe", Kind::flag, layout::features, 0x01, true},
    {"staticip", Kind::flag, layout::features, 0x02, true},
    {"bridging", Kind::flag, layout::features + 1, 0x01, true},
    {"file", Kind::file, layout::directory, 0, true},
};

// The match ignores case, so "MAC" and "mac" both find the mac row; a name not in the table gives
// null.
const Param *find_param(const char *name) {
  for (const auto &p : params)
    if (::strcasecmp(p.name, name) == 0) return &p;
  return nullptr;
}

// Shared by crc_init and crc_calculate. crc_ready stays false until crc_init has filled all 256
// entries.
uint32_t crc_table[256];
bool crc_ready = false;

// These little-endian reads serve the directory's 16-bit length and offset and the two 32-bit
// halves of the features field; put_le16 writes the same byte order.
uint32_t get_le32(const unsigned char *p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
unsigned get_le16(const unsigned char *p) { return unsigned(p[0]) | unsigned(p[1]) << 8; }
void put_le16(unsigned char *p, unsigned v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

// Length of the text of a field: up to its first NUL, at most its width.
size_t field_len(const unsigned char *p, size_t width) {
  return strnlen(reinterpret_cast<const char *>(p), width);
}

void print_field(FILE *out, const unsigned char *p, size_t width) {
  std::fwrite(p, 1, field_len(p, width), out);
  std::fputc('\n', out);
}

// Stores text with strncpy semantics: at most `width` characters, the rest of the field NUL.
void store_text(unsigned char *p, size_t width, std::string_view text) {
  // Clearing first means a shorter value leaves no tail of the old one: "PAL" over "NTSC" in a
  // 16-byte field gives "PAL" and thirteen NULs. A value as wide as the field has no NUL, which
  // field_len's width limit covers.
  size_t n = std::min(width, text.size());
  std::memset(p, 0, width);
  std::memcpy(p, text.data(), n);
}

// Reads `digits` hex digits at `s`; -1 when one is not a hex digit.
long read_hex(std::string_view s, size_t digits) {
  // Too few characters count as malformed, so callers may pass a substring that ends early.
  if (s.size() < digits) return -1;
  long v = 0;
  for (size_t i = 0; i < digits; ++i) {
    int d = vela::hex::digit(s[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Offset within a 256-byte key field of its first 4-byte group holding a non-zero byte (the
// field's size when it is all zero).
size_t key_start(const unsigned char *field) {
  // The search steps in groups of four. key_size is a multiple of 4, so the last group read ends
  // at the field's last byte.
  size_t g = 0;
  while (g < layout::key_size &&
         (field[g] | field[g + 1] | field[g + 2] | field[g + 3]) == 0)
    g += 4;
  return g;
}

void print_key_record(FILE *out, const unsigned char *field) {
  // Leading zero groups are not printed. A field whose last four bytes alone are non-zero starts
  // at 252 and prints "0004" followed by eight hex digits.
  size_t start = key_start(field);
  std::fprintf(out, "%4.4X", static_cast<unsigned>(layout::key_size - start));
  for (size_t i = start; i < layout::key_size; ++i) std::fprintf(out, "%2.2hhX", field[i]);
}

// One hex record ("%4.4X" size, then the bytes) at the front of `s`; its bytes go to `bytes`.
// Returns the characters used, 0 when malformed; `too_big` tells a size over the field's.
size_t parse_key_record(std::string_view s, unsigned char *bytes, size_t &size, bool &too_big) {
  // Example: "0002ABCD" gives size 2, the bytes 0xAB and 0xCD, and 8 characters used, so the next
  // record starts right after.
  long n = read_hex(s, 4);
  if (n < 0) return 0;
  if (static_cast<size_t>(n) > layout::key_size) {
    too_big = true;
    return 0;
  }
  size = static_cast<size_t>(n);
  // Each declared byte must be backed by two hex digits; a short string returns 0 rather than
  // reading past its end.
  if (s.size() < 4 + 2 * size) return 0;
  for (size_t i = 0; i < size; ++i) {
    long b = read_hex(s.substr(4 + 2 * i), 2);
    if (b < 0) return 0;
    bytes[i] = static_cast<unsigned char>(b);
  }
  return 4 + 2 * size;
}

int bad_key(bool too_big) {
  if (too_big)
    std::fprintf(stderr, "Bad key: a value holds at most %zu bytes\n", layout::key_size);
  else
    std::fputs("Bad key\n", stderr);
  return 1;
}

// Both values of "key", back to back.
int set_key(unsigned char *area, std::string_view v) {
  unsigned char first[layout::key_size], second[layout::key_size];
  size_t size1 = 0, size2 = 0;
  bool too_big = false;
  size_t used1 = parse_key_record(v, first, size1, too_big);
  if (used1 == 0) return bad_key(too_big);
  // The second record is parsed from where the first ended, and the two records together must use
  // up the whole value.
  size_t used2 = parse_key_record(v.substr(used1), second, size2, too_big);
  if (used2 == 0 || used1 + used2 != v.size()) return bad_key(too_big);
  // Neither field is touched unless both records parsed. Each field is cleared and its value
  // right-aligned, so a 2-byte value lands in the last two bytes; print_key_record reads it back
  // by skipping the leading zero groups.
  unsigned char *f1 = area + layout::key1, *f2 = area + layout::key2;
  std::memset(f1, 0, layout::key_size);
  std::memcpy(f1 + layout::key_size - size1, first, size1);
  std::memset(f2, 0, layout::key_size);
  std::memcpy(f2 + layout::key_size - size2, second, size2);
  return 0;
}

// "key2": one record of exactly 16 bytes into the first 16 bytes of the second key field.
int set_key2(unsigned char *area, std::string_view v) {
  unsigned char bytes[layout::key_size];
  size_t size = 0;
  bool too_big = false;
  size_t used = parse_key_record(v, bytes, size, too_big);
  // Only a 16-byte record is accepted. The other 240 bytes of the second key field keep their
  // contents.
  if (used == 0 || used != v.size() || size != layout::key2_size) return bad_key(false);
  std::memcpy(area + layout::key2, bytes, layout::key2_size);
  return 0;
}

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// "part1-part2", letters and digits; without a second part the old one stays.
int set_serial(unsigned char *area, std::string_view v) {
  // Examples: "AB12-XY" sets both parts, while "AB12" and "AB12-" change only the first part. "AB
  // 12" and "AB-12!" are refused because characters follow the last run of letters and digits.
  size_t n1 = 0;
  while (n1 < v.size() && is_alnum(v[n1])) ++n1;
  std::string_view part1 = v.substr(0, n1), part2;
  bool has_part2 = false;
  if (n1 < v.size() && v[n1] == '-') {
    size_t n2 = n1 + 1;
    while (n2 < v.size() && is_alnum(v[n2])) ++n2;
    part2 = v.substr(n1 + 1, n2 - n1 - 1);
    has_part2 = !part2.empty();
    if (n2 != v.size()) part1 = {};  // anything after the second part: not a serial number
  } else if (n1 != v.size()) {
    part1 = {};
  }
  if (part1.empty()) {
    std::fprintf(stderr, "Bad serial number \"%.*s\" (expected letters and digits, "
                 "then '-' and letters and digits)\n", static_cast<int>(v.size()), v.data());
    return 1;
  }
  // Each part keeps one byte for its NUL, so the first part holds at most 12 characters and the
  // second at most 18.
  if (part1.size() >= layout::serial1_size || part2.size() >= layout::serial2_size) {
    std::fprintf(stderr, "Serial number \"%.*s\" does not fit (at most %zu and %zu characters)\n",
                 static_cast<int>(v.size()), v.data(), layout::serial1_size - 1,
                 layout::serial2_size - 1);
    return 1;
  }
  store_text(area + layout::serial1, layout::serial1_size, part1);
  if (has_part2) store_text(area + layout::serial2, layout::serial2_size, part2);
  return 0;
}

// Only the exact strings "true" and "false" are accepted, so a trailing blank makes the value
// refused. Any other value returns 1 and leaves the byte as it was.
int set_flag(unsigned char *area, const Param &p, std::string_view v) {
  unsigned char &byte = area[p.offset];
  const auto bit = static_cast<unsigned char>(p.size);
  if (v == "true") {
    byte = bit;
  } else if (v == "false") {
    byte = static_cast<unsigned char>(byte & ~bit);
  } else {
    std::fprintf(stderr, "Value for %s can only be true or false!\n", p.name);
    return 1;
  }
  return 0;
}

// Reads a whole file of at most `max + 1` bytes into `buf`; the count, or -1 with errno.
long read_whole(FILE *f, unsigned char *buf, size_t cap) {
  // The caller asks for one byte more than a file may hold. A count above file_max therefore shows
  // the file is too big without reading it to its end.
  size_t n = std::fread(buf, 1, cap, f);
  if (std::ferror(f)) return -1;
  return static_cast<long>(n);
}

// Errors here return 2, not 1, so main does not print the usage text for a file that cannot be
// stored.
int set_file(unsigned char *area, const char *path) {
  const char *name = strip_path(path);
  size_t name_len = std::strlen(name);
  // A name of exactly 20 characters is allowed. It fills the name field with no NUL, and the zero
  // byte written after the field ends it.
  if (name_len > layout::entry_name_size) {
    std::fprintf(stderr, "Error: File name to long (max %d)\n", int(layout::entry_name_size));
    return 2;
  }
  if (name_len == 0) {
    std::fprintf(stderr, "Error: File %s has no name to store\n", path);
    return 2;
  }
  vela::unique_file f(std::fopen(path, "rb"));
  if (!f) {
    std::fprintf(stderr, "Error opening input file %s: %s\n", path, std::strerror(errno));
    return 2;
  }
  // This buffer is static rather than on the stack because it holds file_max + 1 bytes.
  static unsigned char data[layout::file_max + 1];
  long n = read_whole(f.get(), data, sizeof data);
  if (n < 0) {
    std::fprintf(stderr, "Error reading file %s: %s\n", path, std::strerror(errno));
    return 2;
  }
  if (static_cast<size_t>(n) > layout::file_max) {
    std::fprintf(stderr, "Error: File %s is too big (%d bytes available)\n", path,
                 int(layout::file_max));
    return 2;
  }
  // Only the first directory entry is written, with the length and a zero offset, so the data
  // always starts at file_data. The other seven entries keep their contents.
  unsigned char *entry = area + layout::directory;
  put_le16(entry, static_cast<unsigned>(n));
  put_le16(entry + 2, 0);
  store_text(entry + 4, layout::entry_name_size, name);
  entry[4 + layout::entry_name_size] = 0;
  std::memcpy(area + layout::file_data, data, static_cast<size_t>(n));
  return 0;
}

// Used only for the key values; all other text keeps its trailing blanks.
std::string_view trim_trailing_blanks(std::string_view v) {
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

}  // namespace

const char *printable_name(const char *name) {
  // Returns the table's own spelling, so "SERIAL" yields "serial".
  const Param *p = find_param(name);
  return p && p->printable ? p->name : nullptr;
}

bool area_valid(std::span<const unsigned char> area) {
  // The checksum alone would take zeroed flash for a valid area: the CRC of zeros is 0.
  if (area.size() < layout::magic + 4) return false;
  const unsigned char *m = area.data() + layout::magic;
  const uint32_t magic = uint32_t(m[0]) | uint32_t(m[1]) << 8 | uint32_t(m[2]) << 16 |
                         uint32_t(m[3]) << 24;
  // update_param appends, high byte first, the CRC of the bytes before the checksum. Because this
  // CRC starts at zero and has no final inversion, running it over the whole area, checksum
  // included, gives 0.
  return magic == layout::magic_value && crc_calculate(area.data(), area.size()) == 0;
}

// A field whose first byte is 0xff, as erased flash reads, prints nothing for text, features and
// flags, and an empty line for hwrev. mac and ip always print.
bool print_param(const Area &area, const char *name, FILE *out, FILE *err) {
  const Param *p = find_param(name);
  if (!p || !p->printable) return false;
  const unsigned char *a = area.data();
  const unsigned char *f = a + p->offset;
  switch (p->kind) {
    case Kind::serial: {
      const unsigned char *f2 = a + layout::serial2;
      // The dash is printed even when the second part is empty, as in "AB12-".
      std::fprintf(out, "%.*s-%.*s\n", int(field_len(f, layout::serial1_size)), f,
                   int(field_len(f2, layout::serial2_size)), f2);
      break;
    }
    case Kind::mac:
      std::fprintf(out, "%02x:%02x:%02x:%02x:%02x:%02x\n", f[0], f[1], f[2], f[3], f[4], f[5]);
      break;
    case Kind::dhcpvendor:
      print_field(out, f, p->size);
      break;
    case Kind::key:
      print_key_record(out, a + layout::key1);
      print_key_record(out, a + layout::key2);
      std::fputc('\n', out);
      break;
    case Kind::text:
      if (f[0] != 0xff) print_field(out, f, p->size);
      break;
    case Kind::features:
      // The high 32 bits, stored in bytes 4 to 7, come first, so the 8 bytes read as one 16-digit
      // hex number.
      if (f[0] != 0xff)
        std::fprintf(out, "%08lX%08lX\n", static_cast<unsigned long>(get_le32(f + 4)),
                     static_cast<unsigned long>(get_le32(f)));
      break;
    case Kind::flag:
      if (f[0] != 0xff) std::fputs(f[0] & p->size ? "true\n" : "false\n", out);
      break;
    case Kind::hwrev:
      if (f[0] == 0xff) std::fputc('\n', out);
      else print_field(out, f, p->size);
      break;
    case Kind::ip:
      std::fprintf(out, "%d.%d.%d.%d\n", f[0], f[1], f[2], f[3]);
      break;
    case Kind::file: {
      bool any = false;
      // An entry whose name starts with a zero or 0xff byte counts as unused; the size listed is
      // the entry's 16-bit length.
      for (size_t i = 0; i < layout::entries; ++i) {
        const unsigned char *e = f + i * layout::entry_size;
        const unsigned char *ename = e + 4;
        if (ename[0] == 0 || ename[0] == 0xff) continue;
        std::fprintf(out, "%.*s\t%d\n", int(field_len(ename, layout::entry_name_size)), ename,
                     int(get_le16(e)));
        any = true;
      }
      if (!any) std::fputs("File area is empty\n", err);
      break;
    }
    // Not reached: key2 is not printable, so it has already returned false above.
    case Kind::key2:
      return false;
  }
  return true;
}

int extract_file(const Area &area, const char *path, FILE *err) {
  const char *name = strip_path(path);
  if (std::strlen(name) > layout::entry_name_size) {
    std::fprintf(err, "Error: File name to long (max %d)\n", int(layout::entry_name_size));
    return 2;
  }
  const unsigned char *entry = area.data() + layout::directory;
  // Only the first directory entry is compared, and only up to the 20-byte name width.
  if (std::strncmp(name, reinterpret_cast<const char *>(entry + 4), layout::entry_name_size) != 0) {
    std::fprintf(err, "Error: File %s not stored in flash\n", name);
    return 2;
  }
  size_t length = get_le16(entry), offset = get_le16(entry + 2);
  // The data must lie between the directory and the magic.
  if (offset + length > layout::magic - layout::file_data) {
    std::fprintf(err, "Error: File %s has a damaged directory entry (%zu bytes at %zu)\n", name,
                 length, offset);
    return 2;
  }
  // The stored file may be the box's masked RSA key: only its owner may read the copy, whatever
  // the umask, also when the file existed with a wider mode (changed before anything is
  // written). A device or FIFO named as the output keeps its mode.
  vela::unique_fd fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  struct stat st {};
  // fstat tells a regular file from a device before the mode is changed. Any failure in these
  // steps returns 2 with errno's text.
  if (!fd || ::fstat(fd.get(), &st) != 0 || (S_ISREG(st.st_mode) && ::fchmod(fd.get(), 0600) != 0)) {
    std::fprintf(err, "Error opening output file %s: %s\n", path, std::strerror(errno));
    return 2;
  }
  vela::unique_file f(::fdopen(fd.get(), "wb"));
  if (!f) {
    std::fprintf(err, "Error opening output file %s: %s\n", path, std::strerror(errno));
    return 2;
  }
  fd.release();  // the stream owns it now
  if (std::fwrite(area.data() + layout::file_data + offset, 1, length, f.get()) != length ||
      std::fflush(f.get()) != 0) {
    std::fprintf(err, "Error writing file %s: %s\n", path, std::strerror(errno));
    return 2;
  }
  // Buffered data may fail to reach the file only at close, so fclose's result is checked. release
  // keeps unique_file from closing the stream a second time.
  if (std::fclose(f.release()) != 0) {
    std::fprintf(err, "Error writing file %s: %s\n", path, std::strerror(errno));
    return 2;
  }
  return 0;
}

}  // namespace paramtool

using namespace paramtool;

// Builds an MSB-first table: each byte is shifted to the top, then run through eight steps of
// shift and conditional XOR with the polynomial.
extern "C" void crc_init(uint32_t polynomial) {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i << 24;
    for (int b = 0; b < 8; ++b) c = (c & 0x80000000u) ? (c << 1) ^ polynomial : c << 1;
    crc_table[i] = c;
  }
  crc_ready = true;
}

extern "C" uint32_t crc_calculate(const unsigned char *data, size_t length) {
  if (!crc_ready) crc_init(0x04C11DB7u);
  // The CRC starts at zero with no final XOR. So an all-zero area gives 0, and a CRC appended high
  // byte first makes the total 0.
  uint32_t crc = 0;
  for (size_t i = 0; i < length; ++i) crc = (crc << 8) ^ crc_table[((crc >> 24) ^ data[i]) & 0xff];
  return crc;
}

extern "C" int ethercopy(unsigned char *dst, const char *text) {
  unsigned char out[6];
  const char *s = text;
  for (int i = 0; i < 6; ++i) {
    // Groups are one or more hex digits separated by ':', so "0:1a:2:3:4:5" is accepted. Leading
    // zeros pass as long as the value stays within 0xff.
    if (i > 0 && *s++ != ':') return -1;
    unsigned v = 0;
    int digits = 0;
    for (int d; (d = vela::hex::digit(*s)) >= 0; ++s, ++digits) {
      v = v * 16 + static_cast<unsigned>(d);
      if (v > 0xff) return -1;
    }
    if (digits == 0) return -1;
    out[i] = static_cast<unsigned char>(v);
  }
  // Anything after the sixth group, such as a seventh, is refused. dst changes only once the whole
  // text has parsed.
  if (*s != '\0') return -1;
  std::memcpy(dst, out, sizeof out);
  return 0;
}

extern "C" int ipcopy(unsigned char *dst, const char *text) {
  unsigned char out[4];
  const char *s = text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0 && *s++ != '.') return -1;
    unsigned v = 0;
    int digits = 0;
    for (; *s >= '0' && *s <= '9'; ++s, ++digits) {
      v = v * 10 + static_cast<unsigned>(*s - '0');
      if (v > 255) return -1;
    }
    if (digits == 0) return -1;
    out[i] = static_cast<unsigned char>(v);
  }
  if (*s != '\0') return -1;
  std::memcpy(dst, out, sizeof out);
  return 0;
}

extern "C" const char *strip_path(const char *path) {
  // A forward slash wins even when a backslash follows it, so "dir/x\y" yields "x\y".
  if (const char *slash = std::strrchr(path, '/')) return slash + 1;
  if (const char *back = std::strrchr(path, '\\')) return back + 1;
  return path;
}

extern "C" int update_param(unsigned char *area, const char *param, const char *value) {
  const Param *p = find_param(param);
  if (!p) {
    std::fprintf(stderr, "Unknown parameter \"%s\"\n", param);
    return 1;
  }
  while (*value == ' ' || *value == '\t') ++value;
  std::string_view v(value);
  // Changes go to a copy first, so that a refused value leaves the image as it was.
  static Area work;
  // `area` must hold at least PARAM_AREA_SIZE bytes. Every change is made to this copy and reaches
  // `area` only at the end.
  std::memcpy(work.data(), area, work.size());
  unsigned char *w = work.data();
  int rc = 0;
  switch (p->kind) {
    case Kind::serial:
      rc = set_serial(w, v);
      break;
    case Kind::mac:
      if (ethercopy(w + p->offset, value) != 0) {
        std::fprintf(stderr, "Bad MAC address \"%s\" (expected nn:nn:nn:nn:nn:nn, hexadecimal)\n",
                     value);
        rc = 1;
      }
      break;
    case Kind::ip:
      if (ipcopy(w + p->offset, value) != 0) {
        std::fprintf(stderr, "Bad address \"%s\" for %s (expected n.n.n.n, each 0 to 255)\n",
                     value, p->name);
        rc = 1;
      }
      break;
    case Kind::dhcpvendor:
    case Kind::text:
      store_text(w + p->offset, p->size, v);
      break;
    case Kind::key:
      rc = set_key(w, trim_trailing_blanks(v));
      break;
    case Kind::key2:
      rc = set_key2(w, trim_trailing_blanks(v));
      break;
    case Kind::features:
      std::fputs("Field 'features' can not be set by value, use explicit commands instead!\n",
                 stderr);
      rc = 1;
      break;
    case Kind::flag:
      rc = set_flag(w, *p, v);
      break;
    case Kind::hwrev: {
      // Pads with '0' characters rather than NUL, so "12" becomes "12" followed by fourteen '0's.
      // A longer value is cut at 16.
      std::memset(w + p->offset, '0', p->size);
      std::memcpy(w + p->offset, v.data(), std::min(v.size(), p->size));
      break;
    }
    case Kind::file:
      rc = set_file(w, value);
      break;
  }
  // An unknown name or refused value returns 1, set_file's errors return 2, and in either case
  // `area` is untouched.
  if (rc != 0) return rc;
  // The magic is written on every change, so after any successful update an image that lacked it
  // passes area_valid.
  for (int i = 0; i < 4; ++i)
    w[layout::magic + i] = static_cast<unsigned char>(layout::magic_value >> (8 * i));
  // The CRC covers everything before the checksum, magic included. It is stored high byte first so
  // that area_valid's CRC over the whole area comes out 0.
  uint32_t crc = crc_calculate(w, layout::checksum);
  for (int i = 0; i < 4; ++i)
    w[layout::checksum + i] = static_cast<unsigned char>(crc >> (24 - 8 * i));
  std::memcpy(area, w, work.size());
  return 0;
}
