// paramtool against parameter areas made by the test's own builder, on regular image files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "area_builder.hpp"
#include "paramtool.h"
#include "vela_test.hpp"

using areatest::AreaBuilder;
using areatest::reference_crc;
using areatest::sealed;
using vela::test::bin;
using vela::test::read_file;
using vela::test::run;
using vela::test::write_file;
using namespace std::string_literals;

namespace {

// Each test gets a fresh BoxEnv named box; main_path and backup_path name the two area image files
// under its dev directory, and the tool runs against those files.
class Paramtool : public ::testing::Test {
 protected:
  // Creates the dev directory that both area files go into. The mkdir result is ignored, so a
  // directory that already exists is not a failure.
  void SetUp() override { ::mkdir((box / "dev").c_str(), 0755); }
  std::string main_path() const { return box / "dev/mtd2"; }
  std::string backup_path() const { return box / "dev/mtd3"; }
  // Writes both area images before a run. Tests call this again before each case because the
  // previous run may have changed the main area.
  void areas(const std::string &main, const std::string &backup) {
    write_file(main_path(), main);
    write_file(backup_path(), backup);
  }
  // Puts the paramtool binary's path in front of the arguments and runs it, returning its exit
  // status and captured stdout and stderr.
  vela::test::Result tool(std::vector<std::string> args) {
    args.insert(args.begin(), bin("paramtool"));
    return run(args);
  }
  // Reads one parameter with -r and returns stdout. A non-zero status is recorded as a failure,
  // but the output is still returned so the caller's comparison also reports it.
  std::string print(const std::string &param) {
    auto r = tool({"-r", param});
    EXPECT_EQ(r.status, 0) << param << ": " << r.err;
    return r.out;
  }
  vela::test::BoxEnv box;
};

// Where two areas differ ("" when they do not).
std::string difference(const std::string &got, const std::string &want) {
  // Sizes are compared first, so the byte loop never reads past the shorter string.
  if (got.size() != want.size())
    return "size " + std::to_string(got.size()) + " instead of " + std::to_string(want.size());
  // Only the first differing byte is reported, e.g. "byte 762 is 1 instead of 0", which points at
  // the field that was written wrongly.
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != want[i])
      return "byte " + std::to_string(i) + " is " + std::to_string(uint8_t(got[i])) +
             " instead of " + std::to_string(uint8_t(want[i]));
  // An empty result means equal; callers compare it with "" so a failure message carries the
  // location.
  return "";
}

}  // namespace

// Checks the tool's crc_calculate against the reference implementation on the nine-digit check
// string and on 5000 random bytes.
TEST(ParamtoolCrc, MatchesCheckValueAndIndependentCrc) {
  EXPECT_EQ(reference_crc("123456789"), 0x89A1897Fu);
  const std::string check = "123456789";
  EXPECT_EQ(crc_calculate(reinterpret_cast<const unsigned char *>(check.data()), check.size()),
            0x89A1897Fu);
  // The fixed seed gives the same data on every run, so a failure reproduces.
  std::mt19937 rng(7);
  std::string data(5000, '\0');
  for (auto &c : data) c = static_cast<char>(rng());
  EXPECT_EQ(crc_calculate(reinterpret_cast<const unsigned char *>(data.data()), data.size()),
            reference_crc(data));
  // An area sealed with its checksum has a CRC of 0 over all of it.
  EXPECT_TRUE(sealed(AreaBuilder::provisioned().valid()));
}

