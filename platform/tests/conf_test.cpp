/*
 * Tests the configuration loader. loadconf parses a file into the global list confglobal and a
 * chain of sections starting at confroot; findconfsection and findconfvalue search these, and
 * delconflist frees them. Each test writes its files into a fresh temporary directory. On a failed
 * load the tests expect loadconf to return 0, the roots they check to be null, and a message on
 * standard error naming the line or the reason, which they capture and search. Long lines, special
 * files and oversized files probe the reader's limits.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "conf.h"
#include "vela_test.hpp"

namespace {

using vela::test::TempDir;
using vela::test::write_file;

// Globals come before the first section header, and comments start with # or ;. Blanks around a
// value are trimmed but blanks inside it are kept.
TEST(Conf, GlobalsSectionsAndValuesWithBlanks) {
  TempDir d;
  write_file(d / "ir.conf",
             "# remote control settings\n"
             "keymap = /etc/keymap\n"
             "; another comment\n"
             "release_timeout=150\n"
             "\n"
             "[rc5]\n"
             "timeout = 120\n"
             "name =   a value with blanks   \n"
             "[rcmm]\n"
             "timeout = 90\n");
  ASSERT_NE(loadconf((d / "ir.conf").c_str()), 0);
  ASSERT_NE(confglobal, nullptr);
  ASSERT_NE(findconfvalue(confglobal, "keymap"), nullptr);
  EXPECT_STREQ(findconfvalue(confglobal, "keymap")->str, "/etc/keymap");
  EXPECT_STREQ(findconfvalue(confglobal, "release_timeout")->str, "150");
  EXPECT_EQ(findconfvalue(confglobal, "timeout"), nullptr);  // sections do not leak into globals
  conflist *rc5 = findconfsection("rc5");
  ASSERT_NE(rc5, nullptr);
  EXPECT_STREQ(findconfvalue(rc5, "timeout")->str, "120");
  EXPECT_STREQ(findconfvalue(rc5, "name")->str, "a value with blanks");
  EXPECT_STREQ(findconfvalue(findconfsection("rcmm"), "timeout")->str, "90");
  EXPECT_EQ(findconfsection("4ppm"), nullptr);
  EXPECT_EQ(findconfvalue(rc5, "missing"), nullptr);
  EXPECT_STREQ(confroot->name, "rc5");  // file order
  // The checks below read confglobal and confroot as null, so delconflist is expected to reset
  // these roots as well as free them.
  delconflist(confglobal);
  delconflist(confroot);
  EXPECT_EQ(confglobal, nullptr);
  EXPECT_EQ(confroot, nullptr);
  EXPECT_EQ(findconfsection("rc5"), nullptr);
}

// A missing file and a file whose third line is malformed both load nothing. The globals read
// before the bad line are not kept.
TEST(Conf, FailuresReturnZero) {
  TempDir d;
  EXPECT_EQ(loadconf((d / "missing.conf").c_str()), 0);
  write_file(d / "bad.conf", "a = 1\n[ok]\nthis line has no equals sign\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(loadconf((d / "bad.conf").c_str()), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("line 3"), std::string::npos) << err;
  EXPECT_EQ(confglobal, nullptr);
  EXPECT_EQ(confroot, nullptr);
}

// Lines up to 1023 characters are read whole, whatever they hold; a longer one is refused with
// its own line number.
TEST(Conf, LongLinesUpTo1023Characters) {
  TempDir d;
  // Repeats unit and cuts the result at exactly n characters, so the last unit may be partial.
  auto fill = [](size_t n, const std::string &unit) {
    std::string out;
    while (out.size() < n) out += unit;
    return out.substr(0, n);
  };
  struct Case {
    const char *name;
    std::string line, key, value;  // the line (section [s] above it) and what must be read
  };
  // fill cuts mid-unit, so words may or may not end in a blank. The expected value below trims
  // trailing blanks either way, as the loader must trim the two blanks added after it.
  const std::string words = fill(1000, "word and ");
  const std::string path = "/" + fill(1013, "dir/");
  const Case cases[] = {
      {"1023 characters, no blanks", "k=" + path + "/x", "k", path + "/x"},
      {"blanks in the value", "k = " + words + "  ", "k", std::string(words.substr(0, words.find_last_not_of(' ') + 1))},
      {"inline comment after a long value", "k = " + fill(600, "v") + " ; " + fill(300, "c"), "k", fill(600, "v")},
      {"long key", fill(300, "n") + " = v", fill(300, "n"), "v"},
      {"colon and '=' in the value", "k: " + fill(400, "a=b:c") + "", "k", fill(400, "a=b:c")},
      {"exactly 199 characters", "k=" + fill(197, "x"), "k", fill(197, "x")},
      {"exactly 200 characters", "k=" + fill(198, "x"), "k", fill(198, "x")},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps every case within the accepted length, so any failure comes from parsing rather than
    // from the limit.
    ASSERT_LE(c.line.size(), 1023u);
    // The case line sits between a 902-character comment and a line of 500 blanks. The later
    // checks of "after", section t and the global a show that parsing goes on correctly past it.
    write_file(d / "long.conf", "a = 1\n# " + fill(900, "comment ") + "\n[s]\n" + c.line + "\nafter = yes\n" +
                                    std::string(500, ' ') + "\n[t]\nz = 2\n");
    ASSERT_NE(loadconf((d / "long.conf").c_str()), 0);
    conflist *s = findconfsection("s");
    ASSERT_NE(s, nullptr);
    ASSERT_NE(findconfvalue(s, c.key.c_str()), nullptr);
    EXPECT_EQ(std::string(findconfvalue(s, c.key.c_str())->str), c.value);
    ASSERT_NE(findconfvalue(s, "after"), nullptr);
    EXPECT_STREQ(findconfvalue(s, "after")->str, "yes");
    ASSERT_NE(findconfsection("t"), nullptr);
    EXPECT_STREQ(findconfvalue(findconfsection("t"), "z")->str, "2");
    EXPECT_STREQ(findconfvalue(confglobal, "a")->str, "1");
  }
  // 1024 characters on line 4: refused, naming line 4; a malformed long line names its own line.
  const std::pair<std::string, std::string> refused[] = {
      {"k=" + fill(1022, "y"), "line 4: longer than 1023 characters"},
      {fill(500, "no equals sign "), "line 4: malformed line"},
  };
  for (const auto &[line, message] : refused) {
    write_file(d / "bad.conf", "a = 1\n\n[s]\n" + line + "\nb = 2\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(loadconf((d / "bad.conf").c_str()), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(message), std::string::npos) << err;
    EXPECT_EQ(confroot, nullptr);
  }
}

// A FIFO whose writer hands over `text` as soon as a reader opens it (a reader that waited for
// one would get it); the writer is released and joined when the FIFO goes.
class FifoWithWriter {
 public:
  // The writer thread blocks in open for writing until some reader opens the path.
  FifoWithWriter(const std::string &path, std::string text) : path_(path) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    writer_ = std::thread([this, text] {
      // The reader may be gone again before the write: EPIPE then, not a signal for the process.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) {
        [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
        ::close(fd);
      }
    });
  }
  // The non-blocking read-only open succeeds even with no writer. If the writer is still blocked
  // in open, this open releases it. Closing only after the join keeps a reader present, so the
  // writer's small write lands in the FIFO instead of failing.
  ~FifoWithWriter() {
    int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // lets a waiting writer go
    writer_.join();
    if (fd >= 0) ::close(fd);
  }

 private:
  // The writer thread reads this through this. It outlives the thread because the destructor joins
  // before the members are destroyed.
  std::string path_;
  std::thread writer_;
};

// big grows by 103-byte comment lines until it passes 1048576 bytes. limit.conf is its first
// 1048576 bytes exactly, which still loads even though the cut ends mid-line.
TEST(Conf, OnlyRegularFilesOfSaneSizeAreRead) {
  TempDir d;
  std::string big = "a = 1\n";
  while (big.size() <= (1u << 20)) big += "# " + std::string(100, 'c') + "\n";
  write_file(d / "big.conf", big);
  write_file(d / "limit.conf", big.substr(0, 1u << 20));
  ASSERT_NE(loadconf((d / "limit.conf").c_str()), 0);  // 1 MiB is taken
  // Symbolic links to devices must be refused by the type of their target.
  ASSERT_EQ(::symlink("/dev/null", (d / "null.conf").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", (d / "zero.conf").c_str()), 0);
  // Because a writer is ready, a loader that opened the FIFO would not hang in open. The expected
  // result is still a refusal.
  FifoWithWriter fifo(d / "fifo.conf", "a = 1\n");
  const std::pair<const char *, const char *> refused[] = {
      {"null.conf", "null.conf: not a regular file"},
      {"fifo.conf", "fifo.conf: not a regular file"},
      {"big.conf", "big.conf: larger than 1048576 bytes"},
      {"zero.conf", "zero.conf: not a regular file"},  // last: it never ends where it is read
  };
  for (const auto &[name, message] : refused) {
    testing::internal::CaptureStderr();
    int r = loadconf((d / name).c_str());
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(r, 0) << name;
    EXPECT_NE(err.find(message), std::string::npos) << err;
    EXPECT_EQ(confglobal, nullptr);
  }
}

// getfilesize gives the byte count of an open descriptor and -1 for an invalid one.
TEST(Conf, FileSize) {
  TempDir d;
  write_file(d / "f", std::string(12345, 'x'));
  int fd = open((d / "f").c_str(), O_RDONLY);
  EXPECT_EQ(getfilesize(fd), 12345);
  close(fd);
  EXPECT_EQ(getfilesize(-1), -1);
}

}  // namespace
