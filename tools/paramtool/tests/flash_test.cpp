// paramtool on the simulated box's NOR flash partitions: provisioning, failing erases and
// writes, worn cells, flipped bits, and a power-loss sweep over every erase block and a spread of
// programmed byte counts in both areas.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "area_builder.hpp"
#include "vela/owner.hpp"
#include "vela_test.hpp"

using areatest::AreaBuilder;
using areatest::sealed;
using vela::test::bin;
using vela::test::read_file;
using vela::test::run;
using vela::test::write_file;

namespace {

constexpr int kBlocks = 8;  // the standard box: 64 KiB partitions of 8 KiB erase blocks

class Flash : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = run({bin("hwsim"), "--state", state, "init"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string image(const std::string &mtd) { return read_file(state + "/" + mtd + "/flash.img"); }
  void set_image(const std::string &mtd, const std::string &bytes) {
    write_file(state + "/" + mtd + "/flash.img", bytes);
  }
  void areas(const std::string &main, const std::string &backup) {
    set_image("mtd2", main);
    set_image("mtd3", backup);
    write_file(state + "/mtd2/faults", "");
    write_file(state + "/mtd3/faults", "");
  }
  void fault(const std::string &mtd, const std::string &line) {
    write_file(state + "/" + mtd + "/faults", read_file(state + "/" + mtd + "/faults") + line + "\n");
  }
  vela::test::Result tool(std::vector<std::string> args) {
    args.insert(args.begin(), {bin("hwsim"), "--state", state, "--", bin("paramtool")});
    return run(args);
  }
  size_t count(const std::string &mtd, const std::string &what) {
    std::string log = read_file(state + "/" + mtd + "/ops.log");
    size_t n = 0;
    for (size_t at = 0; (at = log.find(what, at)) != std::string::npos; ++at) ++n;
    return n;
  }

  vela::test::BoxEnv box;
  std::string state = box / "state";
};

AreaBuilder with_serial(const char *part1) {
  AreaBuilder b = AreaBuilder::provisioned();
  b.text(6, 13, part1);
  return b;
}

}  // namespace

TEST_F(Flash, ProvisionsAFreshBox) {
  // Fresh flash is erased: no valid area at all.
  auto r = tool({"-r", "serial"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("FATAL ERROR!"), std::string::npos);
  r = tool({"-i", "-w", "serial", "-v", "VO1-000777", "-update-default"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = tool({"-w", "mac", "-v", "00:1a:2b:00:07:77", "-update-default"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(sealed(image("mtd2")));
  EXPECT_TRUE(image("mtd2") == image("mtd3"));
  EXPECT_EQ(tool({"-r", "serial"}).out, "VO1-000777\n");
  EXPECT_EQ(tool({"-r", "mac"}).out, "00:1a:2b:00:07:77\n");
  // Each write erased the whole partition block by block, then programmed the area once.
  EXPECT_EQ(count("mtd2", " erase "), 2u * kBlocks);
  EXPECT_EQ(count("mtd2", " program 0 65536 "), 2u);
}

TEST_F(Flash, FailedErasesAndWritesAreRetriedAndNeverReportedAsSuccess) {
  const std::string old_main = with_serial("OLD").valid();
  struct Case {
    const char *mtd2_fault;
    int status;
    const char *message;
  } cases[] = {
      {"erase-fails 3 times=1", 0, ""},
      {"program-fails 100 times=3", 0, ""},
      {"write-fails EIO times=9", 0, ""},      // the tenth attempt succeeds
      {"erase-fails 5", 2, "Unable to erase parameter device area"},
      {"program-fails 30000", 2, "Error writing parameter device area"},
      {"open-fails EBUSY", 2, "Unable to open (r) parameter device area"},
      // Worn cells far from the first byte: the whole area is read back, so the write is not
      // taken as verified and the backup is left alone.
      {"stuck-bits 40 0x01", 2, "Error: Main parameter area verify error"},
      {"stuck-bits 65529 0x80", 2, "Error: Main parameter area verify error"},
      // A flipped bit while reading back: the next attempt succeeds.
      {"bitflip 100 0x01 after=1 times=1", 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mtd2_fault);
    areas(old_main, old_main);
    fault("mtd2", c.mtd2_fault);
    auto r = tool({"-w", "serial", "-v", "NEW-1", "-update-default"});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    if (c.status == 0) {
      EXPECT_TRUE(sealed(image("mtd2")));
      EXPECT_TRUE(image("mtd3") == image("mtd2"));
    } else {
      EXPECT_TRUE(image("mtd3") == old_main);  // the backup is still the box's valid copy
      write_file(state + "/mtd2/faults", "");
      r = tool({"-r", "serial"});
      EXPECT_EQ(r.out, "OLD-000123456\n");
    }
  }
}

TEST_F(Flash, FlippedBitsOnReadAreCaughtByTheChecksum) {
  const std::string main = with_serial("MAIN").valid(), backup = with_serial("BACK").valid();
  for (int offset : {0, 6, 2000, 65535}) {
    SCOPED_TRACE(offset);
    areas(main, backup);
    fault("mtd2", "bitflip " + std::to_string(offset) + " 0x" + (offset % 2 ? "40" : "01"));
    auto r = tool({"-r", "serial"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "BACK-000123456\n");
    EXPECT_EQ(r.err, "Warning: CRC error in main parameter area, system default area used\n");
  }
  fault("mtd3", "bitflip 7 0x02");
  auto r = tool({"-r", "serial"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Checksum error in both MAIN and BACKUP"), std::string::npos);
  EXPECT_TRUE(image("mtd2") == main);  // the stored bytes are unchanged
}

TEST_F(Flash, DamagedBackupIsRepairedBeforeTheMainAreaIsErased) {
  const std::string main = with_serial("MAIN").valid();
  const std::string damaged = with_serial("BACK").damaged(500);
  // Without a cut: the backup gets the main area's old contents first.
  areas(main, damaged);
  auto r = tool({"-w", "serial", "-v", "NEW-2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("CRC error in system default parameter area"), std::string::npos) << r.err;
  EXPECT_TRUE(image("mtd3") == main);
  EXPECT_EQ(tool({"-r", "serial"}).out, "NEW-2\n");

  // A cut while the main area is erased leaves the repaired backup.
  areas(main, damaged);
  fault("mtd2", "power-cut-erase 0 times=1");
  r = tool({"-w", "serial", "-v", "NEW-3"});
  EXPECT_EQ(r.status, 128 + 9);
  r = tool({"-r", "serial"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "MAIN-000123456\n");
}

TEST_F(Flash, UnusableBackupIsNamedAndTheMainAreaCanBeWrittenAlone) {
  const std::string main = with_serial("MAIN").valid();
  struct Case {
    const char *what;
    std::string backup;
    const char *mtd3_fault;
    std::vector<std::string> write;
    const char *message;
    bool blames_crc;
  } cases[] = {
      {"missing device", with_serial("BACK").valid(), "open-fails ENOENT", {},
       "Unable to open (r) parameter device area", false},
      {"damaged, erase fails", with_serial("BACK").damaged(), "erase-fails any", {},
       "Unable to erase parameter device area", true},
      {"damaged, programming fails", with_serial("BACK").damaged(), "program-fails 100", {},
       "Error writing parameter device area", true},
      {"valid, erase fails, -update-default", with_serial("BACK").valid(), "erase-fails 2",
       {"-update-default"}, "Unable to erase parameter device area", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    areas(main, c.backup);
    fault("mtd3", c.mtd3_fault);
    std::vector<std::string> args = {"-w", "serial", "-v", "NEW-7"};
    args.insert(args.end(), c.write.begin(), c.write.end());
    auto r = tool(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("/dev/mtd3\""), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("CRC error") != std::string::npos, c.blames_crc) << r.err;
    if (c.write.empty()) {
      EXPECT_TRUE(image("mtd2") == main);  // the main area was the only valid copy
      EXPECT_NE(r.err.find("use the -m switch"), std::string::npos) << r.err;
    }
    // -m writes the main area alone: the backup partition is not touched.
    areas(main, c.backup);
    fault("mtd3", c.mtd3_fault);
    r = tool({"-w", "serial", "-v", "NEW-8", "-m"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(image("mtd3") == c.backup);
    EXPECT_EQ(tool({"-r", "serial"}).out, "NEW-8\n");
  }
  // -m and -update-default ask for opposite things.
  areas(main, main);
  auto r = tool({"-w", "serial", "-v", "NEW-9", "-m", "-update-default"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("usage: "), std::string::npos) << r.err;
  EXPECT_TRUE(image("mtd2") == main);
}

TEST_F(Flash, PowerLossAtAnyMomentLeavesOneValidCopy) {
  struct Change {
    const char *param, *old_value, *new_value;
  } changes[] = {
      {"serial", "OLD1-000000001", "NEW2-000000002"},
      {"mac", "00:1a:2b:3c:4d:5e", "02:00:00:00:00:02"},
  };
  AreaBuilder old = AreaBuilder::provisioned();
  old.text(6, 13, "OLD1").text(19, 19, "000000001");
  const std::string old_area = old.valid();
  const std::string old_serial = old_area.substr(6, 32), old_mac = old_area.substr(0, 6);

  struct Cut {
    std::string mtd, fault;
    bool new_expected;  // which values the fresh run must read
  };
  std::vector<Cut> cuts;
  std::set<int> positions = {0,    1,    5,    6,    7,     18,    19,    38,    293,   294,
                             549,  550,  761,  762,  1013,  1014,  8191,  8192,  65527, 65528,
                             65531, 65532, 65535};
  for (int i = 0; i <= 80; ++i) positions.insert(i * 65536 / 80);
  for (const char *mtd : {"mtd2", "mtd3"}) {
    bool main = std::string(mtd) == "mtd2";
    for (int b = 0; b < kBlocks; ++b)
      cuts.push_back({mtd, "power-cut-erase " + std::to_string(b) + " times=1", !main});
    for (int n : positions)
      cuts.push_back({mtd, "power-cut-write " + std::to_string(n) + " times=1",
                      !main || n == 65536});
  }

  // The cut points run on four machines at once, each in a state folder of its own (the box
  // paths are the same; the launcher picks the machine).
  constexpr size_t kWorkers = 4;
  std::vector<std::string> states;
  for (size_t w = 0; w < kWorkers; ++w) {
    states.push_back(box / ("sweep" + std::to_string(w)));
    auto r = run({bin("hwsim"), "--state", states.back(), "init"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::vector<std::string> outcome(cuts.size());  // "" when the box survived the cut
  auto sweep = [&](size_t worker) {
    const std::string &st = states[worker];
    for (size_t i = worker; i < cuts.size(); i += kWorkers) {
      const Cut &cut = cuts[i];
      const Change &change = changes[i % 2];
      for (const char *mtd : {"mtd2", "mtd3"}) {
        write_file(st + "/" + mtd + "/flash.img", old_area);
        write_file(st + "/" + mtd + "/faults", mtd == cut.mtd ? cut.fault + "\n" : "");
      }
      auto paramtool = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {bin("hwsim"), "--state", st, "--", bin("paramtool")});
        return run(args);
      };
      auto w = paramtool({"-w", change.param, "-v", change.new_value, "-update-default"});
      auto r = paramtool({"-r", change.param});
      std::string main = read_file(st + "/mtd2/flash.img"), backup = read_file(st + "/mtd3/flash.img");
      // Every valid copy holds the old or the new values, never garbage.
      bool any_valid = false, copies_sound = true;
      for (const std::string *a : {&main, &backup}) {
        if (!sealed(*a)) continue;
        any_valid = true;
        std::string serial = a->substr(6, 32), mac = a->substr(0, 6);
        if (change.param == std::string("serial")) {
          copies_sound &= mac == old_mac && (serial == old_serial || serial.substr(0, 4) == "NEW2");
        } else {
          copies_sound &= serial == old_serial &&
                          (mac == old_mac || mac == std::string("\x02\0\0\0\0\x02", 6));
        }
      }
      const std::string expected =
          std::string(cut.new_expected ? change.new_value : change.old_value) + "\n";
      if (w.status != 128 + 9 || r.status != 0 || r.out != expected || !any_valid ||
          !copies_sound)
        outcome[i] = cut.mtd + " " + cut.fault + " (" + change.param + "): write status " +
                     std::to_string(w.status) + ", read status " + std::to_string(r.status) +
                     " printed \"" + r.out + "\" " + r.err + (any_valid ? "" : " no valid area") +
                     (copies_sound ? "" : " a valid area holds other values") + "\n";
    }
  };
  std::vector<std::thread> workers;
  for (size_t w = 0; w < kWorkers; ++w) workers.emplace_back(sweep, w);
  for (auto &t : workers) t.join();

  int tried = static_cast<int>(cuts.size()), survived = 0;
  std::string failures;
  for (const auto &o : outcome) {
    if (o.empty()) ++survived;
    failures += o;
  }
  std::printf("power-loss sweep: %d cut points tried, %d survived\n", tried, survived);
  RecordProperty("cut_points_tried", tried);
  RecordProperty("cut_points_survived", survived);
  EXPECT_GE(tried, 200);
  EXPECT_EQ(survived, tried) << failures;
}

// Two writers changing different fields at once, each with -update-default, while a third party
// looks at the flash between any two flash operations (holding the machine's lock, so what it
// sees is what a power cut at that instant would leave). One writer loses its power midway.
TEST_F(Flash, ConcurrentWritersNeitherLoseUpdatesNorLeaveTheBoxWithoutAValidCopy) {
  const std::string start = AreaBuilder::provisioned().valid();
  areas(start, start);
  // The cut hits whichever writer erases the main area's block 3 for the fifteenth time.
  fault("mtd2", "power-cut-erase 3 after=14 times=1");
  constexpr int kRounds = 30;
  // Writer 0 changes the IP address (offset 710), writer 1 the DHCP vendor text (offset 776).
  auto ip = [](int i) { return "10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1); };
  auto ip_bytes = [](int i) { return std::string{10, 0, char(i / 200), char(i % 200 + 1)}; };
  auto vendor = [](int i) { return "vendor-" + std::to_string(i); };

  // The round each writer last saw succeed: from then on every valid copy must hold it or a later
  // one. -1 while none has.
  std::atomic<int> confirmed[2] = {-1, -1};
  std::atomic<bool> running{true};
  std::vector<std::string> problems[3];
  int cuts[2] = {0, 0};
  auto writer = [&](int w) {
    for (int i = 0; i < kRounds; ++i) {
      auto r = w == 0 ? tool({"-w", "ip", "-v", ip(i), "-update-default"})
                      : tool({"-w", "dhcpvendor", "-v", vendor(i), "-update-default"});
      if (r.status == 128 + 9) {
        ++cuts[w];
        continue;
      }
      if (r.status != 0 || r.err.find("FATAL") != std::string::npos)
        problems[w].push_back("round " + std::to_string(i) + ": status " +
                              std::to_string(r.status) + ": " + r.err);
      else
        confirmed[w] = i;
    }
  };
  // Which round of a writer a valid copy holds (-1: the starting value, -2: none of them).
  auto round_of = [&](const std::string &area, int w) {
    for (int i = kRounds - 1; i >= 0; --i) {
      if (w == 0 && area.substr(710, 4) == ip_bytes(i)) return i;
      if (w == 1 && area.substr(776, 30) == vendor(i) + std::string(30 - vendor(i).size(), '\0'))
        return i;
    }
    return area.substr(w == 0 ? 710 : 776, w == 0 ? 4 : 30) ==
                   start.substr(w == 0 ? 710 : 776, w == 0 ? 4 : 30)
               ? -1
               : -2;
  };
  int looks = 0;
  auto observer = [&] {
    vela::unique_fd lock(::open((state + "/lock").c_str(), O_RDWR | O_CLOEXEC));
    if (!lock) {
      problems[2].push_back("cannot open the machine's lock");
      return;
    }
    while (running) {
      // Rounds confirmed before the look: the flash must hold them already.
      const int before[2] = {confirmed[0], confirmed[1]};
      ::flock(lock.get(), LOCK_EX);
      const std::string copies[2] = {image("mtd2"), image("mtd3")};
      ::flock(lock.get(), LOCK_UN);
      ++looks;
      bool any = false;
      for (const auto &copy : copies) {
        if (!sealed(copy)) continue;
        any = true;
        for (int w = 0; w < 2; ++w)
          if (round_of(copy, w) < before[w])
            problems[2].push_back("a valid copy went back to writer " + std::to_string(w) +
                                  "'s round " + std::to_string(round_of(copy, w)) + " after round " +
                                  std::to_string(before[w]) + " was confirmed");
      }
      if (!any) problems[2].push_back("no valid copy on the flash");
      std::this_thread::yield();
    }
  };
  std::thread watch(observer);
  std::thread a(writer, 0), b(writer, 1);
  a.join();
  b.join();
  running = false;
  watch.join();

  for (const auto &list : problems)
    for (size_t i = 0; i < list.size() && i < 5; ++i)
      ADD_FAILURE() << list[i] << " (" << list.size() << " such problems in all)";
  EXPECT_EQ(cuts[0] + cuts[1], 1);
  EXPECT_GT(looks, 0);
  // The last value each writer wrote is on the flash, in both copies.
  EXPECT_TRUE(sealed(image("mtd2")));
  EXPECT_TRUE(image("mtd3") == image("mtd2"));
  EXPECT_EQ(tool({"-r", "ip"}).out, ip(kRounds - 1) + "\n");
  EXPECT_EQ(tool({"-r", "dhcpvendor"}).out, vendor(kRounds - 1) + "\n");
}

// The sweep's workers start their programs at once from several threads while the others write
// and read state files. A program must hold no descriptor but its standard three: none of the
// helper's own opens, none of the files another worker had open at the fork (a power-cut program
// that kept another machine's files or locks open would tie the workers together).
TEST(SweepProcesses, ChildrenStartedFromSeveralThreadsHoldOnlyTheirStandardDescriptors) {
  vela::test::TempDir dir;
  constexpr int kThreads = 8, kRounds = 6;
  std::vector<std::string> leaks(kThreads);
  std::atomic<bool> stop{false};
  // Files held open by the test while the workers start programs, as the sweep's own writes are.
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) write_file(dir / ("busy" + std::to_string(i % 4)), std::string(4096, 'x'));
  });
  vela::unique_fd held(::open((dir / "held").c_str(), O_WRONLY | O_CREAT, 0644));
  ASSERT_TRUE(held);
  auto worker = [&](int t) {
    for (int i = 0; i < kRounds; ++i) {
      // The shell's test of each number opens nothing itself.
      auto r = run({"/bin/sh", "-c",
                    "for n in 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24; do "
                    "[ -e /proc/$$/fd/$n ] && echo \"$n -> $(readlink /proc/$$/fd/$n)\"; done; true"});
      if (r.status != 0 || !r.out.empty())
        leaks[t] += "status " + std::to_string(r.status) + ": " + r.out + r.err;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (auto &t : threads) t.join();
  stop = true;
  writer.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(leaks[t], "") << "thread " << t;
}