TEST(ParamtoolParse, AddressesParseWholeOrNotAtAll) {
  // Single-digit groups and mixed-case hex are accepted. Five or seven groups, a group above 0xff,
  // a non-hex digit, an empty group and empty text are all refused.
  struct Case {
    const char *text;
    bool mac_ok;
    std::string mac;
  } macs[] = {
      {"00:1a:2B:3c:4d:5e", true, std::string("\x00\x1a\x2b\x3c\x4d\x5e", 6)},
      {"0:1:a:ff:10:7", true, std::string("\x00\x01\x0a\xff\x10\x07", 6)},
      {"00:11:22:33:44", false, {}},
      {"00:11:22:33:44:100", false, {}},  // above 0xff
      {"00:11:22:33:44:55:66", false, {}},
      {"00:11:22:33:44:5g", false, {}},
      {"00:11:22:33::55", false, {}},
      {"", false, {}},
  };
  for (const auto &c : macs) {
    // The output is pre-filled with 9s, so a refused parse that wrote part of its result shows up
    // through out[0].
    unsigned char out[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_EQ(ethercopy(out, c.text), c.mac_ok ? 0 : -1) << c.text;
    if (c.mac_ok) {
      EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 6), c.mac) << c.text;
    } else {
      EXPECT_EQ(out[0], 9) << c.text;  // untouched on refusal
    }
  }
  // An address needs exactly four dot-separated groups of 0..255 and nothing after them. A sign,
  // an empty group or a fifth group is refused.
  struct IpCase {
    const char *text;
    bool ok;
  } ips[] = {{"192.168.1.10", true}, {"0.0.0.0", true}, {"255.255.255.255", true},
             {"1.2.3", false},       {"1.2.3.256", false}, {"1.2.3.4x", false},
             {"1.2.3.4.5", false},   {"-1.2.3.4", false},  {"1..3.4", false}};
  for (const auto &c : ips) {
    unsigned char out[4] = {9, 9, 9, 9};
    EXPECT_EQ(ipcopy(out, c.text), c.ok ? 0 : -1) << c.text;
    if (!c.ok) {
      EXPECT_EQ(out[0], 9) << c.text;
    }
  }
  unsigned char ip[4];
  ASSERT_EQ(ipcopy(ip, "192.168.1.10"), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(ip), 4), "\xc0\xa8\x01\x0a");

  // strip_path keeps what follows the last '/' or '\', or the whole string when there is neither.
  EXPECT_STREQ(strip_path("/tmp/a/b.bin"), "b.bin");
  EXPECT_STREQ(strip_path("C:\\dir\\b.bin"), "b.bin");
  EXPECT_STREQ(strip_path("b.bin"), "b.bin");
}

// Reads each named parameter from a fully provisioned area. Names match regardless of case, as
// SERIAL and System2 show.
TEST_F(Paramtool, PrintsEveryParameter) {
  auto area = AreaBuilder::provisioned().valid();
  // Identical valid areas, so no warning is expected and stderr must stay empty.
  areas(area, area);
  struct Case {
    const char *param, *out;
  } cases[] = {
      {"serial", "VO1-000123456\n"},
      {"SERIAL", "VO1-000123456\n"},
      {"mac", "00:1a:2b:3c:4d:5e\n"},
      {"dhcpvendor", "vela-box\n"},
      {"system", "PAL\n"},
      {"video", "composite\n"},
      {"audio", "stereo\n"},
      {"vga", "tvb800X600\n"},
      {"System2", "NTSC\n"},
      {"video2", "RGB\n"},
      {"audio2", "AC3\n"},
      {"vga2", "1024X768X60\n"},
      {"ip", "192.168.1.10\n"},
      {"mask", "255.255.255.0\n"},
      {"server", "10.0.0.1\n"},
      {"gateway", "192.168.1.1\n"},
      {"dns", "8.8.4.4\n"},
      {"hwrev", "2100000000000000\n"},
      {"debug", "trace\n"},
      {"features", "0000008000000102\n"},
      {"pppoe", "false\n"},
      {"staticip", "true\n"},
      {"bridging", "true\n"},
  };
  for (const auto &c : cases) {
    auto r = tool({"-r", c.param});
    EXPECT_EQ(r.status, 0) << c.param << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.param;
    EXPECT_EQ(r.err, "") << c.param;
  }
  // The key records: the 3-byte first value from its first non-zero 4-byte group, the second
  // value whole.
  EXPECT_EQ(print("key"), "0004" "00010001" "0100" + std::string(32, '1') + std::string(480, '2') + "\n");
  // An empty stored-file area is reported on stderr but is not an error: status 0 and nothing on
  // stdout.
  auto r = tool({"-r", "file"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "File area is empty\n");
  // Names outside the table print nothing; key2 is written only.
  for (const char *name : {"colour", "key2"}) {
    // Names that cannot be read exit with status 1 and print nothing on stdout.
    r = tool({"-r", name});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.out, "") << name;
  }
}

