// The descriptor reader of libvbc, and the state machine core it shares with refit-xmlparser.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "vela/xml_reader.hpp"
#include "vela_test.hpp"
#include "xml.h"

namespace {

using vela::test::TempDir;
using vela::test::write_file;

const std::string config = R"(<?xml version="1.0" encoding="ISO-8859-1"?>
<configurations>
  <version>
    <type>VelaOne</type>
    <revision> 1.2.3 </revision>
    <sw-key type="AES">00112233445566778899AABBCCDDEEFF</sw-key>
  </version>
  <configuration>
    <parameter><name>HOST</name><value>  a b  </value></parameter>
    <parameter><name>PORT</name><value>8080</value></parameter>
  </configuration>
  <filelist count="3">
    <file type="module"><name>dir/sub/app</name><size>1234</size>
      <md5>0123456789abcdef0123456789abcdef</md5><moddate>2004-05-06</moddate></file>
    <file type="kernel"><name>vmlinux</name><size>99</size><md5>ffff</md5>
      <moddate>2004-01-01</moddate></file>
    <file type="module-extra"><name>lib/b &amp; c.so</name><size>7</size><md5>aaaa</md5>
      <moddate>2003-12-31</moddate></file>
  </filelist>
</configurations>
)";

struct captured {
  int rc = 0;
  std::string out, err;
};

// Runs `f` with standard output and error going to files, and returns what it wrote.
template <class F>
captured capture(F &&f) {
  std::fflush(stdout);
  std::fflush(stderr);
  FILE *o = std::tmpfile(), *e = std::tmpfile();
  const int saved_out = dup(1), saved_err = dup(2);
  dup2(fileno(o), 1);
  dup2(fileno(e), 2);
  captured c;
  c.rc = f();
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  for (auto [file, text] : {std::pair{o, &c.out}, std::pair{e, &c.err}}) {
    std::rewind(file);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) text->append(buf, n);
    std::fclose(file);
  }
  return c;
}

struct doc_file {
  TempDir dir;
  std::string path;
  explicit doc_file(const std::string &text) : path(dir / "config.xml") { write_file(path, text); }
};

std::vector<std::string> names(vbc_xml_file *list) {
  std::vector<std::string> n;
  for (; list && list->name; ++list) n.push_back(list->name);
  return n;
}

// Parses the shared sample and checks that the list keeps document order, decodes "&amp;" in a
// name to "&" and ends with an entry whose name is null. Freeing through a pointer to the list
// nulls it, and a second free or a null argument is accepted.
TEST(VbcXml, FileListHoldsEveryFileInOrder) {
  doc_file d(config);
  vbc_xml_file *list = vbc_xml_get_filelist(d.path.c_str());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(names(list), (std::vector<std::string>{"dir/sub/app", "vmlinux", "lib/b & c.so"}));
  EXPECT_STREQ(list[0].size, "1234");
  EXPECT_STREQ(list[0].md5, "0123456789abcdef0123456789abcdef");
  EXPECT_STREQ(list[0].type, "module");
  EXPECT_STREQ(list[0].moddate, "2004-05-06");
  EXPECT_STREQ(list[2].type, "module-extra");
  EXPECT_EQ(list[3].name, nullptr);
  vbc_xml_free_filelist(&list);
  EXPECT_EQ(list, nullptr);
  vbc_xml_free_filelist(&list);
  vbc_xml_free_filelist(nullptr);
}

