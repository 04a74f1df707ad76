// The shared descriptor helpers: bounded reads of whole files, positioned whole writes, reads
// that end with the data, and deadline waits on the process clock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "manual_clock.hpp"
#include "vela/io.hpp"
#include "vela/owner.hpp"
#include "vela_test.hpp"

namespace {

using vela::io::file_status;

// With a limit of 64, exactly 64 bytes are read and 65 are too large. The embedded NUL byte is
// kept because the text is compared as a sized string.
TEST(ReadRegularFile, TakesOnlyRegularFilesWithinTheLimit) {
  vela::test::TempDir dir;
  vela::test::write_file(dir / "small", std::string("abc\0def", 7));
  vela::test::write_file(dir / "exact", std::string(64, 'x'));
  vela::test::write_file(dir / "big", std::string(65, 'x'));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir / "zero").c_str()), 0);
  const struct {
    const char *name;
    file_status status;
    std::string text;
  } cases[] = {
      {"small", file_status::ok, std::string("abc\0def", 7)},
      {"exact", file_status::ok, std::string(64, 'x')},
      {"big", file_status::too_large, ""},
      {"fifo", file_status::not_regular, ""},  // no writer: a blocking read would never end
      {"zero", file_status::not_regular, ""},
      {"missing", file_status::cannot_open, ""},
      {".", file_status::not_regular, ""},
  };
  for (const auto &c : cases) {
    // text starts non-empty, and every failing case expects it emptied, so a failed read must
    // clear it.
    std::string text = "left over";
    const std::string path = std::string(c.name) == "." ? dir.path() : dir / c.name;
    EXPECT_EQ(vela::io::read_regular_file(path.c_str(), 64, &text), c.status) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
  }
}

// /dev/zero never reaches end of file. With a limit of 10000 the call fails with EFBIG, and the
// test allows the kept text to go at most 4096 bytes past the limit.
TEST(ReadToEnd, StopsOneChunkPastTheLimitOnEndlessData) {
  vela::unique_fd zero(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(zero);
  std::string text;
  errno = 0;
  EXPECT_EQ(vela::io::read_to_end(zero.get(), &text, 10000), -1);
  EXPECT_EQ(errno, EFBIG);
  EXPECT_LE(text.size(), 10000u + 4096u);
}

TEST(ReadUpto, EndsWithTheDataAndKeepsWhatCameInPieces) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  vela::unique_fd r(p[0]), w(p[1]);
  ASSERT_EQ(::write(w.get(), "abc", 3), 3);
  ASSERT_EQ(::write(w.get(), "de", 2), 2);
  // Closing the write end lets the reader see end of data instead of waiting.
  w.reset();
  char buf[16];
  // Both pieces, 3 and 2 bytes, come back as one result of 5. The next call returns 0 at end of
  // data, and an invalid descriptor gives -1.
  EXPECT_EQ(vela::io::read_upto(r.get(), buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "abcde");
  EXPECT_EQ(vela::io::read_upto(r.get(), buf, sizeof buf), 0);
  EXPECT_EQ(vela::io::read_upto(-1, buf, sizeof buf), -1);
}

TEST(PwriteFull, WritesAtItsOffsetAndLeavesThePositionAlone) {
  vela::test::TempDir dir;
  vela::unique_fd fd(::open((dir / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  ASSERT_TRUE(vela::io::write_full(fd.get(), "0123456789", 10));
  ASSERT_TRUE(vela::io::pwrite_full(fd.get(), "ab", 2, 3));
  ASSERT_TRUE(vela::io::pwrite_full(fd.get(), "XY", 2, 12));  // past the end: a hole of zeros
  // The offset stays at 10, where write_full left it.
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 10);
  // Writing at offset 3 replaces "34" with "ab". Bytes 10 and 11 are zeros before "XY" at offset
  // 12, 14 bytes in all.
  EXPECT_EQ(vela::test::read_file(dir / "f"), std::string("012ab56789\0\0XY", 14));
  EXPECT_FALSE(vela::io::pwrite_full(-1, "x", 1, 0));
}

// The deadline is absolute, in clock milliseconds. Under the ManualClock, a wait with no data
// moves the clock straight to the deadline.
TEST(PollUntil, WaitsOutItsDeadlineOnTheClockAndSeesDataOnTheWay) {
  vela::test::ManualClock manual;
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  vela::unique_fd r(p[0]), w(p[1]);
  pollfd fd{r.get(), POLLIN, 0};
  EXPECT_EQ(vela::io::poll_until(&fd, 1, 5000), 0);
  EXPECT_EQ(manual.monotonic_ms(), 5000);
  EXPECT_EQ(vela::io::poll_until(&fd, 1, 4000), 0);  // a deadline gone: one look, no wait
  EXPECT_EQ(manual.monotonic_ms(), 5000);
  // The byte is written when the clock reaches 6000 during the wait toward 9000, so that wait
  // returns 1 with POLLIN set.
  manual.on_advance = [&](int64_t now) {
    if (now >= 6000) {
      ASSERT_EQ(::write(w.get(), "x", 1), 1);
    }
  };
  EXPECT_EQ(vela::io::poll_until(&fd, 1, 9000), 1);
  EXPECT_TRUE(fd.revents & POLLIN);
}

}  // namespace
