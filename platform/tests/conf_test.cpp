#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "conf.h"
#include "vela_test.hpp"

namespace {

using vela::test::TempDir;
using vela::test::write_file;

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
  delconflist(confglobal);
  delconflist(confroot);
  EXPECT_EQ(confglobal, nullptr);
  EXPECT_EQ(confroot, nullptr);
  EXPECT_EQ(findconfsection("rc5"), nullptr);
}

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

TEST(Conf, FileSize) {
  TempDir d;
  write_file(d / "f", std::string(12345, 'x'));
  int fd = open((d / "f").c_str(), O_RDONLY);
  EXPECT_EQ(getfilesize(fd), 12345);
  close(fd);
  EXPECT_EQ(getfilesize(-1), -1);
}

}  // namespace
