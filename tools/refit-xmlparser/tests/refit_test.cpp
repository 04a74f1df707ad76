// refit-xmlparser run as a process on small documents of each kind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vela_test.hpp"

namespace {

using vela::test::bin;
using vela::test::read_file;
using vela::test::Result;
using vela::test::TempDir;
using vela::test::write_file;

// The second conf-file has no file element and still gets its own conflist line. The file
// element's text never appears in that output. For velaconf, the value " a b " comes out trimmed
// and quoted as "a b". A parameter with no value prints as EMPTY="". The parameter with no name
// prints nothing.
const std::string conf_doc = R"(<?xml version="1.0"?>
<configurations>
  <configuration-files>
    <conf-file><file>vela.conf</file><from>/srv/a.conf</from><to>/etc/a.conf</to><size>10</size>
      <crc>123</crc><md5>aaaa</md5><moddate>2004-05-06</moddate></conf-file>
    <conf-file><from>/srv/b</from><to>/etc/b</to><size>2</size><crc>0</crc><md5>bb</md5>
      <moddate>2004-01-01</moddate></conf-file>
  </configuration-files>
  <configuration filename="vela.conf">
    <parameter><name>HOST</name><value> a b </value></parameter>
    <parameter><name>EMPTY</name></parameter>
    <parameter><value>orphan</value></parameter>
  </configuration>
  <update>yes</update>
</configurations>
)";

// Each file element gives one tab-separated line in the order from, to, size, crc, md5, moddate.
// The count attribute must be present, as the DocumentErrors cases show.
const std::string list_doc = R"(<filelist count="2">
  <version><type>VelaOne</type><revision>12</revision></version>
  <sw-key>00112233</sw-key>
  <file><from>bin/app</from><to>/usr/bin/app</to><size>100</size><crc>1</crc><md5>m1</md5>
    <moddate>d1</moddate></file>
  <file><from>lib/x.so</from><to>/lib/x.so</to><size>200</size><crc>2</crc><md5>m2</md5>
    <moddate>d2</moddate></file>
</filelist>
)";

// The version here has no revision, so typerev prints only the type line. Each add-on file line
// starts with its revision, 7 here.
const std::string addon_doc = R"(<addonlist count="1"><version><type>VelaOne</type></version>
<addon-key type="AES">KEY</addon-key>
<file><revision>7</revision><from>a/b</from><to>b</to><size>5</size><crc>0</crc><md5>m</md5>
<moddate>d</moddate></file>
</addonlist>
)";

// Runs the built binary with `args`, feeding `input` on standard input; the Result carries the
// exit status and both output streams.
Result refit(const std::vector<std::string> &args, const std::string &input = "") {
  std::vector<std::string> argv = {bin("refit-xmlparser")};
  argv.insert(argv.end(), args.begin(), args.end());
  return vela::test::run(argv, input);
}

// Long and short option spellings are mixed across the cases, so both forms of each command are
// exercised.
TEST(RefitXmlparser, EveryCommand) {
  struct command_case {
    const std::string *doc;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {&conf_doc, {"-c", "conflist"},
       "/srv/a.conf\t/etc/a.conf\t10\t123\taaaa\t2004-05-06\n/srv/b\t/etc/b\t2\t0\tbb\t2004-01-01\n"},
      {&conf_doc, {"--config-file", "velaconf"}, "HOST=\"a b\"\nEMPTY=\"\"\n"},
      {&conf_doc, {"-c", "upgrade"}, "yes\n"},
      {&list_doc, {"-l", "files"},
       "bin/app\t/usr/bin/app\t100\t1\tm1\td1\nlib/x.so\t/lib/x.so\t200\t2\tm2\td2\n"},
      {&list_doc, {"-l", "key"}, "sw-key: 00112233\n"},
      {&list_doc, {"--list-file", "typerev"}, "type: VelaOne\nrevision: 12\n"},
      {&addon_doc, {"-a", "files"}, "7\ta/b\tb\t5\t0\tm\td\n"},
      {&addon_doc, {"--addon-file", "key"}, "addon-key: KEY\n"},
      {&addon_doc, {"-a", "typerev"}, "type: VelaOne\n"},
  };
  // One directory serves every case: doc.xml is rewritten before each run.
  TempDir dir;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    write_file(dir / "doc.xml", *c.doc);
    auto args = c.args;
    // The input option comes after the command and subcommand, so option order after the command
    // is exercised too.
    args.insert(args.end(), {"-i", dir / "doc.xml"});
    auto r = refit(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    // The same from standard input, named "-" or by default.
    EXPECT_EQ(refit({c.args[0], c.args[1], "-i", "-", "-o", "-"}, *c.doc).out, c.out);
    // With no -i at all, the input must default to standard input and give the same lines.
    EXPECT_EQ(refit(c.args, *c.doc).out, c.out);
  }
}

