/*
 * Tests the persist_* calls, which keep files in the folder "media/persist" under a per-test
 * BoxEnv and hold their total size to the global maxMemory quota. Each test writes through
 * persist_open, ftruncate or write and then checks what sync, close and unlink return, their
 * errno, the modes of what was created and persist_memfree. The fixture puts maxMemory back to
 * 1048576 before and after each test, so a test that lowers it affects no other test.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "persist.h"
#include "vela_test.hpp"

namespace {

namespace vt = vela::test;

class Persist : public testing::Test {
 protected:
  void SetUp() override { maxMemory = 1048576; }
  void TearDown() override { maxMemory = 1048576; }

  std::string store() const { return box / "media/persist"; }
  // A file of `size` bytes in the store, written through the library and closed.
  void put(const std::string &name, size_t size) {
    int fd = persist_open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    ASSERT_EQ(close(fd), 0);
  }

  vt::BoxEnv box;
};

TEST_F(Persist, CloseAndSyncAreHeldToTheQuota) {
  struct {
    // The total is maxMemory + used bytes, so -1 sits one byte under the quota, 0 exactly on it
    // and 1 one byte over. Only the case that is over must fail.
    long used;  // relative to maxMemory
    int result;
  } cases[] = {{-1, 0}, {0, 0}, {1, -1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.used);
    put("a", 600000);
    // Sizes for used = 1: b is 1048576 - 600000 + 1 = 448577 bytes, the total is 1048577 and
    // persist_memfree reports -1.
    put("b", static_cast<size_t>(maxMemory - 600000 + c.used));
    EXPECT_EQ(persist_memfree(), -c.used);
    int fd = persist_open("a", O_RDWR);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(persist_sync(fd), c.result);
    EXPECT_EQ(persist_close(fd), c.result);
    if (c.result == -1) {
      EXPECT_EQ(errno, EDQUOT);
      // When the quota is exceeded, close fails with EDQUOT and keeps the descriptor open. After
      // unlinking "b" frees room, the same descriptor can be synced and closed.
      EXPECT_EQ(fcntl(fd, F_GETFD), 0) << "the descriptor stays open";
      ASSERT_EQ(persist_unlink("b"), 0);
      EXPECT_EQ(persist_sync(fd), 0);
      EXPECT_EQ(persist_close(fd), 0);
    } else {
      // A close that succeeds releases the descriptor, so F_GETFD fails on it.
      EXPECT_EQ(fcntl(fd, F_GETFD), -1);
      ASSERT_EQ(persist_unlink("b"), 0);
    }
    ASSERT_EQ(persist_unlink("a"), 0);
  }
}

TEST_F(Persist, OverQuotaWithTwoFilesUntilOneIsUnlinked) {
  put("one", 600000);
  int fd = persist_open("two", O_WRONLY | O_CREAT);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 500000), 0);
  EXPECT_EQ(persist_close(fd), -1);
  // The two files hold 600000 + 500000 = 1100000 bytes, which leaves 1048576 - 1100000 = -51424
  // free.
  EXPECT_EQ(persist_memfree(), 1048576 - 1100000);
  EXPECT_EQ(persist_unlink("one"), 0);
  EXPECT_EQ(persist_close(fd), 0);
  // The quota is read at every call.
  maxMemory = 400000;
  // "two" holds 500000 bytes. A quota of 400000 refuses the close, and a quota of exactly 500000
  // accepts it.
  fd = persist_open("two", O_RDONLY);
  EXPECT_EQ(persist_close(fd), -1);
  maxMemory = 500000;
  EXPECT_EQ(persist_close(fd), 0);
}

TEST_F(Persist, MemfreeOfEmptyAndMissingStore) {
  // A store folder that does not exist reports one byte more than an empty one, so the two cases
  // can be told apart.
  EXPECT_EQ(persist_memfree(), 1048576 + 1);  // no store yet
  ASSERT_EQ(mkdir((box / "media").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(store().c_str(), 0755), 0);
  EXPECT_EQ(persist_memfree(), 1048576);
}

TEST_F(Persist, CreatesStoreAndFilesWithTheirModes) {
  // With a zero umask, the modes checked below are exactly those the library asks for: 0775 for
  // the folder and 0644 for the file.
  mode_t old = umask(0);
  int fd = persist_open("state", O_WRONLY | O_CREAT);
  umask(old);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, "x", 1), 1);
  EXPECT_EQ(persist_close(fd), 0);
  struct stat st;
  ASSERT_EQ(stat(store().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0775u);
  ASSERT_EQ(stat((store() + "/state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(vt::read_file(store() + "/state"), "x");
  EXPECT_EQ(persist_unlink("state"), 0);
  EXPECT_FALSE(vt::exists(store() + "/state"));
  // A second unlink of the same name fails with ENOENT.
  EXPECT_EQ(persist_unlink("state"), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(Persist, NamesStayInsideTheStore) {
  ASSERT_EQ(mkdir((box / "media").c_str(), 0755), 0);
  vt::write_file(box / "media/victim", "keep");
  // Both calls refuse each of these names with EINVAL: empty, "." or "..", a name containing "/",
  // or an absolute path. The file "victim" next to the store must keep its contents.
  for (const char *bad : {"", ".", "..", "../victim", "a/b", "/etc/passwd"}) {
    errno = 0;
    EXPECT_EQ(persist_open(bad, O_WRONLY | O_CREAT | O_TRUNC), -1) << bad;
    EXPECT_EQ(errno, EINVAL) << bad;
    EXPECT_EQ(persist_unlink(bad), -1) << bad;
    EXPECT_EQ(errno, EINVAL) << bad;
  }
  EXPECT_EQ(persist_open(nullptr, O_RDONLY), -1);
  EXPECT_EQ(vt::read_file(box / "media/victim"), "keep");
  // Dots inside a name are harmless.
  int fd = persist_open("a..b", O_WRONLY | O_CREAT);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(persist_close(fd), 0);
}

TEST_F(Persist, PathsBeyond3000BytesAreRefused) {
  // The joined path is VELA_ROOT + "/media/persist/" + name; 2999 bytes still fit.
  // Short components, so that only the total length matters.
  const size_t want = 2999 - std::string("/media/persist/x").size();
  std::string root;
  while (root.size() + 2 <= want) root += "/r";
  if (root.size() < want) root += "r";
  ASSERT_EQ(setenv("VELA_ROOT", root.c_str(), 1), 0);  // BoxEnv restores it
  errno = 0;
  EXPECT_EQ(persist_open("x", O_RDONLY), -1);
  EXPECT_NE(errno, ENAMETOOLONG);  // fits; the folder just does not exist
  EXPECT_EQ(persist_open("xy", O_RDONLY), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(persist_unlink("xy"), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
}

}  // namespace