// Counts pass with blanks around the digits. A count above the number of files keeps them all, and
// "0" keeps none.
TEST(VbcXml, ListsKeepAtMostTheirCountAndAddUp) {
  // A list keeps at most "count" files (written with or without blanks around it); the files
  // of a second list follow those of the first.
  const std::string three = R"(<file type="a"><name>one</name><size>1</size></file>
      <file type="a"><name>two</name></file><file type="a"><name>three</name></file>)";
  struct Case {
    std::string count;
    std::vector<std::string> names;
  } cases[] = {
      {"3", {"one", "two", "three"}},
      {"5", {"one", "two", "three"}},
      {"2", {"one", "two"}},
      {" 2", {"one", "two"}},
      {"1 ", {"one"}},
      {"\t 1\n", {"one"}},
      {"0", {}},
      {"  0  ", {}},
  };
  for (const Case &c : cases) {
    doc_file d("<configurations><filelist count=\"" + c.count + "\">" + three +
               "</filelist></configurations>");
    vbc_xml_file *list = vbc_xml_get_filelist(d.path.c_str());
    ASSERT_NE(list, nullptr) << "count '" << c.count << "'";
    EXPECT_EQ(names(list), c.names) << "count '" << c.count << "'";
    vbc_xml_free_filelist(&list);
  }
  // Any of these counts makes the whole read fail with a null result rather than an empty list.
  for (const char *bad : {"", " ", "1 2", "+1", "0x1", "1.0"}) {
    doc_file d(std::string("<configurations><filelist count=\"") + bad + "\">" + three +
               "</filelist></configurations>");
    EXPECT_EQ(vbc_xml_get_filelist(d.path.c_str()), nullptr) << "count '" << bad << "'";
  }

  // The first list, limited to 1, keeps only "one". The second, limited to " 2 ", adds "three" and
  // "four" after it and drops "five".
  doc_file d(R"(<configurations><filelist count="1"><file type="a"><name>one</name></file>
      <file type="a"><name>two</name></file></filelist>
      <filelist count=" 2 "><file type="b"><name>three</name></file>
      <file type="b"><name>four</name></file><file type="b"><name>five</name></file></filelist>
      </configurations>)");
  vbc_xml_file *list = vbc_xml_get_filelist(d.path.c_str());
  EXPECT_EQ(names(list), (std::vector<std::string>{"one", "three", "four"}));
  vbc_xml_free_filelist(&list);

  // A document with no file list still gives a list, holding only the terminating entry.
  doc_file none("<configurations><version><type>x</type></version></configurations>");
  list = vbc_xml_get_filelist(none.path.c_str());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list[0].name, nullptr);
  vbc_xml_free_filelist(&list);
}

// Ten thousand files check that the list grows past any small fixed size and keeps order. File i
// carries size i*7, so file 3 must read "21".
TEST(VbcXml, TenThousandFiles) {
  std::string doc = "<configurations><filelist count=\"10000\">\n";
  for (int i = 0; i < 10000; ++i)
    doc += "<file type=\"module\"><name>dir/file" + std::to_string(i) +
           "</name><size>" + std::to_string(i * 7) + "</size><md5>d41d8cd98f00b204e9800998ecf8427e</md5>"
           "<moddate>2004-05-06</moddate></file>\n";
  doc += "</filelist></configurations>\n";
  doc_file d(doc);
  vbc_xml_file *list = vbc_xml_get_filelist(d.path.c_str());
  ASSERT_NE(list, nullptr);
  int n = 0;
  for (; list[n].name; ++n) {
    ASSERT_EQ(list[n].name, "dir/file" + std::to_string(n));
    ASSERT_EQ(list[n].size, std::to_string(n * 7));
  }
  EXPECT_EQ(n, 10000);
  vbc_xml_free_filelist(&list);
}

// Values and the revision lose their outer blanks and keep inner ones: "  a b  " prints as HOST="a
// b" and " 1.2.3 " as "1.2.3". Each parameter prints as NAME="value" on its own line.
TEST(VbcXml, PrintsParametersAndRevisions) {
  doc_file d(config);
  auto conf = capture([&] { return vbc_xml_print_vela_conf(d.path.c_str()); });
  EXPECT_EQ(conf.rc, 0);
  EXPECT_EQ(conf.out, "HOST=\"a b\"\nPORT=\"8080\"\n");
  auto rev = capture([&] { return vbc_xml_print_revision(d.path.c_str()); });
  EXPECT_EQ(rev.rc, 0);
  EXPECT_EQ(rev.out, "1.2.3\n");

  // A name without a value still ends its line; a value without a name is left out.
  doc_file odd(R"(<configurations><configuration><parameter><name>A</name></parameter>
      <parameter><value>lost</value></parameter><parameter><name>B</name><value>2</value>
      </parameter></configuration></configurations>)");
  conf = capture([&] { return vbc_xml_print_vela_conf(odd.path.c_str()); });
  EXPECT_EQ(conf.rc, 0);
  EXPECT_EQ(conf.out, "A=\"\"\nB=\"2\"\n");
}

// The filler sits inside an XML comment, so it moves the value's offset without changing the
// document's content. The value starts at fixed + pad. The smallest pad puts the 4096 boundary two
// bytes past the value's end, and the largest puts it one byte before the value starts. Every byte
// of the value, newline included, gets a turn at the split.
TEST(VbcXml, TextSplitAcrossReadsStaysWhole) {
  // Whatever byte of the text the 4096-byte reads end at, the value comes out the same.
  const std::string head = "<configurations><!--";
  const std::string middle = "--><configuration><parameter><name>HOST</name><value>";
  const std::string value = " alpha   beta\ngamma ";
  const std::size_t fixed = head.size() + middle.size();
  for (std::size_t pad = 4096 - fixed - value.size() - 2; pad < 4096 - fixed + 2; ++pad) {
    SCOPED_TRACE(pad);
    const std::string doc = head + std::string(pad, 'x') + middle + value +
                            "</value></parameter></configuration></configurations>";
    doc_file d(doc);
    auto conf = capture([&] { return vbc_xml_print_vela_conf(d.path.c_str()); });
    ASSERT_EQ(conf.rc, 0);
    ASSERT_EQ(conf.out, "HOST=\"alpha   beta\ngamma\"\n");
  }
}