// AreaBuilder() without provisioning gives an area of erased 0xff bytes; each field then prints in
// its erased form.
TEST_F(Paramtool, ErasedFieldsPrintNothingOrTheirErasedValue) {
  auto area = AreaBuilder().valid();
  areas(area, area);
  // Erased text and flag fields print nothing, not even a newline.
  for (const char *param : {"system", "video", "audio", "vga", "system2", "video2", "audio2",
                            "vga2", "debug", "features", "pppoe", "staticip", "bridging"})
    EXPECT_EQ(print(param), "") << param;
  // hwrev differs from the other text fields: when erased it prints a bare newline.
  EXPECT_EQ(print("hwrev"), "\n");
  // Address fields print their erased 0xff bytes as an address.
  EXPECT_EQ(print("ip"), "255.255.255.255\n");
  EXPECT_EQ(print("mac"), "ff:ff:ff:ff:ff:ff\n");
  // No 4-byte group is zero, so each key record prints its full 256-byte field: 0100 followed by
  // 512 'F' digits.
  EXPECT_EQ(print("key"), "0100" + std::string(512, 'F') + "0100" + std::string(512, 'F') + "\n");
}

// Each case writes one parameter into a fresh provisioned area. The whole main area is then
// compared with the base plus exactly the expected change, so a stray write anywhere else also
// fails.
TEST_F(Paramtool, WritesEveryParameterAndNothingElse) {
  const AreaBuilder base = AreaBuilder::provisioned();
  // The cases show the limits. The serial prefix takes up to 12 characters and the suffix up to
  // 18. A value without '-' changes only the prefix, and leading blanks are skipped. dhcpvendor,
  // video and debug are cut to 30, 24 and 8 characters. hwrev is padded with '0' or cut to 16
  // characters.
  struct Case {
    const char *param, *value;
    // Edits a copy of base into what the area must look like after the write.
    std::function<void(AreaBuilder &)> expect;
    const char *printed;  // what -r prints afterwards (null: not printable)
  } cases[] = {
      {"serial", "AB12-XYZ789", [](AreaBuilder &b) { b.text(6, 13, "AB12").text(19, 19, "XYZ789"); },
       "AB12-XYZ789\n"},
      {"serial", "NEW1", [](AreaBuilder &b) { b.text(6, 13, "NEW1"); }, "NEW1-000123456\n"},
      {"Serial", " \tABCDEFGHIJKL-123456789012345678",
       [](AreaBuilder &b) { b.text(6, 13, "ABCDEFGHIJKL").text(19, 19, "123456789012345678"); },
       "ABCDEFGHIJKL-123456789012345678\n"},
      {"mac", "0:1:a:FF:10:7", [](AreaBuilder &b) { b.put(0, std::string("\0\1\x0a\xff\x10\7", 6)); },
       "00:01:0a:ff:10:07\n"},
      {"dhcpvendor", "v23456789012345678901234567890",
       [](AreaBuilder &b) { b.text(776, 30, "v23456789012345678901234567890"); },
       "v23456789012345678901234567890\n"},
      {"dhcpvendor", "x234567890123456789012345678901",  // 31: the first 30 are kept
       [](AreaBuilder &b) { b.text(776, 30, "x23456789012345678901234567890"); },
       "x23456789012345678901234567890\n"},
      {"system", "  SECAM", [](AreaBuilder &b) { b.text(550, 16, "SECAM"); }, "SECAM\n"},
      {"video", "RF,21,composite,and-more-x",
       [](AreaBuilder &b) { b.text(566, 24, "RF,21,composite,and-more"); },
       "RF,21,composite,and-more\n"},
      {"audio", "mono", [](AreaBuilder &b) { b.text(590, 16, "mono"); }, "mono\n"},
      {"vga", "c640X480", [](AreaBuilder &b) { b.text(606, 24, "c640X480"); }, "c640X480\n"},
      {"system2", "PAL", [](AreaBuilder &b) { b.text(630, 16, "PAL"); }, "PAL\n"},
      {"video2", "SVIDEO", [](AreaBuilder &b) { b.text(646, 24, "SVIDEO"); }, "SVIDEO\n"},
      {"audio2", "DTS", [](AreaBuilder &b) { b.text(670, 16, "DTS"); }, "DTS\n"},
      {"vga2", "w", [](AreaBuilder &b) { b.text(686, 24, "w"); }, "w\n"},
      {"debug", "verbose12", [](AreaBuilder &b) { b.text(754, 8, "verbose1"); }, "verbose1\n"},
      {"ip", "10.1.2.3", [](AreaBuilder &b) { b.put(710, "\x0a\x01\x02\x03"); }, "10.1.2.3\n"},
      {"mask", "255.0.0.0", [](AreaBuilder &b) { b.put(714, std::string("\xff\0\0\0", 4)); },
       "255.0.0.0\n"},
      {"server", "1.1.1.1", [](AreaBuilder &b) { b.put(718, "\1\1\1\1"); }, "1.1.1.1\n"},
      {"gateway", "10.1.2.254", [](AreaBuilder &b) { b.put(722, "\x0a\x01\x02\xfe"); },
       "10.1.2.254\n"},
      {"dns", "9.9.9.9", [](AreaBuilder &b) { b.put(726, "\x09\x09\x09\x09"); }, "9.9.9.9\n"},
      {"hwrev", "12", [](AreaBuilder &b) { b.put(730, "1200000000000000"); }, "1200000000000000\n"},
      {"hwrev", "ABCDEFGHIJKLMNOPQ", [](AreaBuilder &b) { b.put(730, "ABCDEFGHIJKLMNOP"); },
       "ABCDEFGHIJKLMNOP\n"},
      {"pppoe", "true", [](AreaBuilder &b) { b.put(762, "\x01"); }, "true\n"},
      {"staticip", "false", [](AreaBuilder &b) { b.put(762, std::string("\0", 1)); }, "false\n"},
      {"bridging", "false", [](AreaBuilder &b) { b.put(763, std::string("\0", 1)); }, "false\n"},
      {"key", "00030100010002ABcd   ",
       [](AreaBuilder &b) {
         // Each key value is right-aligned in its 256-byte field: the 3-byte first value ends at
         // 38+253+3 = 294, and the 2-byte second value ends at 294+254+2 = 550. Both fields are
         // zeroed first, and the value's trailing spaces are accepted.
         b.fill(38, 512, '\0').put(38 + 253, "\x01\x00\x01"s).put(294 + 254, "\xab\xcd");
       },
       nullptr},
      {"key", "00000000", [](AreaBuilder &b) { b.fill(38, 512, '\0'); }, nullptr},
      {"key2", "001000112233445566778899aabbccddeeff ",
       [](AreaBuilder &b) {
         // key2 replaces only the first 16 bytes of the second key field. There is no fill, so the
         // rest of that field stays as provisioned.
         b.put(294, "\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff"s);
       },
       nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.param) + "=" + c.value);
    // Both areas are restored from base for each case, because the previous case changed the main
    // area.
    areas(base.valid(), base.valid());
    auto r = tool({"-w", c.param, "-v", c.value});
    // ASSERT ends the whole test on a refused write, since the later checks would read an
    // unwritten area.
    ASSERT_EQ(r.status, 0) << r.err;
    // want starts as a copy of base, so expect only adds the change.
    AreaBuilder want = base;
    c.expect(want);
    auto got = read_file(main_path());
    // The tool must reseal the main area after each write.
    EXPECT_TRUE(sealed(got));
    EXPECT_EQ(difference(got, want.valid()), "");
    EXPECT_EQ(read_file(backup_path()), base.valid());  // only with -update-default
    // Key values do not print back as written: reading starts the first value at its first
    // non-zero 4-byte group and prints the second value whole, and key2 cannot be read at all.
    if (c.printed) {
      EXPECT_EQ(print(c.param), c.printed);
    }
  }
}