// The add-on list comes from vbc_xml's own output, not a handwritten document.
TEST(RefitXmlparser, ReadsTheAddonListOfVbcXml) {
  TempDir dir;
  write_file(dir / "config.xml", R"(<configurations><version><revision>3.1</revision>
    <sw-key type="AES">K1</sw-key></version><filelist count="3">
    <file type="module"><name>m/one</name><size>1</size><md5>a1</md5><moddate>t1</moddate></file>
    <file type="kernel"><name>vmlinux</name><size>2</size><md5>a2</md5><moddate>t2</moddate></file>
    <file type="module"><name>m/two</name><size>3</size><md5>a3</md5><moddate>t3</moddate></file>
    </filelist></configurations>)");
  auto add = vela::test::run({bin("vbc_xml"), "--addonlist", dir / "config.xml"});
  ASSERT_EQ(add.status, 0) << add.err;
  // Every module of the one file element gets its own line, each with the revision.
  auto r = refit({"-a", "files"}, add.out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "3.1\tm/one\tone\t1\t00000\ta1\tt1\n3.1\tm/two\ttwo\t3\t00000\ta3\tt3\n");
  EXPECT_EQ(refit({"-a", "key"}, add.out).out, "addon-key: K1\n");
  EXPECT_EQ(refit({"-a", "typerev"}, add.out).out, "type: VelaOne\n");
}

