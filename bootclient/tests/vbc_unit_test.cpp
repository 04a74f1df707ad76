// The boot client without the network: command line, run-state file forms, the session list
// reader over every split position, and the software SDP file names.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sessionstream.hpp"
#include "vbc.h"
#include "vbc_result.h"
#include "carousel_file.hpp"
#include "sessions_reader.hpp"
#include "vbc_stages.hpp"
#include "vela_test.hpp"

namespace {

using vela::test::TempDir;
using vela::test::write_file;
namespace ss = vela::sessions;

// Runs the test body inside a scratch working directory.
class InDir {
 public:
  InDir() {
    old_ = getcwd(nullptr, 0);
    EXPECT_EQ(chdir(dir_.path().c_str()), 0);
  }
  ~InDir() {
    if (chdir(old_) != 0) ADD_FAILURE();
    free(old_);
  }
  std::string operator/(const std::string &n) const { return dir_ / n; }

 private:
  TempDir dir_;
  char *old_;
};

struct Parsed {
  int rc;
  boot_ctx ctx;
};

Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "vbc");
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  Parsed p{};
  vbc_ctx_init(&p.ctx);
  p.rc = vbc_parse_cmdline(&p.ctx, static_cast<int>(argv.size()), argv.data());
  return p;
}

TEST(VbcCommandLine, AcceptedAndRefusedForms) {
  InDir dir;
  write_file(dir / "key", "0080ABCDEF");
  write_file(dir / "empty", "");
  write_file(dir / "big", std::string(1025, 'A'));
  write_file(dir / "full", std::string(1024, 'B'));
  const std::string k = dir / "key";
  struct Case {
    std::vector<std::string> args;
    int rc;
    const char *mc;
    int port;
    std::uint32_t serialno;
    int timeout;
  };
  const std::vector<Case> cases = {
      {{"--multicast-address=239.1.2.3:5000", "-s", "AB12-0000012345", "-k", k}, 0, "239.1.2.3", 5000, 12345, 10},
      {{"-mc", "239.1.2.3:5000", "--serial-number=AB12-0000012345", "--rsakey=" + k}, 0, "239.1.2.3", 5000, 12345, 10},
      {{"--multicast-adress=239.1.2.4:5001", "-s", "X-7", "-k", k}, 0, "239.1.2.4", 5001, 7, 10},
      {{"-mc", "239.1.2.3", "-s", "X-7", "-k", k, "--foo", "-st", "30"}, 0, "239.1.2.3", 4000, 7, 30},
      {{"-mc", "239.1.2.3:1", "-mc", "239.9.9.9", "-s", "X-7", "-k", k}, 0, "239.9.9.9", 4000, 7, 10},
      {{"-mc", "239.1.2.3:50x", "-s", "X-7", "-k", k}, -1, nullptr, 0, 0, 0},
      {{"-mc", "239.1.2.3:", "-s", "X-7", "-k", k}, -1, nullptr, 0, 0, 0},
      {{"-mc", "239.1.2.3", "-s", "0000012345", "-k", k}, -1, nullptr, 0, 0, 0},
      {{"-mc", "239.1.2.3", "-s", "AB-12-34", "-k", k}, -1, nullptr, 0, 0, 0},
      {{"-mc", "239.1.2.3", "-s", "AB-0", "-k", k}, -1, nullptr, 0, 0, 0},
      {{"-mc", "239.1.2.3", "-s", "X-7", "-k", k, "-st", "3x"}, -1, nullptr, 0, 0, 0},
      {{"-mc", "239.1.2.3", "-s", "X-7", "-k"}, -1, nullptr, 0, 0, 0},
      {{"-mc", "239.1.2.3", "-s", "X-7", "-k", dir / "missing"}, -1, nullptr, 0, 0, 0},
      {{"-mc", "239.1.2.3", "-s", "X-7", "-k", dir / "big"}, -1, nullptr, 0, 0, 0},
      {{"-mc", "239.1.2.3", "-s", "X-7", "-k", dir / "empty"}, -1, nullptr, 0, 0, 0},
      {{"-mc", "239.1.2.3", "-s", "X-7", "-k", k, "-k", dir / "empty"}, -1, nullptr, 0, 0, 0},
      {{"-mc", "239.1.2.3", "-s", "X-7", "-k", k, "-f"}, -1, nullptr, 0, 0, 0},
      {{"-s", "X-7", "-k", k, "-f", "-uc", "10.0.0.1"}, -1, nullptr, 0, 0, 0},
      {{"-mc", "239.1.2.3", "-s", "X-7", "-k", k, "-f", "-uc", "10.0.0.1"}, 0, "239.1.2.3", 4000, 7, 10},
      {{"-s", "X-7", "-k", k}, -1, nullptr, 0, 0, 0},
      {{}, -1, nullptr, 0, 0, 0},
      {{"-mc", "239.1.2.3", "-s", "X-7", "-k", k, "-v"}, -1, nullptr, 0, 0, 0},
      {{"-h", "-mc", "239.1.2.3", "-s", "X-7", "-k", k}, -1, nullptr, 0, 0, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case &c = cases[i];
    Parsed p = parse(c.args);
    EXPECT_EQ(p.rc, c.rc) << "case " << i;
    if (c.rc == 0 && p.rc == 0) {
      EXPECT_STREQ(p.ctx.mc_address, c.mc) << "case " << i;
      EXPECT_EQ(p.ctx.mc_port, c.port) << "case " << i;
      EXPECT_EQ(p.ctx.serialno, c.serialno) << "case " << i;
      EXPECT_EQ(p.ctx.sdp_timeout, c.timeout) << "case " << i;
    }
    vbc_ctx_free(&p.ctx);
  }
  // The full serial is kept for the unicast request; a key file of exactly 1024 bytes stays a
  // terminated text; -f and -uc are taken.
  Parsed p = parse({"-mc", "239.1.2.3", "-s", "AB12-0000012345", "-k", dir / "full", "-f", "-uc",
                    "10.2.0.1"});
  ASSERT_EQ(p.rc, 0);
  EXPECT_STREQ(p.ctx.serial, "AB12-0000012345");
  EXPECT_EQ(std::strlen(p.ctx.rsakey), 1024u);
  EXPECT_STREQ(p.ctx.uc_address, "10.2.0.1");
  EXPECT_EQ(p.ctx.force_unicast, 1);
  vbc_ctx_free(&p.ctx);
  // A second -k replaces the first key text completely.
  Parsed q = parse({"-mc", "239.1.2.3", "-s", "X-7", "-k", dir / "full", "-k", k});
  ASSERT_EQ(q.rc, 0);
  EXPECT_STREQ(q.ctx.rsakey, "0080ABCDEF");
  vbc_ctx_free(&q.ctx);
}

TEST(VbcCommandLine, KeyFileThroughSymbolicLinks) {
  // The key is read from the file the path leads to, not measured by the link itself.
  InDir dir;
  const std::string key = std::string(700, 'C');
  write_file(dir / "real.key", key);
  ASSERT_EQ(symlink((dir / "real.key").c_str(), (dir / "abs.link").c_str()), 0);
  ASSERT_EQ(symlink("real.key", (dir / "rel.link").c_str()), 0);
  ASSERT_EQ(symlink((dir / "abs.link").c_str(), (dir / "chain.link").c_str()), 0);
  write_file(dir / "big.key", std::string(1025, 'D'));
  ASSERT_EQ(symlink("big.key", (dir / "big.link").c_str()), 0);
  for (const char *link : {"abs.link", "rel.link", "chain.link"}) {
    Parsed p = parse({"-mc", "239.1.2.3", "-s", "X-7", "-k", dir / link});
    EXPECT_EQ(p.rc, 0) << link;
    EXPECT_EQ(std::string(p.ctx.rsakey), key) << link;
    vbc_ctx_free(&p.ctx);
  }
  // A link to a file over the limit is refused like the file itself.
  Parsed p = parse({"-mc", "239.1.2.3", "-s", "X-7", "-k", dir / "big.link"});
  EXPECT_EQ(p.rc, -1);
  vbc_ctx_free(&p.ctx);
}

const char kGood[] =
    "SERIALS=3\nOFFSET=7\nSESSIONS=4\nCONFIG=5\nCFGNAME=cfg-a\nAES=00112233445566778899AABBCCDDEEFF\n";

TEST(VbcPdata, AcceptedAndRefusedFiles) {
  InDir dir;
  struct Case {
    std::string text;
    bool accepted;
  };
  const std::string aes = "AES=00112233445566778899AABBCCDDEEFF\n";
  const std::vector<Case> cases = {
      {kGood, true},
      {"AES=00112233445566778899aabbccddeeff\nCFGNAME=cfg-a\nCONFIG=5\nSESSIONS=4\nOFFSET=7\n"
       "SERIALS=3\n", true},
      {"SERIALS=1\nSERIALS=3\nOFFSET=255\nSESSIONS=0\nCONFIG=0\nCFGNAME=c\n" + aes, true},
      {"SERIALS=3\nOFFSET=256\nSESSIONS=4\nCONFIG=5\nCFGNAME=cfg-a\n" + aes, false},
      {"SERIALS=3\nOFFSET=7\nSESSIONS=4\nCFGNAME=cfg-a\n" + aes, false},
      {"SERIALS=3\nOFFSET=7\nSESSIONS=4\nCONFIG=5\nCFGNAME=cfg-a\nAES=00112233445566778899AABBCCDDEEF\n", false},
      {"SERIALS=3\nOFFSET=7\nSESSIONS=4\nCONFIG=5\nCFGNAME=cfg-a\nAES=0011223344556677889XAABBCCDDEEFF\n", false},
      {"SERIALS=3\nOFFSET=7\nSESSIONS=4\nCONFIG=5\nCFGNAME=" + std::string(32, 'n') + "\n" + aes, false},
      {"SERIALS=3\nOFFSET=7\nSESSIONS=4\nCONFIG=5\nCFGNAME=" + std::string(31, 'n') + "\n" + aes, true},
      {"SERIALS=3\nOFFSET=7\nSESSIONS=4\nCONFIG=5\nCFGNAME=\n" + aes, false},
      {"SERIALS=-1\nOFFSET=7\nSESSIONS=4\nCONFIG=5\nCFGNAME=cfg-a\n" + aes, false},
      // Object versions are 32-bit unsigned numbers.
      {"SERIALS=2147483647\nOFFSET=7\nSESSIONS=2147483648\nCONFIG=4294967295\nCFGNAME=cfg-a\n" + aes,
       true},
      {"SERIALS=3\nOFFSET=7\nSESSIONS=4\nCONFIG=4294967296\nCFGNAME=cfg-a\n" + aes, false},
      {"SERIALS=3\nOFFSET=7\nSESSIONS=-2147483648\nCONFIG=5\nCFGNAME=cfg-a\n" + aes, false},
      {"SERIALS=3\nOFFSET=7\nSESSIONS=4\nCONFIG=04294967295\nCFGNAME=cfg-a\n" + aes, false},
      {std::string(kGood) + "EXTRA=1\n", false},
      {"SERIALS=3x\nOFFSET=7\nSESSIONS=4\nCONFIG=5\nCFGNAME=cfg-a\n" + aes, false},
      {"SERIALS=3\nOFFSET=7\nSESSIONS=4\nCONFIG=5\nCFGNAME=cfg-a\nAES=00112233445566778899AABBCCDDEEFF", false},
      {"", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    write_file(dir / VBC_PDATA_FILE, cases[i].text);
    pdata pd;
    const int rc = pdata_load(&pd);
    EXPECT_EQ(rc == 0, cases[i].accepted) << "case " << i;
    // A refused file is deleted and leaves the record reset; an accepted one stays.
    EXPECT_EQ(vela::test::exists(dir / VBC_PDATA_FILE), cases[i].accepted) << "case " << i;
    if (!cases[i].accepted) {
      EXPECT_EQ(pd.serialsver, -1) << "case " << i;
    }
  }
}

TEST(VbcPdata, WriteRoundTripAndRefusal) {
  InDir dir;
  write_file(dir / VBC_PDATA_FILE, kGood);
  pdata pd;
  ASSERT_EQ(pdata_load(&pd), 0);
  EXPECT_EQ(pd.offset, 7);
  EXPECT_STREQ(pd.cfgname, "cfg-a");
  ASSERT_EQ(pdata_write(&pd), 0);
  EXPECT_EQ(vela::test::read_file(dir / VBC_PDATA_FILE), kGood);
  EXPECT_FALSE(vela::test::exists(dir / VBC_PDATA_FILE ".tmp"));
  // The highest versions are written as they were read.
  const std::string high =
      "SERIALS=4294967295\nOFFSET=7\nSESSIONS=2147483648\nCONFIG=2147483647\nCFGNAME=cfg-a\n"
      "AES=00112233445566778899AABBCCDDEEFF\n";
  write_file(dir / VBC_PDATA_FILE, high);
  ASSERT_EQ(pdata_load(&pd), 0);
  EXPECT_EQ(pd.serialsver, 4294967295LL);
  ASSERT_EQ(pdata_write(&pd), 0);
  EXPECT_EQ(vela::test::read_file(dir / VBC_PDATA_FILE), high);
  write_file(dir / VBC_PDATA_FILE, kGood);
  ASSERT_EQ(pdata_load(&pd), 0);
  // An invalid record leaves the file on disk as it was.
  pd.configver = -1;
  EXPECT_EQ(pdata_write(&pd), -1);
  EXPECT_EQ(vela::test::read_file(dir / VBC_PDATA_FILE), kGood);
  // No file at all: a first run.
  unlink((dir / VBC_PDATA_FILE).c_str());
  EXPECT_EQ(pdata_load(&pd), -1);
  EXPECT_EQ(pd.serialsver, -1);
  EXPECT_EQ(pd.cfgname[0], '\0');
}

// ---- session list reader ----

ss::SessionEntry make_entry(std::uint32_t serial) {
  ss::SessionEntry e;
  e.serial = serial;
  for (std::size_t i = 0; i < e.xorkey.size(); ++i) e.xorkey[i] = static_cast<std::uint8_t>(serial * 7 + i);
  for (std::size_t i = 0; i < e.aeskey.size(); ++i) e.aeskey[i] = static_cast<std::uint8_t>(serial * 13 + 3 * i);
  return e;
}

// The datagrams of a Sessions carousel turn: header + payload, blocks numbered from `first`.
std::vector<std::vector<std::uint8_t>> datagrams(std::size_t bs, const std::vector<std::uint8_t> &file,
                                                 std::uint32_t first = 1) {
  std::vector<std::vector<std::uint8_t>> out;
  const std::size_t payload = bs - ss::header_size;
  for (std::size_t k = 0; k * payload < file.size(); ++k) {
    std::vector<std::uint8_t> d(bs, 0);
    ss::put_be32(&d[0], 9);
    ss::put_be32(&d[4], 2);
    ss::put_be32(&d[8], first + static_cast<std::uint32_t>(k));
    std::copy(file.begin() + k * payload, file.begin() + (k + 1) * payload, d.begin() + 12);
    out.push_back(std::move(d));
  }
  return out;
}

using Reader = vela::vbc::SessionsReader;

// Feeds the datagrams in order; the number fed when the entry was found, or none.
std::optional<std::size_t> feed_all(Reader &r, const std::vector<std::vector<std::uint8_t>> &ds) {
  for (std::size_t i = 0; i < ds.size(); ++i)
    if (r.feed(ds[i]) == Reader::FOUND) return i + 1;
  return std::nullopt;
}

// A block size and a number of entries before the box's entry such that a block boundary falls
// `split` bytes into the field at `field` of the box's entry, with the entries before it
// themselves crossing blocks (at least two boundaries lie before the box's entry).
bool find_layout(std::size_t field, std::size_t split, std::size_t &bs, std::size_t &before) {
  for (before = 2; before < 12; ++before) {
    const std::size_t target = ss::entry_pos(before) + field + split;
    for (std::size_t m = 2; m < 40; ++m) {
      // block_end(bs, m - 1) == target  <=>  bs * m == target + 52 + 16 * (m - 1)
      const std::size_t num = target + ss::start_offset + ss::next_offset * (m - 1);
      if (num % m) continue;
      bs = num / m;
      if (bs >= 100 && bs < 4096 && ss::block_end(bs, m - 1) == target) return true;
    }
  }
  return false;
}

TEST(VbcSessionsReader, EverySplitOfEveryField) {
  struct Field {
    const char *name;
    std::size_t pos, size;
  };
  const Field fields[] = {{"serial", 0, 4}, {"xor", 4, 64}, {"aes", 68, 128}};
  for (const Field &f : fields) {
    for (std::size_t split = 1; split < f.size; ++split) {
      std::size_t bs = 0, before = 0;
      ASSERT_TRUE(find_layout(f.pos, split, bs, before)) << f.name << " split " << split;
      std::vector<ss::SessionEntry> entries;
      for (std::size_t i = 0; i < before; ++i) entries.push_back(make_entry(100 + i));
      const auto mine = make_entry(4242);
      entries.push_back(mine);
      entries.push_back(make_entry(999));
      const auto ds = datagrams(bs, ss::build_sessions_object(bs, "cfg-x", entries));
      Reader r(4242, bs);
      ASSERT_TRUE(feed_all(r, ds).has_value()) << f.name << " split " << split << " bs " << bs;
      EXPECT_TRUE(std::equal(mine.xorkey.begin(), mine.xorkey.end(), r.xorkey().begin()))
          << f.name << " split " << split;
      EXPECT_TRUE(std::equal(mine.aeskey.begin(), mine.aeskey.end(), r.aeskey().begin()))
          << f.name << " split " << split;
      EXPECT_STREQ(r.cfgname().data(), "cfg-x");
    }
  }
}

TEST(VbcSessionsReader, FieldsSpanningManyBlocks) {
  // With the smallest block size a key runs over several blocks; every entry is still found.
  const std::size_t bs = ss::min_blocksize;
  std::vector<ss::SessionEntry> entries;
  for (std::uint32_t s = 1; s <= 5; ++s) entries.push_back(make_entry(s));
  const auto ds = datagrams(bs, ss::build_sessions_object(bs, "c", entries));
  for (std::uint32_t s = 1; s <= 5; ++s) {
    Reader r(s, bs);
    ASSERT_TRUE(feed_all(r, ds).has_value()) << s;
    EXPECT_TRUE(std::equal(entries[s - 1].aeskey.begin(), entries[s - 1].aeskey.end(),
                           r.aeskey().begin()));
  }
}

TEST(VbcSessionsReader, LossRestartsAtNextStartBlock) {
  const std::size_t bs = 300;
  std::vector<ss::SessionEntry> entries;
  for (std::uint32_t s = 1; s <= 6; ++s) entries.push_back(make_entry(s));
  const auto ds = datagrams(bs, ss::build_sessions_object(bs, "c", entries));
  ASSERT_GE(ds.size(), 4u);
  Reader r(6, bs);
  // First turn with block 2 lost: the list is dropped at block 3.
  EXPECT_EQ(r.feed(ds[0]), Reader::MORE);
  EXPECT_EQ(r.feed(ds[2]), Reader::MORE);
  EXPECT_EQ(r.state(), Reader::WAIT_START);
  // Blocks that are not start blocks are passed over until the next turn.
  for (std::size_t i = 3; i < ds.size(); ++i) EXPECT_EQ(r.feed(ds[i]), Reader::MORE);
  EXPECT_TRUE(feed_all(r, ds).has_value());
}

TEST(VbcSessionsReader, SplitSerialAsLastEntryEndsTheList) {
  // The last entry's serial is cut by a block end; after it the padding must not be read as
  // entries: the reader waits for the next start block.
  std::size_t bs = 0, before = 0;
  ASSERT_TRUE(find_layout(0, 2, bs, before));
  std::vector<ss::SessionEntry> entries;
  for (std::size_t i = 0; i <= before; ++i) entries.push_back(make_entry(50 + i));
  const auto ds = datagrams(bs, ss::build_sessions_object(bs, "c", entries));
  Reader r(7777, bs);
  EXPECT_FALSE(feed_all(r, ds).has_value());
  EXPECT_EQ(r.state(), Reader::WAIT_START);
}

TEST(VbcSessionsReader, StartBlocksThatAreRefused) {
  const std::size_t bs = 400;
  const std::vector<ss::SessionEntry> one = {make_entry(5)};
  // No entries, or no configuration name: the start block is passed over.
  for (const auto &file : {ss::build_sessions_object(bs, "c", {}), ss::build_sessions_object(bs, "", one)}) {
    Reader r(5, bs);
    EXPECT_FALSE(feed_all(r, datagrams(bs, file)).has_value());
  }
  // A whole entry in the start block is found from it alone.
  Reader r(5, bs);
  EXPECT_EQ(feed_all(r, datagrams(bs, ss::build_sessions_object(bs, "c", one))), 1u);
}

TEST(VbcSoftwareName, RelativeNamesOnly) {
  struct Case {
    const char *name;
    const char *sdp;  // empty: refused
  };
  const Case cases[] = {{"dir/sub/file", "dir!sub!file.sdp"},
                        {"app.bin", "app.bin.sdp"},
                        {"a..b/c", "a..b!c.sdp"},
                        {"/etc/passwd", ""},
                        {"../x", ""},
                        {"a/../b", ""},
                        {"a/..", ""},
                        {"", ""}};
  for (const Case &c : cases) {
    std::string why;
    EXPECT_EQ(vela::vbc::software_sdp_name(c.name, why), c.sdp) << c.name;
  }
  std::string why;
  EXPECT_EQ(vela::vbc::software_sdp_name(std::string(251, 'a').c_str(), why), std::string(251, 'a') + ".sdp");
  EXPECT_EQ(vela::vbc::software_sdp_name(std::string(252, 'a').c_str(), why), "");
}

// The file side of a download without a socket: what each datagram does, and the file it leaves.
TEST(VbcCarouselFile, BlocksInAnyOrderEachWrittenOnce) {
  TempDir dir;
  vela::vbc::CarouselFields f;
  f.version = 9;
  f.index = 5;
  f.blocksize = 1036;  // 1024 bytes of payload
  f.size = 10000;      // ten blocks, the last with 784 bytes
  const auto block = [&](std::uint32_t n, char fill, std::uint32_t version = 9, std::uint32_t index = 5,
                         std::size_t size = 1036) {
    std::vector<std::uint8_t> d(size, static_cast<std::uint8_t>(fill));
    ss::put_be32(&d[0], version);
    ss::put_be32(&d[4], index);
    ss::put_be32(&d[8], n);
    return d;
  };
  const int fd = open((dir / "out").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  vela::vbc::CarouselFile file(f, fd);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file.blocks(), 10u);
  using CF = vela::vbc::CarouselFile;
  struct Step {
    std::vector<std::uint8_t> d;
    int outcome;
  };
  std::vector<Step> steps = {
      {block(3, 'c'), CF::NEW},
      {block(3, 'X'), CF::REPEATED},  // not written again
      {block(1, 'X', 9, 6), CF::DISCARDED},        // another object
      {block(1, 'X', 9, 5, 1035), CF::DISCARDED},  // wrong size
      {block(0, 'X'), CF::DISCARDED},
      {block(11, 'X'), CF::DISCARDED},
  };
  const char fills[] = "abcdefghij";
  for (std::uint32_t n : {10u, 1u, 2u, 4u, 5u, 6u, 7u, 8u}) steps.push_back({block(n, fills[n - 1]), CF::NEW});
  steps.push_back({block(9, 'i'), CF::COMPLETE});
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(file.take(steps[i].d), steps[i].outcome) << "step " << i;
  close(fd);
  std::string want;
  for (int b = 0; b < 10; ++b) want += std::string(b < 9 ? 1024 : 784, fills[b]);
  EXPECT_EQ(vela::test::read_file(dir / "out"), want);

  // A new version of the object ends the download.
  const int fd2 = open((dir / "out2").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  vela::vbc::CarouselFile again(f, fd2);
  EXPECT_EQ(again.take(block(1, 'a')), CF::NEW);
  EXPECT_EQ(again.take(block(2, 'b', 10)), VBC_ERR_UPDATED);
  close(fd2);
}

// The unicast entry file: what is taken, what is refused, and that the file goes either way.
TEST(VbcUnicastEntry, TakenAndRefusedFiles) {
  InDir dir;
  const auto entry = [](std::uint32_t serial, const std::string &name, std::size_t size = 228) {
    std::string e(228, '\0');
    ss::put_be32(reinterpret_cast<std::uint8_t *>(e.data()), serial);
    for (std::size_t i = 0; i < 64; ++i) e[4 + i] = static_cast<char>(i + 1);
    for (std::size_t i = 0; i < 128; ++i) e[68 + i] = static_cast<char>(200 - i);
    e.replace(196, name.size(), name);
    e.resize(size, '\0');
    return e;
  };
  struct Case {
    const char *what;
    std::string file;
    int rc;
  };
  const Case cases[] = {
      {"whole entry", entry(12345, "cfg-a"), 0},
      {"name of 31 characters", entry(12345, std::string(31, 'n')), 0},
      {"228 bytes plus one", entry(12345, "cfg-a", 229), -1},
      {"another box", entry(12346, "cfg-a"), -1},
      {"no name (196 bytes)", entry(12345, "", 196), -1},
      {"unterminated name", entry(12345, std::string(32, 'n')), -1},
      {"empty file", "", -3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir / "entry.tmp", c.file);
    boot_ctx ctx{};
    ctx.serialno = 12345;
    pdata pd;
    pdata_reset(&pd);
    EXPECT_EQ(vela::vbc::read_unicast_entry("entry.tmp", &ctx, &pd), c.rc);
    EXPECT_FALSE(vela::test::exists(dir / "entry.tmp"));
    if (c.rc == 0) {
      EXPECT_EQ(std::string(pd.cfgname), c.file.substr(196, c.file.find('\0', 196) - 196));
      EXPECT_EQ(std::memcmp(ctx.xorkey, c.file.data() + 4, 64), 0);
      EXPECT_EQ(std::memcmp(ctx.aeskey, c.file.data() + 68, 128), 0);
    }
  }
  boot_ctx ctx{};
  pdata pd;
  EXPECT_EQ(vela::vbc::read_unicast_entry("missing.tmp", &ctx, &pd), -3);
}

}  // namespace