// Starts from an erased area, writes one flag, then checks the raw byte and how the other flag
// that shares that byte reads.
TEST_F(Paramtool, FlagsOnAnErasedByte) {
  // pppoe and staticip share byte 762. On an erased byte, pppoe=true gives 0x01 and staticip=true
  // gives 0x02, so the other flag then reads false. pppoe=false gives 0xfe, leaving staticip
  // reading true.
  struct Case {
    const char *param, *value;
    size_t offset;
    unsigned char byte;
    const char *other, *other_printed;
  } cases[] = {
      {"pppoe", "true", 762, 0x01, "staticip", "false\n"},
      {"pppoe", "false", 762, 0xfe, "staticip", "true\n"},
      {"staticip", "true", 762, 0x02, "pppoe", "false\n"},
      {"bridging", "true", 763, 0x01, "pppoe", ""},  // byte 762 stays erased
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.param) + "=" + c.value);
    // A fresh erased pair for each case, so each write starts from 0xff.
    areas(AreaBuilder().valid(), AreaBuilder().valid());
    // Erased flags print nothing before the write.
    EXPECT_EQ(print(c.param), "");
    auto r = tool({"-w", c.param, "-v", c.value});
    ASSERT_EQ(r.status, 0) << r.err;
    // Only the byte at the offset is checked here; other tests compare whole areas.
    EXPECT_EQ(static_cast<unsigned char>(read_file(main_path())[c.offset]), c.byte);
    EXPECT_EQ(print(c.other), c.other_printed);
  }
}

