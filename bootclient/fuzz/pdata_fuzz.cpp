// The run-state file "pdata.vbc" on arbitrary contents. A file is taken whole or not at all: when
// it is taken the record is valid for saving and the file stays as it was; when it is refused
// the record is the reset one and the file is gone. A taken record written back and read again
// is the same record, the written text is exactly the six documented lines, and no temporary
// file or other file is left in the scratch folder.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "scratch.hpp"
#include "vbc_pdata.h"
#include "vbc_pdata.hpp"

namespace {

bool same(const pdata &a, const pdata &b) {
  return a.serialsver == b.serialsver && a.offset == b.offset && a.sessionsver == b.sessionsver &&
         a.configver == b.configver && std::strcmp(a.cfgname, b.cfgname) == 0 &&
         std::strcmp(a.aeshex, b.aeshex) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char *>(data), size);
  const std::string path = vela::fuzz::scratch_file("pdata.vbc", text);
  pdata pd;
  std::memset(&pd, 0x5a, sizeof pd);
  const int rc = vela::vbc::pdata_load_file(&pd, path.c_str());
  pdata reset;
  pdata_reset(&reset);
  if (rc != 0) {
    FUZZ_CHECK(rc == -1);
    FUZZ_CHECK(same(pd, reset));
    FUZZ_CHECK(vela::fuzz::scratch_listing().empty());
    return 0;
  }
  FUZZ_CHECK(pdata_valid(&pd));
  FUZZ_CHECK(vela::fuzz::read_scratch("pdata.vbc") == text);

  // Written back under another name and read again: the same record, in the documented form.
  const std::string again = std::string(vela::fuzz::scratch_dir()) + "/again.vbc";
  FUZZ_CHECK(vela::vbc::pdata_write_file(&pd, again.c_str()) == 0);
  char form[256];
  std::snprintf(form, sizeof form, "SERIALS=%lld\nOFFSET=%d\nSESSIONS=%lld\nCONFIG=%lld\nCFGNAME=%s\nAES=%s\n",
                static_cast<long long>(pd.serialsver), pd.offset, static_cast<long long>(pd.sessionsver),
                static_cast<long long>(pd.configver), pd.cfgname, pd.aeshex);
  FUZZ_CHECK(vela::fuzz::read_scratch("again.vbc") == form);
  pdata back;
  FUZZ_CHECK(vela::vbc::pdata_load_file(&back, again.c_str()) == 0);
  FUZZ_CHECK(same(back, pd));
  FUZZ_CHECK((vela::fuzz::scratch_listing() == std::vector<std::string>{"again.vbc", "pdata.vbc"}));
  std::remove(again.c_str());
  std::remove(path.c_str());
  return 0;
}
