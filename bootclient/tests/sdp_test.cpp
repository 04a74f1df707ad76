// The SDP parser, the lookups and the SAP header check, with their trace messages.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "mcget.h"
#include "sdp.h"
#include "carousel_fields.hpp"
#include "sdpparser.hpp"
#include "carousel_support.hpp"
#include "vela_test.hpp"

namespace {

using vela::test::entries;
using vela::test::FileSizeLimit;
using vela::test::TempDir;

using carousel_test::Sdp;
using carousel_test::traced;

// Every line type the parser reads, with two m= lines and the X-size attribute twice, so the tests
// can see which of several lines a list puts first and which one a lookup returns.
const std::string kCarousel =
    "v=0\n"
    "o=vbs 3344 17 IN IP4 10.0.0.1\n"
    "s=config-main\n"
    "i=boot server\n"
    "u=http://vbs/\n"
    "b=512\n"
    "c=IN IP4 239.1.2.3/16\n"
    "t=3000 4000\n"
    "m=application 4001 udp X-velaboot-software\n"
    "m=application 4002/2 udp X-velaboot-config extra words\n"
    "a=X-size:10000\n"
    "a=X-index:5\n"
    "a=X-size:20000\n";

// libvbc_trace_init runs once, before the first test of the suite, ahead of any parsing or any
// capture with traced().
class SdpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    libvbc_trace_init();
  }
};

// Media and attribute lists are built newest first: each new line goes to the head, so s->media is
// the 4002 line written last, and the first a= line (X-size:10000) sits two links down.
TEST_F(SdpTest, ParsesEveryLineTypeWithListsNewestFirst) {
  Sdp s(kCarousel);
  ASSERT_NE(s.p, nullptr);
  EXPECT_EQ(s->version, 0u);
  EXPECT_STREQ(s->origin.username, "vbs");
  EXPECT_STREQ(s->origin.session_id, "3344");
  EXPECT_STREQ(s->origin.session_version, "17");
  EXPECT_STREQ(s->origin.network_type, "IN");
  EXPECT_STREQ(s->origin.address_type, "IP4");
  EXPECT_STREQ(s->origin.address, "10.0.0.1");
  EXPECT_STREQ(s->name, "config-main");
  EXPECT_STREQ(s->information, "boot server");
  EXPECT_STREQ(s->uri, "http://vbs/");
  EXPECT_EQ(s->bandwidth, 512u);
  // inet_addr gives network byte order, the same order as the parsed s_addr.
  EXPECT_EQ(s->connection.address.s_addr, inet_addr("239.1.2.3"));
  EXPECT_EQ(s->connection.ttl, 16);
  // Without a second slash in the c= line, the address count stays 0 and no extra text is kept.
  EXPECT_EQ(s->connection.num_addr, 0u);
  EXPECT_EQ(s->connection.extra, nullptr);
  EXPECT_EQ(s->time.start, 3000u);
  EXPECT_EQ(s->time.stop, 4000u);

  ASSERT_NE(s->media, nullptr);
  // The format field keeps everything after the transport, blanks included.
  EXPECT_STREQ(s->media->format, "X-velaboot-config extra words");
  // A port written as 4002/2 gives port 4002 and count 2; the plain 4001 below leaves the count at
  // 0.
  EXPECT_EQ(s->media->port, 4002u);
  EXPECT_EQ(s->media->num_ports, 2u);
  ASSERT_NE(s->media->next, nullptr);
  EXPECT_STREQ(s->media->next->media, "application");
  EXPECT_EQ(s->media->next->port, 4001u);
  EXPECT_EQ(s->media->next->num_ports, 0u);
  EXPECT_STREQ(s->media->next->transport, "udp");

  EXPECT_STREQ(s->attributes->value, "X-size:20000");
  EXPECT_STREQ(s->attributes->next->next->value, "X-size:10000");
}