// A key printed with -r and written back with -w must restore all 512 key bytes, including the
// leading zero groups that printing dropped.
TEST_F(Paramtool, KeyRecordPrintedAndWrittenBackStoresTheSameBytes) {
  AreaBuilder keyed = AreaBuilder::provisioned();
  // Zeroes both key fields. It then puts four zeros at relative offset 200 with 00 07 00 09 after
  // them at 204, and 255 bytes of 0x5a after a zero byte at 294.
  keyed.fill(38, 512, '\0').put(38 + 200, "\x00\x00\x00\x00\x00\x07\x00\x09"s)  // zeros in front
      .put(294 + 1, std::string(255, '\x5a'));
  areas(keyed.valid(), keyed.valid());
  std::string record = print("key");
  ASSERT_FALSE(record.empty());
  // Drops the trailing newline so the record can be passed back as a -v value.
  record.pop_back();
  EXPECT_EQ(record.substr(0, 4), "0034");  // from the group at 204 to the end: 52 bytes
  // The write goes into a provisioned area whose key differs, so equality proves that every key
  // byte was written.
  areas(AreaBuilder::provisioned().valid(), AreaBuilder::provisioned().valid());
  auto r = tool({"-w", "key", "-v", record});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(main_path()).substr(38, 512), keyed.raw().substr(38, 512));
}

// Each refused value or bad usage must leave both area files unchanged, byte for byte. Value
// errors and -w without -v exit 1; no arguments, or -i alone, exit 2.
TEST_F(Paramtool, RefusedValuesLeaveTheAreaAlone) {
  // Key rules shown: each record is a 4-digit hex byte count followed by exactly that many bytes
  // in hex. The count may be at most 256, since 0x101 is refused, and key2 takes exactly 16 bytes,
  // since 15 and 17 are refused.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *message;
  } cases[] = {
      {{"-w", "features", "-v", "1"}, 1,
       "Field 'features' can not be set by value, use explicit commands instead!"},
      {{"-w", "pppoe", "-v", "yes"}, 1, "Value for pppoe can only be true or false!"},
      {{"-w", "staticip", "-v", "TRUE"}, 1, "Value for staticip can only be true or false!"},
      {{"-w", "bridging", "-v", ""}, 1, "Value for bridging can only be true or false!"},
      {{"-w", "key", "-v", "0001AB0001"}, 1, "Bad key"},      // second record cut short
      {{"-w", "key", "-v", "0001AB0001CDEF"}, 1, "Bad key"},  // one byte too many
      {{"-w", "key", "-v", "0001AG0001CD"}, 1, "Bad key"},
      {{"-w", "key", "-v", "0101" + std::string(514, 'A') + "0000"}, 1, "Bad key"},  // 257 bytes
      {{"-w", "key2", "-v", "000F" + std::string(30, '0')}, 1, "Bad key"},
      {{"-w", "key2", "-v", "0010" + std::string(34, '0')}, 1, "Bad key"},
      {{"-w", "serial", "-v", "ABCDEFGHIJKLM-1"}, 1, "does not fit"},            // 13 characters
      {{"-w", "serial", "-v", "A-1234567890123456789"}, 1, "does not fit"},      // 19 characters
      {{"-w", "serial", "-v", "AB-CD!"}, 1, "Bad serial number"},
      {{"-w", "serial", "-v", "-CD"}, 1, "Bad serial number"},
      {{"-w", "mac", "-v", "00:11:22:33:44"}, 1, "Bad MAC address"},
      {{"-w", "mac", "-v", "00:11:22:33:44:100"}, 1, "Bad MAC address"},
      {{"-w", "ip", "-v", "1.2.3"}, 1, "Bad address"},
      {{"-w", "dns", "-v", "1.2.3.256"}, 1, "Bad address"},
      {{"-w", "gateway", "-v", "1.2.3.4x"}, 1, "Bad address"},
      {{"-w", "colour", "-v", "red"}, 1, "Unknown parameter"},
      {{"-w", "serial"}, 1, "usage: "},
      {{}, 2, "usage: "},
      {{"-i"}, 2, "usage: "},
  };
  const std::string area = AreaBuilder::provisioned().valid();
  for (const auto &c : cases) {
    std::string shown;
    // Each argument is cut to 40 characters in the trace, because key values run to hundreds of
    // hex digits.
    for (const auto &a : c.args) shown += a.substr(0, 40) + " ";
    SCOPED_TRACE(shown);
    areas(area, area);
    auto r = tool(c.args);
    EXPECT_EQ(r.status, c.status);
    // The test only requires the message to appear somewhere in stderr, since other text such as
    // the usage may surround it.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(read_file(main_path()), area);
    EXPECT_EQ(read_file(backup_path()), area);
  }
  // A refused write value is followed by the usage text.
  areas(area, area);
  auto r = tool({"-w", "pppoe", "-v", "maybe"});
  EXPECT_NE(r.err.find("usage: "), std::string::npos);
  // The usage text lists each parameter with the values it accepts.
  EXPECT_NE(r.err.find("  staticip   true/false\n"), std::string::npos);
}