// A text shorter than VBC_XML_TEXT_MAX is copied whole. A longer one leaves both buffers holding
// "previous", yet both calls still return 0, and the revision call reports "not copied" on
// standard error.
TEST(VbcXml, RevisionAndKeyLimits) {
  for (std::size_t len : {1u, 63u, 64u, 200u}) {
    SCOPED_TRACE(len);
    const std::string text(len, 'r');
    doc_file d("<configurations><version><revision>" + text + "</revision><sw-key type=\"AES\">" +
               text + "</sw-key></version></configurations>");
    char rev[VBC_XML_TEXT_MAX] = "previous";
    char key[VBC_XML_TEXT_MAX] = "previous";
    auto r = capture([&] { return vbc_xml_get_revision(d.path.c_str(), rev); });
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(vbc_xml_get_sw_key(d.path.c_str(), key), 0);
    const std::string expected = len < VBC_XML_TEXT_MAX ? text : "previous";
    EXPECT_EQ(rev, expected);
    EXPECT_EQ(key, expected);
    EXPECT_EQ(ptrRevisionStr, rev);
    if (len >= VBC_XML_TEXT_MAX) {
      EXPECT_NE(r.err.find("not copied"), std::string::npos);
    }
  }
}

// Each document must make the file list read fail with the given message on standard error. The
// first two cases share one document and check two parts of the same message.
TEST(VbcXml, DocumentErrorsFailWithTheirMessage) {
  const std::string long_text(1024, 't');
  // 512 digits is one past the 511-character attribute limit.
  const std::string long_attr(512, '1');
  struct error_case {
    std::string doc;
    std::string message;
  } cases[] = {
      {"<config/>", "state_error: xml.cpp:"},
      {"<config/>", "state 'unknown': expected: 'configurations' got 'config'"},
      {"<configurations><bogus/></configurations>",
       "state 'configurations': expected: 'configurations' got 'bogus'"},
      {"<configurations><version><type><b/></type></version></configurations>",
       "state 'type': expected: 'unknown' got 'b'"},
      {"<configurations><filelist count=\"1\"><name/></filelist></configurations>",
       "state 'filelist': expected: 'filelist' got 'name'"},
      {"<configurations><filelist count=\"1\"><file type=\"m\"><name>a<i/></name></file>"
       "</filelist></configurations>",
       "state 'name': expected: 'unknown' got 'i'"},
      {"<configurations><filelist><file type=\"m\"/></filelist></configurations>",
       "libvbc:start_element: start_element: Failed to get attribute 'count'"},
      {"<configurations><filelist count=\"2x\"/></configurations>", "'count' is not a number"},
      {"<configurations><filelist count=\"-1\"/></configurations>", "'count' is not a number"},
      {"<configurations><filelist count=\"" + long_attr + "\"/></configurations>",
       "attribute 'count' is longer than 511 characters"},
      {"<configurations><filelist count=\"1\"><file><name>a</name></file></filelist>"
       "</configurations>",
       "Failed to get attribute 'type'"},
      {"<configurations><version><sw-key>k</sw-key></version></configurations>",
       "Failed to get attribute 'type'"},
      {"<configurations><filelist count=\"1\"><file type=\"m\"><size>1</size></file>"
       "</filelist></configurations>",
       "a file of the list has no name"},
      {"<configurations><filelist count=\"1\"><file type=\"m\"><name>" + long_text +
           "</name></file></filelist></configurations>",
       "libvbc:char_data: text of 'name' is longer than 1023 characters"},
      {"<configurations><version></configurations>",
       "libvbc:vbc_xml_parse: *** parse: mismatched tag at line 1"},
      {"<configurations><version>", "*** parse: "},
      {"", "*** parse: no element found"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.doc.substr(0, 120));
    doc_file d(c.doc);
    vbc_xml_file *list = nullptr;
    auto r = capture([&] {
      list = vbc_xml_get_filelist(d.path.c_str());
      return list ? 0 : -1;
    });
    EXPECT_EQ(list, nullptr);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // A nameless file only breaks the file list, so that document could still print its
    // configuration. Every other document must also make the configuration printer return -1.
    if (c.message.find("no name") != std::string::npos) continue;  // only lists need names
    auto p = capture([&] { return vbc_xml_print_vela_conf(d.path.c_str()); });
    EXPECT_EQ(p.rc, -1);
  }
  // The longest text that fits is read whole.
  doc_file fits("<configurations><filelist count=\"1\"><file type=\"m\"><name>" +
                long_text.substr(1) + "</name></file></filelist></configurations>");
  vbc_xml_file *list = vbc_xml_get_filelist(fits.path.c_str());
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(std::string(list[0].name), long_text.substr(1));
  vbc_xml_free_filelist(&list);
}

