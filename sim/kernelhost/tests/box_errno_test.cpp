// The modules' error numbers are the box's: the kernel layer's headers against the MIPS kernel's
// own errno header (from Debian's MIPS cross tool chain), and their translation for programs of
// this system.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "boxerrno.hpp"
#include "vela_test.hpp"

namespace {

// "#define ENAME number" lines of a header, following its #include <...> of other headers below
// `root`.
void read_defines(const std::string &path, const std::string &root, std::map<std::string, int> &out) {
  std::ifstream in(path);
  static const std::regex define(R"(^\s*#\s*define\s+(E[A-Z0-9]+)\s+([0-9]+)\b)");
  static const std::regex include(R"(^\s*#\s*include\s*<([^>]+)>)");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, define))
      out[m[1]] = std::stoi(m[2]);
    else if (std::regex_search(line, m, include) && !root.empty())
      read_defines(root + "/" + m[1].str(), root, out);
  }
}

class BoxErrno : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ifstream probe(kMipsHeader);
    if (!probe)
      GTEST_SKIP() << "no MIPS errno header at " << kMipsHeader
                   << " (Debian's linux-libc-dev-mipsel-cross, which scripts/mipsel-test.sh "
                      "installs): the box's error numbers are not checked here";
    std::string root = kMipsHeader;
    root.erase(root.rfind('/'));  // .../include/asm
    root.erase(root.rfind('/'));  // .../include
    read_defines(kMipsHeader, root, mips_);
    ASSERT_EQ(mips_.count("EPERM"), 1u) << "the header's numbers below 35 were not found";
    ASSERT_EQ(mips_.count("ETIMEDOUT"), 1u);
  }
  static constexpr const char *kMipsHeader = VELA_MIPS_ERRNO_H;
  std::map<std::string, int> mips_;
};

TEST_F(BoxErrno, TheKernelLayerHeadersCarryTheMipsKernelsNumbers) {
  std::map<std::string, int> stand_in;
  read_defines(std::string(vela::test::source_dir()) + "/kernel/layer/khost/kernel.h", "",
               stand_in);
  ASSERT_GE(stand_in.count("EFAULT"), 1u);
  stand_in.erase("ERESTARTSYS");  // the kernel's own, never seen by user space
  for (auto &[name, value] : stand_in) {
    ASSERT_EQ(mips_.count(name), 1u) << name << " is not a MIPS error name";
    EXPECT_EQ(value, mips_[name]) << name;
  }
}

TEST_F(BoxErrno, TheTranslationKnowsTheMipsNumbers) {
  for (const khost::BoxErrno &e : khost::box_errnos()) {
    ASSERT_EQ(mips_.count(e.name), 1u) << e.name;
    EXPECT_EQ(e.box, mips_[e.name]) << e.name;
  }
}

// What a program of this system sees of the modules' documented results.
TEST(BoxErrnoTranslation, ProgramsReadTheBoxNumbersAsTheBoxLibraryWould) {
  struct Case {
    long kernel;
    long program;
  } cases[] = {{-145, -ETIMEDOUT}, {-54, -EBADRQC}, {-52, -EXFULL}, {-61, -ENODATA},
               {-14, -EFAULT},     {-22, -EINVAL},  {0, 0},           {4096, 4096}};
  for (const Case &c : cases) EXPECT_EQ(khost::host_result(c.kernel), c.program) << c.kernel;
}

}  // namespace