TEST_F(SdpTest, LookupsTakeTheLineWrittenLast) {
  Sdp s(kCarousel);
  ASSERT_NE(s.p, nullptr);
  // sdp_getattribval walks the attribute list from its head, so of the two X-size lines the
  // newest, 20000, is returned.
  EXPECT_STREQ(sdp_getattribval(s.p, "X-size"), "20000");
  EXPECT_STREQ(sdp_getattribval(s.p, "X-index"), "5");
  EXPECT_EQ(sdp_getattribval(s.p, "X-ind"), nullptr);  // the name must be followed by ":"
  EXPECT_EQ(sdp_getattribval(s.p, "X-MD5"), nullptr);
  // A long name that matches no line gives null, like any other miss.
  EXPECT_EQ(sdp_getattribval(s.p, std::string(127, 'X').c_str()), nullptr);
  EXPECT_EQ(sdp_getport(s.p, "X-velaboot-software"), 4001);
  EXPECT_EQ(sdp_getport(s.p, "X-velaboot"), 4002);  // prefix: the first in list order
  // -6 is the no-match code for ports and attributes alike, as the sdp_matchAttr misses below show
  // too.
  EXPECT_EQ(sdp_getport(s.p, "X-velaboot-serials"), -6);
  EXPECT_EQ(sdp_matchAttr(s.p, "X-size"), 0);        // a bare name matches by prefix
  EXPECT_EQ(sdp_matchAttr(s.p, "X-si"), 0);
  EXPECT_EQ(sdp_matchAttr(s.p, "X-size:20000"), 0);  // name:value matches the whole line only
  // X-size:2 is only a prefix of X-size:20000, and a name:value pattern must match the whole line,
  // so it fails.
  EXPECT_EQ(sdp_matchAttr(s.p, "X-size:2"), -6);
  EXPECT_EQ(sdp_matchAttr(s.p, "X-offset"), -6);

  // A description with only a version line has empty lists, so both lookups miss.
  Sdp bare("v=0\n");
  ASSERT_NE(bare.p, nullptr);
  EXPECT_EQ(sdp_getattribval(bare.p, "X-size"), nullptr);
  EXPECT_EQ(sdp_getport(bare.p, "X-velaboot-software"), -6);
}

TEST_F(SdpTest, ConnectionLineForms) {
  struct Case {
    const char *line;
    const char *group;
    int ttl;
    unsigned count;
    const char *extra;
  } cases[] = {
      {"c=IN IP4 239.1.2.3/16\n", "239.1.2.3", 16, 0, nullptr},
      {"c=IN IP4 239.1.2.3/0\n", "239.1.2.3", 0, 0, nullptr},
      {"c=IN IP4 239.1.2.3/255", "239.1.2.3", 255, 0, nullptr},  // ends the text
      {"c=IN IP4 239.1.2.3/16/2\n", "239.1.2.3", 16, 2, "/2"},
      {"c=IN IP4 239.1.2.3/16 \t\n", "239.1.2.3", 16, 0, nullptr},
      {"c=IN IP4 239.1.2.3/16  some extra\r\n", "239.1.2.3", 16, 0, "some extra"},
  };
  // With a count, the extra text keeps it as "/2". Text after blanks is kept without its CRLF, and
  // trailing blanks alone leave no extra text. TTLs of 0 and 255 are the accepted bounds.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    Sdp s(c.line);
    ASSERT_NE(s.p, nullptr);
    EXPECT_EQ(s->connection.address.s_addr, inet_addr(c.group));
    EXPECT_EQ(s->connection.ttl, c.ttl);
    EXPECT_EQ(s->connection.num_addr, c.count);
    if (c.extra) {
      EXPECT_STREQ(s->connection.extra, c.extra);
    } else {
      EXPECT_EQ(s->connection.extra, nullptr);
    }
  }
}