// Covers how the tool chooses between the main area (mtd2) and the backup (mtd3). The two are told
// apart here by their serial prefixes, MAIN and BACK.
TEST_F(Paramtool, MainAndBackupAreas) {
  AreaBuilder main = AreaBuilder::provisioned(), backup = AreaBuilder::provisioned();
  main.text(6, 13, "MAIN");
  backup.text(6, 13, "BACK");
  const char *warning = "Warning: CRC error in main parameter area, system default area used\n";

  // A valid main area is used as it is.
  areas(main.valid(), backup.valid());
  auto r = tool({"-r", "serial"});
  EXPECT_EQ(r.out, "MAIN-000123456\n");
  EXPECT_EQ(r.err, "");

  // Any flipped bit of the main area sends the tool to the backup.
  for (size_t at : {size_t(0), size_t(38), size_t(1014), size_t(65528), size_t(65535)}) {
    areas(main.damaged(at), backup.valid());
    r = tool({"-r", "serial"});
    EXPECT_EQ(r.status, 0) << at;
    EXPECT_EQ(r.out, "BACK-000123456\n") << at;
    // Falling back to the backup is not an error: status 0 and a single warning line.
    EXPECT_EQ(r.err, warning) << at;
  }

  // A write repairs the main area from the backup; the backup stays as it was.
  areas(main.damaged(), backup.valid());
  r = tool({"-w", "mac", "-v", "02:00:00:00:00:01"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "Warning: CRC error in main parameter area, repairing from the system default area\n");
  // The repaired main area is the backup's content plus the new MAC, so the MAIN serial is gone.
  AreaBuilder repaired = backup;
  repaired.put(0, "\x02\x00\x00\x00\x00\x01"s);
  EXPECT_EQ(difference(read_file(main_path()), repaired.valid()), "");
  EXPECT_EQ(read_file(backup_path()), backup.valid());

  // Both damaged: the three lines and status 2, unless -i.
  areas(main.damaged(), backup.damaged());
  r = tool({"-r", "serial"});
  // Without -i, two damaged areas mean status 2 and nothing on stdout.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "FATAL ERROR! Checksum error in both MAIN and BACKUP parameter areas\n"
            "  System is unusable, MAC address and serial number can not be trusted\n"
            "  (to ignore the checksum test, use the -i switch)\n");
  // -i makes the tool read the damaged main area as it is, giving its MAIN serial.
  r = tool({"-r", "serial", "-i"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "MAIN-000123456\n");
  // -i also allows a write, and the write reseals the main area.
  r = tool({"-i", "-w", "serial", "-v", "FIXED-1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(sealed(read_file(main_path())));
  EXPECT_EQ(print("serial"), "FIXED-1\n");

  // -update-default writes the backup too, after the main area; any other -u argument does not.
  areas(main.valid(), backup.valid());
  // "-uxyz" must not count as -update-default, so the backup must stay unchanged.
  r = tool({"-w", "hwrev", "-v", "3", "-uxyz"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(backup_path()), backup.valid());
  r = tool({"-w", "serial", "-v", "BOTH-2", "-update-default"});
  ASSERT_EQ(r.status, 0) << r.err;
  // That line is the only stderr output of a successful -update-default.
  EXPECT_EQ(r.err, "Now updating the system default area...\n");
  // The backup becomes an exact copy of the newly written main area.
  EXPECT_EQ(read_file(backup_path()), read_file(main_path()));
  EXPECT_TRUE(sealed(read_file(backup_path())));

  // A missing main area.
  ::unlink(main_path().c_str());
  // A missing main area is fatal with status 2 even though the backup is valid. The message names
  // the path, followed by the system error text.
  r = tool({"-r", "serial"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Unable to open (r) parameter device area \"" + main_path() + "\": "),
            std::string::npos)
      << r.err;
}

// The magic at 65528 is part of validity: an area with a correct checksum but a different magic is
// treated like a damaged one.
TEST_F(Paramtool, AreaWithoutItsMagicIsNotValid) {
  AreaBuilder backup = AreaBuilder::provisioned();
  backup.text(6, 13, "BACK");
  // An area whose checksum holds but whose magic is another: zeroed flash (the CRC of zeros is
  // 0), and a sealed area with a wrong magic.
  std::string wrong_magic = AreaBuilder::provisioned().raw();
  // Builds a provisioned area with a different magic, then reseals it. The CRC of bytes 0..65531
  // is stored most-significant byte first at 65532..65535, so the CRC over the whole area becomes
  // 0.
  wrong_magic.replace(65528, 4, "1asG");
  const uint32_t crc = reference_crc(std::string_view(wrong_magic).substr(0, 65532));
  for (int i = 0; i < 4; ++i) wrong_magic[65532 + i] = static_cast<char>(crc >> (24 - 8 * i));
  // Guards the construction: without a zero CRC the cases would fail on the checksum and never
  // test the magic.
  ASSERT_EQ(reference_crc(wrong_magic), 0u);
  struct Case {
    const char *what;
    std::string main;
  } cases[] = {{"zeroed", std::string(65536, '\0')}, {"wrong magic", wrong_magic}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    areas(c.main, backup.valid());
    auto r = tool({"-r", "serial"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "BACK-000123456\n");
    EXPECT_EQ(r.err, "Warning: CRC error in main parameter area, system default area used\n");
    // A write repairs the main area from the backup, and the backup gets the backup's values.
    r = tool({"-w", "hwrev", "-v", "42", "-update-default"});
    ASSERT_EQ(r.status, 0) << r.err;
    AreaBuilder repaired = backup;
    repaired.put(730, "4200000000000000");
    EXPECT_EQ(difference(read_file(main_path()), repaired.valid()), "");
    EXPECT_EQ(difference(read_file(backup_path()), repaired.valid()), "");
  }
  // Two zeroed areas both fail the magic check, so the fatal path is taken even though each CRC is
  // 0.
  areas(std::string(65536, '\0'), std::string(65536, '\0'));
  auto r = tool({"-r", "mac"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("FATAL ERROR! Checksum error in both"), std::string::npos) << r.err;
}

// Stores a file in the area's file section, then reads it back both as a listing and as a copy.
TEST_F(Paramtool, StoredFile) {
  const std::string area = AreaBuilder::provisioned().valid();
  vela::test::TempDir files;
  std::mt19937 rng(3);
  // make writes size random bytes to a file in files and returns them for comparison. The shared
  // rng makes each file's content differ.
  auto make = [&](const std::string &name, size_t size) {
    std::string data(size, '\0');
    for (auto &c : data) c = static_cast<char>(rng());
    write_file(files / name, data);
    return data;
  };
  const std::string name20 = "abcdefghij0123456789";  // the longest name
  // 64512 bytes fill the data region from 1014 up to 65526.
  std::string data = make(name20, 64512);               // the largest file

  areas(area, area);
  auto r = tool({"-w", "FILE", "-v", files / name20});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string got = read_file(main_path());
  EXPECT_TRUE(sealed(got));
  EXPECT_EQ(got.substr(806, 4), "\x00\xfc\x00\x00"s);  // 64512 bytes at offset 0
  // The name is stored with its terminating zero in a 21-byte slot, so 20 characters is the
  // longest name.
  EXPECT_EQ(got.substr(810, 21), name20 + '\0');
  EXPECT_EQ(got.substr(1014, 64512), data);
  // The 182 bytes after this 26-byte entry hold seven more entries of that size, and they must
  // stay as provisioned.
  EXPECT_EQ(got.substr(806 + 26, 182), area.substr(806 + 26, 182));  // other entries untouched
  r = tool({"-r", "file"});
  // The listing prints the name, a tab and the size.
  EXPECT_EQ(r.out, name20 + "\t64512\n");

  vela::test::TempDir out;
  // With -v, "-r file" looks up the stored file by the path's base name and copies it to that
  // path.
  r = tool({"-r", "file", "-v", out / name20});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(out / name20), data);

  // The copy (perhaps the masked key) is its owner's alone, whatever the umask and whatever the
  // mode of a file it replaces.
  const mode_t umask_before = ::umask(0);
  ::unlink((out / name20).c_str());
  // The first pass creates the copy. The second replaces the file the first pass left at 0666.
  // Both must end at 0600 even though the umask is 0.
  for (bool exists : {false, true}) {
    r = tool({"-r", "file", "-v", out / name20});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat((out / name20).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "existed: " << exists;
    EXPECT_EQ(read_file(out / name20), data);
    ::chmod((out / name20).c_str(), 0666);
  }
  ::umask(umask_before);

  // Each error exits with status 2 and leaves the main area as it was after the store. The
  // (make(...), path) form creates the file first and then yields its path.
  struct Case {
    std::vector<std::string> args;
    const char *message;
  } errors[] = {
      {{"-w", "file", "-v", files / "missing"}, "Error opening input file"},
      {{"-w", "file", "-v", (make("big", 64513), files / "big")},
       "is too big (64512 bytes available)"},
      {{"-w", "file", "-v", (make(name20 + "k", 10), files / (name20 + "k"))},
       "Error: File name to long (max 20)"},
      {{"-w", "file", "-v", files.path() + "/"}, "Error"},
      {{"-r", "file", "-v", out / (name20 + "k")}, "Error: File name to long (max 20)"},
      {{"-r", "file", "-v", out / "other"}, "Error: File other not stored in flash"},
      {{"-r", "file", "-v", out.path() + "/missing/" + name20}, "Error opening output file"},
  };
  // The area holding the stored file, read after the successful write, is what each error case is
  // compared against.
  const std::string stored = read_file(main_path());
  for (const auto &c : errors) {
    SCOPED_TRACE(c.args[1] + " " + c.args[3]);
    r = tool(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(read_file(main_path()), stored);
  }
}

TEST_F(Paramtool, ImageFileKeepsWhatFollowsTheArea) {
  // An image of a whole 128 KiB partition, prepared on a PC: no erase, the rest is kept.
  const std::string tail(65536, '\x5c');
  // The main image is 128 KiB: an erased area followed by 64 KiB of 0x5c, which the tool must not
  // touch.
  areas(AreaBuilder().valid() + tail, AreaBuilder().valid());
  ::chmod(main_path().c_str(), 0640);
  auto r = tool({"-w", "serial", "-v", "PC1-42"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string got = read_file(main_path());
  ASSERT_EQ(got.size(), 131072u);
  // Only the first 64 KiB is the area, and only it must be sealed.
  EXPECT_TRUE(sealed(got.substr(0, 65536)));
  EXPECT_EQ(got.substr(65536), tail);
  struct stat st {};
  ASSERT_EQ(::stat(main_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(print("serial"), "PC1-42\n");
}
