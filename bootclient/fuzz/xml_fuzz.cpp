// The boot client's XML download descriptor reader on arbitrary documents: every reading either
// succeeds or fails cleanly, copies stay inside their buffers, and file lists are whole (every
// entry named up to the end mark) and freed without a leak.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz_check.hpp"
#include "scratch.hpp"
#include "xml.h"

namespace {

bool quiet_stdout() {
  const int null = ::open("/dev/null", O_WRONLY);
  FUZZ_CHECK(null >= 0 && ::dup2(null, 1) == 1);
  ::close(null);
  return true;
}

void copy_stays_inside(int (*get)(const char *, char *), const char *path) {
  char dest[VBC_XML_TEXT_MAX + 16];
  std::memset(dest, 'Z', sizeof dest);
  dest[0] = '\0';
  if (get(path, dest) == 0) FUZZ_CHECK(std::memchr(dest, '\0', VBC_XML_TEXT_MAX) != nullptr);
  for (size_t i = VBC_XML_TEXT_MAX; i < sizeof dest; ++i) FUZZ_CHECK(dest[i] == 'Z');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool ready = quiet_stdout();
  (void)ready;
  const std::string path =
      vela::fuzz::scratch_file("config.xml", std::string_view(reinterpret_cast<const char *>(data), size));
  vbc_xml_print_vela_conf(path.c_str());
  vbc_xml_print_revision(path.c_str());
  copy_stays_inside(vbc_xml_get_revision, path.c_str());
  copy_stays_inside(vbc_xml_get_sw_key, path.c_str());
  if (vbc_xml_file *list = vbc_xml_get_filelist(path.c_str())) {
    size_t n = 0;
    while (list[n].name) ++n;
    FUZZ_CHECK(n <= size);
    vbc_xml_free_filelist(&list);
    FUZZ_CHECK(list == nullptr);
  }
  return 0;
}