// Each failure frees the record and names its reason (empty: the step fails silently).
TEST_F(SdpTest, RefusedDescriptionsAndTheirMessages) {
  // An empty message means only the null result is checked. 99999999999 does not fit in 32 bits,
  // so v=, b=, a count and the t= timestamps refuse it. A second s=, i=, u= or c= line is refused,
  // a TTL must be 0 to 255, a count at least 1, and an m= port at most 65535.
  struct Case {
    const char *text;
    const char *message;
  } cases[] = {
      {"v=x\n", ""},
      {"v=99999999999\n", "libvbc:sdp_read_packet: : Numerical result out of range"},
      {"b=99999999999\n", "libvbc:sdp_read_packet: : Numerical result out of range"},
      {"s=a\ns=b\n", "libvbc:get_line: Destination string exists!"},
      {"i=a\ni=b\n", "libvbc:get_line: Destination string exists!"},
      {"u=a\nu=b\n", "libvbc:get_line: Destination string exists!"},
      {"o=u 1 2 ATM IP4 1.2.3.4\n", "libvbc:parse_ocsi: Unsupported network type 'ATM IP4 1.2.3.4'!"},
      {"o=u 1 2 IN IPX 1.2.3.4\n", "libvbc:parse_ocsi: Unsupported network type 'IPX 1.2.3.4'!"},
      {"o=u 1 2 IN IP6 ::1\n", "libvbc:parse_ocsi: IPv6 not supported!"},
      {"o=u 1 2 IN IP4\n", "libvbc:parse_ocsi: OCSI failed"},
      {"o=u 1 2 IN IP4 1.2.3.4", "libvbc:parse_ocsi: OCSI failed"},  // last token never closed
      {"c=ATM IP4 239.1.2.3/16\n", "libvbc:parse_connection: Unsupported address type 'ATM IP4 239.1.2.3/16'!"},
      {"c=IN IP6 ff02::1/16\n", "libvbc:parse_connection: IPv6 not supported!"},
      {"c=IN IPX 239.1.2.3/16\n", "libvbc:parse_connection: Unsupported address type 'IPX 239.1.2.3/16'!"},
      {"c=IN IP4 239.1.2.3\n", "libvbc:parse_connection: Not a multicast address?"},
      {"c=IN IP4 239.1.2.3 /16\n", "libvbc:parse_connection: Not a multicast address?"},
      {"c=IN IP4 239.1.2.300/16\n", "libvbc:parse_connection: \n*** 239.1.2.300/16 \n***"},
      {"c=IN IP4 239.1.2.3/256\n", "libvbc:parse_connection: Bad TTL"},
      {"c=IN IP4 239.1.2.3/\n", "libvbc:parse_connection: Bad TTL"},
      {"c=IN IP4 239.1.2.3/x\n", "libvbc:parse_connection: Bad TTL"},
      {"c=IN IP4 239.1.2.3/16/0\n", "Connection: num_addr"},
      {"c=IN IP4 239.1.2.3/16/99999999999\n", "libvbc:parse_connection: : Numerical result out of range"},
      {"c=IN IP4 239.1.2.3/16 x\nc=IN IP4 239.1.2.4/16\n", "libvbc:parse_connection: Destination string exists!"},
      {"t=0", "libvbc:parse_time: End of packet found in middle of time field!"},
      {"t=0\n", "libvbc:parse_time: End of packet found in middle of time field!"},
      {"t=x 1\n", "libvbc:parse_time: Invalid start timestamp!"},
      {"t=99999999999 1\n", "libvbc:parse_time: Invalid start timestamp!"},
      {"t=1 x\n", "libvbc:parse_time: Invalid stop timestamp!"},
      {"t=1 99999999999\n", "libvbc:parse_time: Invalid stop timestamp!"},
      {"m=application 70000 udp X\n", "libvbc:parse_media: : Numerical result out of range"},
      {"m=application x udp X\n", ""},
      {"m=application 4001/ udp X\n", ""},
      {"m=application 4001 udp\n", ""},
      {"m=application 4001 udp \n", ""},
      {"m=application\n", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    sdp_packet *p = nullptr;
    // traced returns what the library wrote while the lambda ran.
    std::string err = traced([&] { p = sdp_read_packet(c.text); });
    EXPECT_EQ(p, nullptr);
    // Whatever the parser returned is freed, so a case that wrongly yields a record does not leak
    // it.
    sdp_free_pkt(p);
    if (*c.message) {
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
  }
}

TEST_F(SdpTest, ScannerSkipsWhatItDoesNotRead) {
  // Unsupported letters, stray text and blank lines are passed over; the last line needs no
  // line break; an empty text is an empty description.
  std::string err;
  sdp_packet *p = nullptr;
  // The leading CRLF and the "  junk" line are passed over with "skip to next". k= and z= are
  // reported but do not fail the parse. The lone CR after v=0 ends that line, and the final a=
  // line is read without a line break.
  err = traced([&] { p = sdp_read_packet("\r\n  junk\nk=key\nz=zz\nv=0\ra=X-last"); });
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->attributes->value, "X-last");
  EXPECT_NE(err.find("libvbc:sdp_read_packet: Option 'k' not supported!"), std::string::npos);
  EXPECT_NE(err.find("libvbc:sdp_read_packet: Option 'z' not supported!"), std::string::npos);
  EXPECT_NE(err.find("libvbc:sdp_read_packet: skip to next"), std::string::npos);
  sdp_free_pkt(p);

  // An empty text still yields a record, with every field unset.
  Sdp empty("");
  ASSERT_NE(empty.p, nullptr);
  EXPECT_EQ(empty->name, nullptr);
  EXPECT_EQ(empty->media, nullptr);
}

TEST_F(SdpTest, EveryPrefixParsesOrFailsCleanly) {
  const std::string text = kCarousel + "c=IN IP4 239.9.9.9/8/3 tail\n";
  // traced wraps the whole loop, so the messages of every prefix, most of them refusals, go to its
  // capture.
  traced([&] {
    // n runs to text.size() inclusive: the first prefix is the empty text and the last is the
    // whole text.
    for (size_t n = 0; n <= text.size(); ++n) {
      std::string prefix = text.substr(0, n);  // its own allocation: overreads are caught
      sdp_packet *p = sdp_read_packet(prefix.c_str());
      // A parsed prefix must also write and print without failing; a refused one only has to come
      // back null and be freed.
      if (p) {
        TempDir dir;
        EXPECT_EQ(sdp2file((dir / "x.sdp").c_str(), p), 0);
        sdp_print_pkt(p);
      }
      sdp_free_pkt(p);
    }
  });
}

TEST_F(SdpTest, FileOutputIsExact) {
  Sdp t(
      "v=0\no=vbs 1 2 IN IP4 10.0.0.1\ns=name with blanks\nc=IN IP4 239.1.2.3/16/2\n"
      "t=0 0\nm=application 4001 udp X-velaboot-software\nm=video 5000/4 rtp fmt 1\n"
      "a=X-one:1\na=X-two:2\n");
  ASSERT_NE(t.p, nullptr);
  TempDir dir;
  ASSERT_EQ(sdp2file((dir / "out.sdp").c_str(), t.p), 0);
  // The written form differs from the input. The s= line ends in CRLF, and the c= line gives the
  // TTL, the count and then the kept "/2" text. A port with a count is written "port /count", and
  // media and attribute lines come out in list order, newest first, so reversed.
  EXPECT_EQ(vela::test::read_file(dir / "out.sdp"),
            "v=0\no=vbs 1 2 IN IP4 10.0.0.1\ns=name with blanks\r\nc=IN IP4 239.1.2.3/16 2 /2\n"
            "t=0 0\nm=video 5000 /4 rtp fmt 1\nm=application 4001 udp X-velaboot-software\n"
            "a=X-two:2\na=X-one:1\n");

  Sdp u(kCarousel);
  ASSERT_EQ(sdp2file((dir / "full.sdp").c_str(), u.p), 0);
  std::string full = vela::test::read_file(dir / "full.sdp");
  // For kCarousel the c= line is written straight after s=, ahead of i= and u=, not where the text
  // had it.
  EXPECT_NE(full.find("s=config-main\r\nc=IN IP4 239.1.2.3/16\ni=boot server\nu=http://vbs/\nt=3000 4000\n"),
            std::string::npos)
      << full;

  // A file in a directory that does not exist cannot be opened, which gives -1 and a trace line
  // naming the path.
  std::string err = traced([&] { EXPECT_EQ(sdp2file((dir / "no/such/dir.sdp").c_str(), u.p), -1); });
  EXPECT_NE(err.find("libvbc:sdp2file: Failed to open file '"), std::string::npos);
}

TEST_F(SdpTest, AFailedFileWriteLeavesThePreviousFile) {
  // A script never meets a half-written SDP file: a write that fails half-way leaves the
  // previous file as it was, and no temporary file behind.
  Sdp u(kCarousel);
  TempDir dir;
  const std::string previous = "v=0\nprevious\n";
  vela::test::write_file(dir / "app.sdp", previous);
  {
    // Inside this scope, a 40-byte FileSizeLimit makes the write of kCarousel's description fail
    // part-way.
    FileSizeLimit limit(40);
    EXPECT_EQ(sdp2file((dir / "app.sdp").c_str(), u.p), -1);
  }
  // The previous contents survive and only app.sdp is in the directory, so an unfinished write
  // neither replaces the file nor leaves anything beside it.
  EXPECT_EQ(vela::test::read_file(dir / "app.sdp"), previous);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"app.sdp"});
  // With the limit gone, the same write succeeds and replaces the file, and app.sdp is still the
  // only entry.
  EXPECT_EQ(sdp2file((dir / "app.sdp").c_str(), u.p), 0);
  EXPECT_EQ(vela::test::read_file(dir / "app.sdp").rfind("v=0\no=vbs 3344 17 ", 0), 0u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"app.sdp"});
}

