// The unicast session entry as the UNICAST stage reads it from its file, on arbitrary files. A
// model of the entry's layout (serial, XOR key, encrypted AES key, configuration name; at most
// 228 bytes, a shorter file read as if padded with zeros) says whether the entry must be taken;
// a taken entry must give its fields exactly, and the file must be gone afterwards whatever the
// outcome, with nothing else left in the scratch folder.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "boot_ctx.h"
#include "fuzz_check.hpp"
#include "scratch.hpp"
#include "sessionstream.hpp"
#include "vbc_pdata.h"
#include "vbc_result.h"
#include "vbc_stages.hpp"

namespace ss = vela::sessions;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 1 + 4096) return 0;
  // The first byte says whether the box's serial is the entry's own; the rest is the file.
  const bool own = data[0] & 1;
  const std::string file(reinterpret_cast<const char *>(data + 1), size - 1);
  constexpr size_t kMax = ss::entry_size + ss::name_size;  // 228
  std::vector<uint8_t> padded(kMax + 1, 0);
  std::memcpy(padded.data(), file.data(), std::min(file.size(), kMax));
  const uint32_t entry_serial = ss::get_be32(padded.data());

  boot_ctx ctx{};
  ctx.serialno = own ? entry_serial : entry_serial + 1;
  pdata pd;
  pdata_reset(&pd);
  const std::string path = vela::fuzz::scratch_file("entry.tmp", file);
  const int rc = vela::vbc::read_unicast_entry(path.c_str(), &ctx, &pd);

  int want;
  const uint8_t *name = padded.data() + ss::entry_size;
  if (file.size() > kMax) want = VBC_ERR_REFUSED;
  else if (file.empty()) want = VBC_ERR_FILE;
  else if (!own) want = VBC_ERR_REFUSED;
  else if (name[0] == 0 || name[ss::name_size - 1] != 0) want = VBC_ERR_REFUSED;
  else want = 0;
  FUZZ_CHECK(rc == want);
  if (rc == 0) {
    FUZZ_CHECK(std::memcmp(ctx.xorkey, padded.data() + ss::xor_pos(0), ss::xor_size) == 0);
    FUZZ_CHECK(std::memcmp(ctx.aeskey, padded.data() + ss::aes_pos(0), ss::aes_size) == 0);
    FUZZ_CHECK(std::strcmp(pd.cfgname, reinterpret_cast<const char *>(name)) == 0);
  }
  FUZZ_CHECK(vela::fuzz::scratch_listing().empty());
  return 0;
}