// The old content of the output path is 1000 '#' characters. The new output is far shorter, so
// this run must leave nothing of that old content behind.
TEST(RefitXmlparser, OutputFileIsReplaced) {
  TempDir dir;
  write_file(dir / "doc.xml", list_doc);
  write_file(dir / "out", std::string(1000, '#'));
  auto r = refit({"-l", "key", "-i", dir / "doc.xml", "-o", dir / "out"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(dir / "out"), "sw-key: 00112233\n");
  r = refit({"-l", "key", "-i", dir / "doc.xml", "-o", dir / "no/such/out"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot open output file"), std::string::npos);
  // /dev/full opens without error but every write to it fails with ENOSPC, so the failure must be
  // reported from the writing step.
  r = refit({"-l", "key", "-i", dir / "doc.xml", "-o", "/dev/full"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("writing the output: No space left"), std::string::npos) << r.err;
  // A missing input is a status-1 error reported on standard error.
  r = refit({"-l", "key", "-i", dir / "none.xml", "-o", dir / "out2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error opening input file: No such file"), std::string::npos);
}

// 3000 entries of about 90 bytes each take the document past 100 KiB. The input must therefore be
// consumed in many reads before the parse can finish.
TEST(RefitXmlparser, LargeDocumentIsReadWhole) {
  std::string doc = "<filelist count=\"3000\">\n";
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    const std::string n = std::to_string(i);
    doc += "<file><from>f" + n + "</from><to>t" + n + "</to><size>" + n +
           "</size><crc>0</crc><md5>d41d8cd98f00b204e9800998ecf8427e</md5><moddate>x</moddate></file>\n";
    expected += "f" + n + "\tt" + n + "\t" + n + "\t0\td41d8cd98f00b204e9800998ecf8427e\tx\n";
  }
  doc += "</filelist>\n";
  ASSERT_GT(doc.size(), 102400u);
  auto r = refit({"-l", "files"}, doc);
  EXPECT_EQ(r.status, 0) << r.err;
  // EXPECT_TRUE is used instead of EXPECT_EQ so a failure does not print both 3000-line strings.
  EXPECT_TRUE(r.out == expected);
}

// Each case expects status 1, an error message containing `err`, and exactly `out` on standard
// output. The last three cases show that lines printed before the parse failure stay on standard
// output. The long-text cases show limits of 511 characters for a from field and 1023 for sw-key.
TEST(RefitXmlparser, DocumentErrors) {
  struct error_case {
    std::vector<std::string> args;
    std::string doc;
    std::string err;
    std::string out = "";  // printed before the error
  } cases[] = {
      {{"-c", "velaconf"}, "<configuration filename=\"x\"/>",
       "state 'unknown': expected: 'configurations' got 'configuration'"},
      {{"-l", "files"}, "<addonlist count=\"1\"/>", "state 'unknown': expected: 'filelist' got 'addonlist'"},
      {{"-a", "files"}, "<filelist count=\"1\"/>", "state 'unknown': expected: 'addonlist' got 'filelist'"},
      {{"-l", "files"}, "<filelist/>", "start_element: Failed to get attribute 'count'\n"},
      {{"-c", "velaconf"}, "<configurations><configuration/></configurations>",
       "start_element: Failed to get attribute 'filename'\n"},
      {{"-c", "upgrade"}, "<configurations><update>y<b/></update></configurations>",
       "state 'illegal': expected: 'unknown' got 'b'"},
      {{"-c", "conflist"}, "<configurations><configuration-files><conf-file><file>f<x/></file>"
       "</conf-file></configuration-files></configurations>",
       "state 'file': expected: 'unknown' got 'x'"},
      {{"-l", "files"}, "<filelist count=\"1\"><file><revision>1</revision></file></filelist>",
       "state 'file': expected: 'file' got 'revision'"},
      {{"-l", "files"}, "<filelist count=\"1\"><addon-key/></filelist>",
       "state 'filelist': expected: 'file' got 'addon-key'"},
      {{"-a", "typerev"}, "<addonlist count=\"1\"><version><revision>1</revision></version></addonlist>",
       "state 'version': expected: 'type' got 'revision'"},
      {{"-c", "upgrade"}, "<configurations><bogus/></configurations>",
       "state 'configurations': expected: 'configurations' got 'bogus'"},
      {{"-l", "files"}, "<filelist count=\"1\"><file><from>" + std::string(512, 'f') +
       "</from></file></filelist>", "text of 'from' is longer than 511 characters"},
      {{"-l", "key"}, "<filelist count=\"1\"><sw-key>" + std::string(1024, 'k') + "</sw-key></filelist>",
       "text of 'sw-key' is longer than 1023 characters"},
      {{"-l", "key"}, "<filelist count=\"1\"><sw-key>k</sw-key>", "*** parse: no element found at line 1",
       "sw-key: k\n"},
      {{"-l", "key"}, "<filelist count=\"1\"><sw-key>k</sw-key><file></filelist>",
       "*** parse: mismatched tag at line 1", "sw-key: k\n"},
      {{"-l", "key"}, "", "*** parse: no element found"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.doc.substr(0, 100));
    auto r = refit(c.args, c.doc);
    EXPECT_EQ(r.status, 1);
    // The message is matched as a substring, so whatever prefixes it is not compared here.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  // Checked once on its own: an error message carries the program name and then the source file
  // name.
  auto r = refit({"-c", "velaconf"}, "<configuration filename=\"x\"/>");
  EXPECT_NE(r.err.find("refit-xmlparser: parser.cpp:"), std::string::npos) << r.err;
}

// -h prints the usage on standard output. --help exits with status 0. Each bad command line exits
// with status 1, writes nothing to standard output and puts the full usage text on standard error.
TEST(RefitXmlparser, CommandLine) {
  const auto usage = refit({"-h"}).out;
  // rfind at position 0 succeeds only when the usage text begins with this header.
  EXPECT_EQ(usage.rfind("usage: refit-xmlparser <command> [subcommand] [OPTIONS]\ncommands:\n", 0), 0u);
  EXPECT_NE(usage.find("  --output-file, -o\tOutput file ('-' for stdout)\n\n"), std::string::npos);
  EXPECT_EQ(refit({"--help"}).status, 0);
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{}, {"-a", "files", "-l", "key"}, {"-c", "files"}, {"-l"},
        {"-q"}, {"-i", "x"}, {"-l", "key", "extra"}}) {
    std::string line;
    for (const auto &a : args) line += a + " ";
    SCOPED_TRACE(line);
    auto r = refit(args, list_doc);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(usage), std::string::npos);
  }
}

}  // namespace