TEST_F(SdpTest, WrittenFilesReadBackAsAnnounced) {
  // Announcement -> SDP file -> the record the downloader uses: every lookup answers as it did
  // on the announcement, with duplicate lines and ports with a count.
  struct Case {
    const char *media, *attributes;
  } cases[] = {
      {"m=application 4001 udp X-velaboot-software\n", "a=X-size:1\na=X-size:2\n"},
      {"m=application 4001/2 udp X-velaboot-software\n", "a=X-index:5\n"},
      {"m=application 4999 udp X-velaboot-software\nm=application 4001/3 udp X-velaboot-software\n",
       "a=X-MD5:00\na=X-index:5\na=X-MD5:11\na=X-blocksize:9\n"},
      {"m=application 4001/12 udp X-velaboot-software\nm=video 5000 rtp other\n",
       "a=X-size:3\na=X-pad\na=X-size:4\n"},
  };
  TempDir dir;
  // In the third case the announced list head is the 4001/3 line and the newest X-MD5 is 11, so
  // both records must answer 4001 and 11. X-pad has no colon, so both records give it no value.
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.media) + c.attributes);
    Sdp announced(std::string("v=0\no=vbs 1 7 IN IP4 10.0.0.1\ns=app\nc=IN IP4 239.1.2.3/16\nt=0 0\n") +
                  c.media + c.attributes);
    ASSERT_NE(announced.p, nullptr);
    ASSERT_EQ(sdp2file((dir / "app.sdp").c_str(), announced.p), 0);
    // read_sdp_file builds its lists in file order. Since sdp2file writes them newest first, the
    // record it returns has the announcement's order, not the reverse.
    sdp_packet *back = vela::vbc::read_sdp_file(vela::test::read_file(dir / "app.sdp").c_str());
    ASSERT_NE(back, nullptr);
    // X-velaboot checks the prefix rule, and "other" is a format that most cases lack, so a miss
    // must match a miss.
    for (const char *name : {"X-velaboot-software", "X-velaboot", "other"})
      EXPECT_EQ(sdp_getport(back, name), sdp_getport(announced.p, name)) << name;
    for (const char *name : {"X-size", "X-index", "X-MD5", "X-blocksize", "X-pad"}) {
      const char *want = sdp_getattribval(announced.p, name);
      const char *got = sdp_getattribval(back, name);
      EXPECT_EQ(got ? std::string(got) : "<none>", want ? std::string(want) : "<none>") << name;
    }
    // The lists themselves come back whole and in the announcement's order.
    const sdp_media *m = back->media, *n = announced->media;
    // The walk stops at the shorter list; both pointers being null afterwards proves the lists
    // have the same length.
    for (; m && n; m = m->next, n = n->next) {
      EXPECT_EQ(m->port, n->port);
      EXPECT_EQ(m->num_ports, n->num_ports);
      EXPECT_STREQ(m->format, n->format);
    }
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(n, nullptr);
    const sdp_attribute *a = back->attributes, *b = announced->attributes;
    for (; a && b; a = a->next, b = b->next) EXPECT_STREQ(a->value, b->value);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
    sdp_free_pkt(back);
  }
  // Files written before, in the same form, read the same way.
  sdp_packet *old = vela::vbc::read_sdp_file(
      "v=0\no=vbs 1 7 IN IP4 10.0.0.1\ns=app\r\nc=IN IP4 239.1.2.3/16\nt=0 0\n"
      "m=application 4001 /2 udp X-velaboot-software\nm=application 4999 udp X-velaboot-software\n"
      "a=X-size:2\na=X-size:1\n");
  // The older form writes the count as "4001 /2" and ends s= with CRLF. The lines first in the
  // file are the ones lookups find: port 4001 and X-size 2.
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(sdp_getport(old, "X-velaboot-software"), 4001);
  EXPECT_STREQ(sdp_getattribval(old, "X-size"), "2");
  sdp_free_pkt(old);
}

