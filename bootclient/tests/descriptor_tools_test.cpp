// The programs vbc_xml, cbcdecode and the head-end's cts_encrypt, run as processes.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "vela_test.hpp"

namespace {

using vela::test::bin;
using vela::test::read_file;
using vela::test::run;
using vela::test::TempDir;
using vela::test::write_file;

// The key as 32 hex digits, the bytes 0x00 to 0x0F in order; the key-file test below writes these
// same sixteen bytes raw, so both key forms must decrypt to the same text.
const std::string key_hex = "000102030405060708090A0B0C0D0E0F";
const std::string usage =
    "usage: cbcdecode {-a <ascii-key> | -f <key-file>} <input file> <output file>\n";

// Seeded generator, so the same seed always gives the same text; each character is the low byte of
// a 32-bit draw, so any byte value, NUL included, can appear.
std::string random_text(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto &c : s) c = static_cast<char>(rng());
  return s;
}

// Encrypts `plain` with the head-end's encryptor into dir/name.
std::string encrypt(const TempDir &dir, const std::string &plain, const std::string &name) {
  // Every call writes its plaintext to dir/plain, overwriting the previous one; only the encrypted
  // file's name differs between calls.
  write_file(dir / "plain", plain);
  // A failure here is recorded with EXPECT, not ASSERT, so the path is still returned and the
  // caller's later checks fail on their own.
  auto r = run({bin("cts_encrypt"), key_hex, dir / "plain", dir / name});
  EXPECT_EQ(r.status, 0) << r.err;
  return dir / name;
}

TEST(CbcdecodeTool, DecryptsWithKeyTextOrKeyFile) {
  TempDir dir;
  // 3 MiB plus 5 bytes: 3145733 leaves 5 bytes past a multiple of 16, so the input does not end on
  // a block boundary.
  const std::string plain = random_text(3 * 1024 * 1024 + 5, 1);
  const std::string enc = encrypt(dir, plain, "big.enc");
  // The encrypted file is exactly 16 bytes longer than the plaintext, here 3145749 bytes.
  EXPECT_EQ(read_file(enc).size(), plain.size() + 16);

  auto r = run({bin("cbcdecode"), "-a", key_hex, enc, dir / "out"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Compared with EXPECT_TRUE on == so a failure does not print two multi-megabyte strings.
  EXPECT_TRUE(read_file(dir / "out") == plain);

  // The key file holds the raw key bytes; a longer existing output is truncated.
  std::string raw;
  // The raw bytes 0 to 15, the same key that key_hex spells in hex.
  for (int i = 0; i < 16; ++i) raw += static_cast<char>(i);
  write_file(dir / "key.bin", raw);
  const std::string small = "<configurations/>\n";
  const std::string small_enc = encrypt(dir, small, "small.enc");
  // The long option name, writing over "out", which still holds the 3 MiB result: equality with
  // the short text shows the old content was truncated.
  r = run({bin("cbcdecode"), "--file-key", dir / "key.bin", small_enc, dir / "out"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir / "out"), small);
  // The key option may come after the two file names.
  r = run({bin("cbcdecode"), small_enc, dir / "out2", "--ascii-key", key_hex});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir / "out2"), small);
}