// A missing file fails with -1 and the system's message after the path.
TEST(VbcXml, UnreadableFile) {
  TempDir dir;
  char rev[VBC_XML_TEXT_MAX];
  auto r = capture([&] { return vbc_xml_get_revision((dir / "none.xml").c_str(), rev); });
  EXPECT_EQ(r.rc, -1);
  EXPECT_NE(r.err.find("libvbc:vbc_xml_get_revision: Failed to open config " + (dir / "none.xml") +
                       ": No such file or directory"),
            std::string::npos);
  EXPECT_EQ(vbc_xml_get_filelist(dir.path().c_str()), nullptr);  // a folder reads with an error
}

// Every cut of the sample before its last '>' is refused, from the empty document on. The trailing
// newline is left out of the complete copy.
TEST(VbcXml, EveryPrefixOfADocumentIsRefused) {
  const std::size_t end = config.rfind('>') + 1;
  for (std::size_t n = 0; n < end; ++n) {
    doc_file d(config.substr(0, n));
    vbc_xml_file *list = nullptr;
    capture([&] {
      list = vbc_xml_get_filelist(d.path.c_str());
      return 0;
    });
    ASSERT_EQ(list, nullptr) << "prefix of " << n << " bytes";
  }
  doc_file whole(config.substr(0, end));
  vbc_xml_file *list = vbc_xml_get_filelist(whole.path.c_str());
  EXPECT_EQ(names(list).size(), 3u);
  vbc_xml_free_filelist(&list);
}

// States 2 to stack_depth + 1 are entered and pushed, and one push past stack_depth is refused.
// parent() then gives the last state pushed. Popping them all returns to state 2, the first
// pushed, and one more pop is refused.
TEST(XmlMachine, StackBoundsAndText) {
  vela::xml::machine m(1);
  for (int i = 0; i < vela::xml::stack_depth; ++i) {
    m.enter(i + 2);
    ASSERT_TRUE(m.push());
  }
  EXPECT_FALSE(m.push());
  EXPECT_EQ(m.parent(), vela::xml::stack_depth + 1);
  for (int i = 0; i < vela::xml::stack_depth; ++i) ASSERT_TRUE(m.pop());
  EXPECT_EQ(m.state(), 2);
  EXPECT_FALSE(m.pop());

  // White space at the ends of the whole text goes, however the pieces fall.
  for (const std::vector<std::string> &pieces :
       {std::vector<std::string>{"  a", " ", "b \n"}, {"\n", "  a b", "  "}, {"a ", "b"}}) {
    // The text is cleared before each set of pieces, so nothing carries over between them.
    m.clear_text();
    for (const auto &p : pieces) ASSERT_TRUE(m.add_text(p.data(), static_cast<int>(p.size())));
    EXPECT_EQ(m.text(), "a b");
  }
  m.clear_text();
  // text_capacity - 1 characters fill the buffer exactly. Blanks after them are taken because
  // trailing space is dropped anyway, but " y" is refused and the stored text stays as it was.
  const std::string full(vela::xml::text_capacity - 1, 'x');
  EXPECT_TRUE(m.add_text(full.data(), static_cast<int>(full.size())));
  EXPECT_TRUE(m.add_text("   \n", 4));  // trailing blanks never count
  EXPECT_FALSE(m.add_text(" y", 2));
  EXPECT_STREQ(m.c_text(), full.c_str());

  // The attributes come as name/value pairs ended by a null. With "type" given twice, the first
  // value is returned.
  const char *atts[] = {"type", "first", "type", "second", "n", "", nullptr};
  vela::xml::attribute_field f;
  EXPECT_EQ(vela::xml::get_attribute(atts, "type", f), vela::xml::lookup::found);
  EXPECT_STREQ(f.data(), "first");
  EXPECT_EQ(vela::xml::get_attribute(atts, "count", f), vela::xml::lookup::missing);
  // An index past the end of the table gives "illegal" instead of reading beyond it.
  EXPECT_EQ(vela::xml::state_name(std::vector<const char *>{"a", nullptr}, 2), std::string("illegal"));
  EXPECT_EQ(vela::xml::state_name(std::vector<const char *>{"a"}, 9), std::string("illegal"));
}

}  // namespace