TEST_F(SdpTest, PrintShowsTheRecord) {
  Sdp s("v=0\ns=n\nc=IN IP4 239.1.2.3/16/2\nt=1 2\nm=app 4001/3 udp X-f\na=X-a:1\n");
  // sdp_print_pkt writes to the trace one tab-indented line per field. It shows "<null>" for unset
  // i= and u=, and writes the c= and m= lines in the same form as the file.
  std::string out = traced([&] { sdp_print_pkt(s.p); });
  EXPECT_NE(out.find("\n\t======== SDP PACKET CONTENT ========\n\tv=0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\tc=IN IP4 239.1.2.3/16 2 /2\n\ti=<null>\n\tu=<null>\n\tt=1 2\n"
                     "\tm=app 4001 /3 udp X-f\n\ta=X-a:1\n\t====================================\n\n"),
            std::string::npos)
      << out;
}

// SAP announcements as they arrive in a channel record.
mc_channel sap(unsigned char first, unsigned char auth, const std::string &payload) {
  mc_channel ch{};
  ch.socket = -1;
  // An 8-byte SAP header comes before the payload: a flags byte, the authentication length, a
  // 16-bit message hash and an IPv4 origin.
  unsigned char hdr[8] = {first, auth, 0x12, 0x34, 10, 0, 0, 9};
  std::memcpy(ch.buffer, hdr, sizeof hdr);
  std::memcpy(ch.buffer + 8, payload.data(), payload.size());
  // length covers header plus payload; anything after it in buffer is not part of the datagram.
  ch.length = static_cast<int>(8 + payload.size());
  return ch;
}