TEST(CbcdecodeTool, CommandLineAndFailures) {
  TempDir dir;
  // The plaintext is 29 bytes, so the encrypted file is 45 bytes, which the key-file case below
  // relies on as a file that is not a 16-byte key.
  const std::string enc = encrypt(dir, "some plain text of 29 bytes..", "in.enc");
  // Ten bytes, shorter than one 16-byte block, so decryption must fail.
  write_file(dir / "short.enc", std::string(10, 'x'));
  // A well-formed 16-byte key file, used where two keys are given at once.
  write_file(dir / "key.bin", std::string(16, 'k'));
  struct tool_case {
    std::vector<std::string> args;
    int status;
    // out must match standard output exactly; err is searched for as a substring, and an empty err
    // means standard error must be empty.
    std::string out, err;  // err: a part of standard error
  } cases[] = {
      {{"-a", key_hex, enc}, 1, "", usage},
      {{"-a", key_hex, enc, dir / "o", "x"}, 1, "", usage},
      {{}, 1, "", usage},
      {{"-h", "a", "b", "c"}, 0, usage, ""},
      {{"--help", "a", "b", "c"}, 0, usage, ""},
      {{"-x", key_hex, enc, dir / "o"}, 1, "", "Borken!\n"},
      {{"a", "b", enc, dir / "o"}, 1, "", usage},  // no key
      {{"-a", key_hex, "-a", key_hex}, 1, "", "give one key only"},
      {{"-a", key_hex, "-f", dir / "key.bin"}, 1, "", "give one key only"},
      {{"-f", dir / "nokey", enc, dir / "o"}, 1, "", "Error opening file: No such file"},
      {{"-f", enc, enc, dir / "o"}, 1, "", "key file"},  // 45 bytes: no key
      {{"-a", key_hex, dir / "missing", dir / "o"}, 1, "", "Error opening input file: No such"},
      {{"-a", key_hex, dir / "short.enc", dir / "o"}, 255, "", "File decryption failed!\n"},
      {{"-a", "00112233", enc, dir / "o"}, 255, "", "File decryption failed!\n"},
      {{"-a", key_hex, enc, dir / "no/dir/o"}, 255, "", "Error opening output file: No such"},
      {{"-a", key_hex, dir.path(), dir / "o"}, 255, "", "Failed to read input file"},
  };
  // Each case runs cbcdecode with its arguments; the joined command line goes into SCOPED_TRACE so
  // a failing case shows what it ran.
  for (const auto &c : cases) {
    std::vector<std::string> argv = {bin("cbcdecode")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string line;
    for (const auto &a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    auto r = run(argv);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
  }
  // Every case that names dir/o as output fails, so none of them may leave that file behind.
  EXPECT_FALSE(vela::test::exists(dir / "o"));
}

// Exit codes of the encryptor: 0 for help, 1 for a short key or a missing input, 2 for a wrong
// argument count.
TEST(CtsEncryptTool, HelpAndErrors) {
  TempDir dir;
  auto r = run({bin("cts_encrypt"), "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("usage: cts_encrypt"), std::string::npos);
  write_file(dir / "p", "x");
  // Four hex digits are only two key bytes.
  EXPECT_EQ(run({bin("cts_encrypt"), "0011", dir / "p", dir / "o"}).status, 1);
  EXPECT_EQ(run({bin("cts_encrypt"), key_hex, dir / "none", dir / "o"}).status, 1);
  EXPECT_EQ(run({bin("cts_encrypt"), key_hex, dir / "p"}).status, 2);  // misuse
}

// Three listed files, one of them a kernel; two names hold directories, and one holds an escaped
// ampersand, to test how names are converted in each output.
const std::string config = R"(<?xml version="1.0" encoding="ISO-8859-1"?>
<configurations>
  <version><type>VelaOne</type><revision>42</revision>
    <sw-key type="AES">00112233445566778899AABBCCDDEEFF</sw-key></version>
  <configuration>
    <parameter><name>HOST</name><value>a b</value></parameter>
  </configuration>
  <filelist count="3">
    <file type="module"><name>dir/sub/app</name><size>1234</size><md5>aaaa</md5>
      <moddate>2004-05-06</moddate></file>
    <file type="kernel"><name>vmlinux</name><size>99</size><md5>bbbb</md5>
      <moddate>2004-01-01</moddate></file>
    <file type="module-lib"><name>lib/b&amp;c.so</name><size>7</size><md5>cccc</md5>
      <moddate>2003-12-31</moddate></file>
  </filelist>
</configurations>
)";

TEST(VbcXmlTool, PrintsEachPart) {
  TempDir dir;
  write_file(dir / "config.xml", config);
  auto r = run({bin("vbc_xml"), "--config", dir / "config.xml"});
  EXPECT_EQ(r.status, 0);
  // Each parameter becomes a NAME="value" line.
  EXPECT_EQ(r.out, "HOST=\"a b\"\n");
  // A leading +vbc_xml:2 word is accepted before the option and leaves the output unchanged.
  r = run({bin("vbc_xml"), "+vbc_xml:2", "--revision", dir / "config.xml"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "42\n");
  r = run({bin("vbc_xml"), "--filelist", dir / "config.xml"});
  EXPECT_EQ(r.status, 0);
  // Every slash in a name is printed as '!' and the entity is decoded: lib/b&amp;c.so becomes
  // lib!b&c.so.
  EXPECT_EQ(r.out, "dir!sub!app 1234 aaaa module\nvmlinux 99 bbbb kernel\nlib!b&c.so 7 cccc module-lib\n");
  r = run({bin("vbc_xml"), "--addonlist", dir / "config.xml"});
  EXPECT_EQ(r.status, 0);
  // The kernel is left out, so count is 2; from keeps the full name, to its last component, both
  // re-escaped; the crc is always 00000, and the revision is printed once for the whole list.
  EXPECT_EQ(r.out,
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
            "<addonlist count=\"2\"><version>\n"
            "<type>VelaOne</type>\n"
            "</version>\n"
            "<addon-key type=\"AES\">00112233445566778899AABBCCDDEEFF</addon-key><file>\n"
            "<revision>42</revision>\n"
            "<from>dir/sub/app</from>\n<to>app</to>\n<size>1234</size>\n<crc>00000</crc>\n"
            "<md5>aaaa</md5>\n<moddate>2004-05-06</moddate>\n"
            "<from>lib/b&amp;c.so</from>\n<to>b&amp;c.so</to>\n<size>7</size>\n<crc>00000</crc>\n"
            "<md5>cccc</md5>\n<moddate>2003-12-31</moddate>\n"
            "</file>\n"
            "</addonlist>\n");
}

TEST(VbcXmlTool, RefusesWhatItCannotDo) {
  TempDir dir;
  write_file(dir / "config.xml", config);
  const std::string usage_line =
      "usage: vbc_xml [--config] [--filelist] [--revision] [--addonlist] config.xml\n";
  // No arguments, a missing file name, an unknown option and a surplus argument must each print
  // the usage line and give status 1.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{}, {"--config"}, {"--bogus", dir / "config.xml"},
        {"--config", dir / "config.xml", "x"}}) {
    std::vector<std::string> argv = {bin("vbc_xml")};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(usage_line), std::string::npos) << r.err;
  }
  // Reader failures give the library's result (-1) or 1 for a missing list.
  EXPECT_EQ(run({bin("vbc_xml"), "--config", dir / "none.xml"}).status, 255);
  // A missing file gives 255 for --config (the library's -1 as an exit status) but 1 for
  // --filelist.
  EXPECT_EQ(run({bin("vbc_xml"), "--filelist", dir / "none.xml"}).status, 1);

  // Output that cannot be written is a failure.
  for (const auto &[option, status] : {std::pair{"--config", 255}, {"--revision", 255},
                                       {"--filelist", 1}, {"--addonlist", 1}}) {
    // The shell starts the program, so it gets the emulator's words too in a cross build.
    std::string command;
    // The command words are joined with spaces for sh -c, so they are passed without quoting.
    for (const auto &word : vela::test::with_emulator({bin("vbc_xml"), option, dir / "config.xml"}))
      command += word + " ";
    // Every write to /dev/full fails, so a tool that ignored write errors would exit 0 here.
    auto r = run({"/bin/sh", "-c", command + "> /dev/full"});
    EXPECT_EQ(r.status, status) << option << r.err;
  }

  // A name longer than the program's buffers is refused, not cut.
  write_file(dir / "long.xml", "<configurations><version><revision>1</revision>"
                               "<sw-key type=\"AES\">k</sw-key></version><filelist count=\"1\">"
                               "<file type=\"module\"><name>" + std::string(256, 'n') +
                               "</name></file></filelist></configurations>");
  // 256 characters, one more than the 255 allowed.
  for (const char *option : {"--filelist", "--addonlist"}) {
    auto r = run({bin("vbc_xml"), option, dir / "long.xml"});
    EXPECT_EQ(r.status, 1);
    // A refused name produces no partial output on standard output.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("file name longer than 255 characters"), std::string::npos);
  }
}

// XML text for a value: the document carries it with its markup characters as entities.
std::string xml_text(const std::string &v) {
  // Only '<' and '&' are escaped, which is enough for element text; '>' and quotes pass unchanged.
  std::string out;
  for (char c : v) {
    if (c == '<') out += "&lt;";
    else if (c == '&') out += "&amp;";
    else out += c;
  }
  return out;
}

TEST(VbcXmlTool, ConfigLinesReadBackThroughTheShell) {
  // The start scripts source the NAME="value" lines: whatever a value holds, a real sh reads
  // back exactly that value and runs nothing.
  TempDir dir;
  // Each injection value below would create this file if the sourced line ran its text as a
  // command.
  const std::string marker = dir / "ran";
  const std::vector<std::string> values = {
      "plain value",
      "a\"b",
      "$(touch " + marker + ")",
      "`touch " + marker + "`",
      "\"; touch " + marker + "; x=\"",
      "${HOME}$1$$",
      "back\\slash\\",
      "\\\"\\$\\`",
      "'single' & <angle>",
      "\\",
  };
  // Value i becomes parameter V<i>, so the shell reads it back as $V<i>.
  std::string params;
  for (std::size_t i = 0; i < values.size(); ++i)
    params += "<parameter><name>V" + std::to_string(i) + "</name><value>" + xml_text(values[i]) +
              "</value></parameter>\n";
  write_file(dir / "config.xml",
             "<configurations><configuration>\n" + params + "</configuration></configurations>\n");
  auto r = run({bin("vbc_xml"), "--config", dir / "config.xml"});
  ASSERT_EQ(r.status, 0) << r.err;
  write_file(dir / "vela.conf", r.out);
  // The config output is sourced with '.', as the start scripts do; the path is in single quotes.
  std::string script = ". '" + (dir / "vela.conf") + "'";
  // Each value is printed followed by NUL, so values with newlines, quotes or backslashes compare
  // byte for byte.
  for (std::size_t i = 0; i < values.size(); ++i) script += "; printf '%s\\0' \"$V" + std::to_string(i) + "\"";
  auto sh = run({"/bin/sh", "-c", script});
  ASSERT_EQ(sh.status, 0) << sh.err << "\n" << r.out;
  std::string expected;
  // The expected text is built the same way: each value followed by one NUL byte.
  for (const auto &v : values) expected += v + '\0';
  EXPECT_EQ(sh.out, expected) << r.out;
  EXPECT_FALSE(vela::test::exists(marker)) << r.out;

  // A name that is not a shell variable name would run as a command: the document is refused.
  for (const char *name : {"touch x;A", "A B", "1A", "A-B"}) {
    // Each name would parse as a command or an invalid assignment if it reached the shell.
    write_file(dir / "bad.xml", std::string("<configurations><configuration><parameter><name>") +
                                    name + "</name><value>v</value></parameter></configuration>"
                                    "</configurations>");
    auto b = run({bin("vbc_xml"), "--config", dir / "bad.xml"});
    // A refused document gives 255 and prints no lines at all, not the ones before the bad name.
    EXPECT_EQ(b.status, 255) << name;
    EXPECT_EQ(b.out, "") << name;
  }
}

TEST(VbcXmlTool, AddonListWithoutKeyOrWithLongRevision) {
  // The scripts take the add-on list as printed: a key or revision that is missing or too long
  // to copy gives its element empty, and the status stays 0.
  TempDir dir;
  const std::string files =
      "<filelist count=\"1\"><file type=\"module\"><name>m/x.ko</name><size>5</size>"
      "<md5>dd</md5><moddate>d</moddate></file></filelist>";
  struct Case {
    std::string version;
    // key and revision are the texts expected inside the printed addon-key and revision elements.
    std::string key, revision;  // as printed
  } cases[] = {
      {"<revision>7</revision>", "", "7"},
      {"<revision>" + std::string(64, 'r') + "</revision><sw-key type=\"AES\">k1</sw-key>", "k1", ""},
      {"<sw-key type=\"AES\">" + std::string(64, 'k') + "</sw-key>", "", ""},
      {"", "", ""},
  };
  // Covered: a missing key, a 64-character revision, a 64-character key, and an empty version
  // element.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.version);
    write_file(dir / "d.xml", "<configurations><version>" + c.version + "</version>" + files +
                                  "</configurations>");
    auto r = run({bin("vbc_xml"), "--addonlist", dir / "d.xml"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
              "<addonlist count=\"1\"><version>\n<type>VelaOne</type>\n</version>\n"
              "<addon-key type=\"AES\">" + c.key + "</addon-key><file>\n"
              "<revision>" + c.revision + "</revision>\n"
              "<from>m/x.ko</from>\n<to>x.ko</to>\n<size>5</size>\n<crc>00000</crc>\n"
              "<md5>dd</md5>\n<moddate>d</moddate>\n</file>\n</addonlist>\n");
  }
}

}  // namespace