TEST_F(SdpTest, SapHeaderRules) {
  const std::string sdp = "v=0\ns=x\n";
  // A typed payload names its type, ends it with a NUL, then carries the SDP text. An untyped one
  // starts with the SDP at once and is let through with a warning.
  const std::string typed = std::string("application/sdp") + '\0' + sdp;
  // Each refused case changes one thing from the accepted typed 0x20 announcement: the first byte,
  // the authentication length, the type, or the SDP after it. A type cut short or left without its
  // NUL is refused as well.
  struct Case {
    const char *what;
    mc_channel ch;
    bool accepted;
    const char *message;
  } cases[] = {
      {"typed", sap(0x20, 0, typed), true, " >> Received SAP announcement [ 001:0:0:0:0:0 | 0 | "},
      {"untyped", sap(0x20, 0, sdp), true, " >> Warning! NULL payload type (OK)"},
      {"compressed bit ignored", sap(0x21, 0, typed), true, ""},
      {"short", sap(0x20, 0, "v=0"), false, "libvbc:sap_parsehdr: Packet too small to be a SAP header!"},
      {"version 2", sap(0x40, 0, typed), false, " >> Discarding (only SAP version 1 supported)"},
      {"version 0", sap(0x00, 0, typed), false, " >> Discarding (only SAP version 1 supported)"},
      {"IPv6", sap(0x30, 0, typed), false, " >> Discarding (IPv6 not supported)"},
      {"deletion", sap(0x24, 0, typed), false, " >> Discarding (explicit deletion announcement)"},
      {"encrypted", sap(0x22, 0, typed), false, " >> Discarding (encrypted announcements not supported)"},
      {"authenticated", sap(0x20, 1, typed), false,
       "libvbc:sap_parsehdr:  >> Discarding (optional authentication data not supported)"},
      {"other type", sap(0x20, 0, std::string("text/plain") + '\0' + sdp), false,
       " >> Discarding (only payload type 'application/sdp' supported)"},
      {"type cut short", sap(0x20, 0, "applicati"), false,
       " >> Discarding (only payload type 'application/sdp' supported)"},
      {"type without terminator", sap(0x20, 0, "application/sdp"), false, ""},
      {"bad SDP", sap(0x20, 0, std::string("application/sdp") + '\0' + "t=0"), false,
       " >> Discarding (failed to read SDP data)"},
  };
  // The loop takes each case by non-const reference because sap_parsehdr takes a non-const channel
  // pointer.
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    sdp_packet *p = nullptr;
    std::string err = traced([&] { p = sap_parsehdr(&c.ch); });
    EXPECT_EQ(p != nullptr, c.accepted) << err;
    if (p) {
      // The s=x line coming through shows the SDP was found after the header and the type.
      EXPECT_STREQ(p->name, "x");
    }
    sdp_free_pkt(p);
    if (*c.message) {
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
  }

  // Bytes after the datagram are never read as part of the SDP.
  mc_channel ch = sap(0x20, 0, typed);
  // The text copied past ch.length would add an attribute if it were read; the null list shows
  // parsing stops at length.
  std::memcpy(ch.buffer + ch.length, "a=X-beyond:1\n", 13);
  sdp_packet *p = sap_parsehdr(&ch);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->attributes, nullptr);
  sdp_free_pkt(p);
}

// The one reader of a carousel's fields, as the download and the two searches word it: each
// refusal with its code and its message, and what an accepted description yields.
TEST_F(SdpTest, CarouselFieldsRefusedAndRead) {
  // The cases show how each wording is used. The first field is the name in "libvbc:<name>:". With
  // the second field true, the missing index and block size lines have no prefix. The next two are
  // the version and port messages. With the last field true, size and MD5 are required.
  const vela::vbc::FieldWording download{"getfile", true, "Trouble running strtoul() on version number - aborting",
                                   "Failed to locate port number in SDP", true};
  const vela::vbc::FieldWording serials{"serials", false, "Trouble running strtoul() on version number",
                                  "Failed on port extraction", false};
  const vela::vbc::FieldWording sessions{"sessions", true, "Trouble running strtoul() on version number",
                                   "Failed to locate port number in SDP", false};
  const std::string head = "v=0\no=vbs 1 VERSION IN IP4 10.0.0.1\ns=obj\nc=IN IP4 239.1.2.3/16\nt=0 0\n";
  const std::string good_media = "m=application 4001 udp X-car\n";
  const std::string good_attrs = "a=X-index:5\na=X-blocksize:1036\na=X-size:10000\na=X-MD5:0123456789abcdef0123456789ABCDEF\n";
  const auto sdp = [&](const std::string &version, const std::string &media, const std::string &attrs) {
    std::string h = head;
    h.replace(h.find("VERSION"), 7, version);
    return h + media + attrs;
  };
  struct Case {
    const char *what;
    std::string text;
    const vela::vbc::FieldWording *wording;
    int rc;
    const char *message;
  };
  // Missing attributes give -4, and values that do not read give -1. The -1 cases are version
  // "7x", index "5 " with a trailing blank, size 0, and block sizes 12 and 4096, where 1036
  // passes.
  const Case cases[] = {
      {"bad version", sdp("7x", good_media, good_attrs), &download, -1,
       "libvbc:getfile: Trouble running strtoul() on version number - aborting\n"},
      {"bad version, search", sdp("7x", good_media, good_attrs), &serials, -1,
       "libvbc:serials: Trouble running strtoul() on version number\n"},
      {"no index, bare", sdp("7", good_media, "a=X-blocksize:1036\n"), &sessions, -4,
       "Failed to locate index attribute\n"},
      {"no index, prefixed", sdp("7", good_media, "a=X-blocksize:1036\n"), &serials, -4,
       "libvbc:serials: Failed to locate index attribute\n"},
      {"bad index", sdp("7", good_media, "a=X-index:5 \n"), &download, -1,
       "libvbc:getfile: Trouble running strtoul on index attribute\n"},
      {"no block size", sdp("7", good_media, "a=X-index:5\n"), &download, -4,
       "Failed to locate blocksize attribute\n"},
      {"block size without payload", sdp("7", good_media, "a=X-index:5\na=X-blocksize:12\n"), &sessions, -1,
       "libvbc:sessions: Trouble running strtoul on blocksize attribute\n"},
      {"block size beyond a datagram", sdp("7", good_media, "a=X-index:5\na=X-blocksize:4096\n"), &serials, -1,
       "libvbc:serials: Trouble running strtoul on blocksize attribute\n"},
      {"no size", sdp("7", good_media, "a=X-index:5\na=X-blocksize:1036\n"), &download, -4,
       "libvbc:getfile: Failed to locate size attribute\n"},
      {"zero size", sdp("7", good_media, "a=X-index:5\na=X-blocksize:1036\na=X-size:0\n"), &download, -1,
       "libvbc:getfile: Trouble running strtoul on size attribute\n"},
      {"no port, download", sdp("7", "m=application 4001 udp X-other\n", good_attrs), &download, -4,
       "libvbc:getfile: Failed to locate port number in SDP\n"},
      {"no port, serials", sdp("7", "", good_attrs), &serials, -4,
       "libvbc:serials: Failed on port extraction\n"},
      {"no MD5", sdp("7", good_media, "a=X-index:5\na=X-blocksize:1036\na=X-size:10000\n"), &download, -4,
       "libvbc:getfile: Failed to locate MD5 attribute\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Sdp s(c.text);
    ASSERT_NE(s.p, nullptr);
    vela::vbc::CarouselFields f;
    int rc = 0;
    // err must equal the message exactly: one line and nothing else.
    const std::string err = traced([&] { rc = vela::vbc::read_carousel_fields(s.p, "X-car", *c.wording, f); }, 3);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(err, c.message);
  }
  // A port beyond UDP's range (a record not made by the parser, which refuses one) is no port
  // for a download.
  {
    Sdp s(sdp("7", good_media, good_attrs));
    // The parser refuses a port above 65535, so only editing the record reaches this check, which
    // treats the port as missing and returns -4.
    s->media->port = 70000;
    vela::vbc::CarouselFields f;
    int rc = 0;
    const std::string err = traced([&] { rc = vela::vbc::read_carousel_fields(s.p, "X-car", download, f); }, 3);
    EXPECT_EQ(rc, -4);
    EXPECT_EQ(err, "libvbc:getfile: Failed to locate port number in SDP\n");
  }
  // A search needs neither size nor MD5; a download reads both.
  for (const vela::vbc::FieldWording *w : {&serials, &download}) {
    // 4294967295, the largest 32-bit value, still reads as a version.
    Sdp s(sdp("4294967295", good_media, w == &serials ? "a=X-index:5\na=X-blocksize:1036\n" : good_attrs));
    vela::vbc::CarouselFields f;
    ASSERT_EQ(vela::vbc::read_carousel_fields(s.p, "X-car", *w, f), 0);
    EXPECT_EQ(f.version, 4294967295u);
    EXPECT_EQ(f.index, 5u);
    EXPECT_EQ(f.blocksize, 1036u);
    EXPECT_EQ(f.port, 4001);
    // The group comes from the c= line, as text.
    EXPECT_STREQ(f.group, "239.1.2.3");
    // A size of 0 and a null MD5 show the search wording leaves both unread.
    EXPECT_EQ(f.size, w == &download ? 10000u : 0u);
    EXPECT_STREQ(f.md5, w == &download ? "0123456789abcdef0123456789ABCDEF" : nullptr);
  }
}

}  // namespace
