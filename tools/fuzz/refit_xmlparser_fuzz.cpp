// refit-xmlparser's descriptor reading on arbitrary documents: the first byte picks the command
// (configuration, upgrade list or add-on list items), the rest is the document. Every document
// ends in status 0 or 1, and a document read through prints whole lines (after an error, what was
// written before it stays as it is).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_check.hpp"
#include "parser.h"

namespace {

const int codes[] = {refit::conf_conflist, refit::conf_velaconf, refit::conf_upgrade,
                     refit::list_files,    refit::list_key,      refit::list_typerev,
                     refit::addon_files,   refit::addon_key,     refit::addon_typerev};

int memory_file(const char *name) {
  int fd = ::memfd_create(name, 0);
  FUZZ_CHECK(fd >= 0);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  static const int in = memory_file("document");
  static const int out = memory_file("items");
  const int code = codes[data[0] % (sizeof codes / sizeof codes[0])];
  FUZZ_CHECK(::ftruncate(in, 0) == 0 && ::ftruncate(out, 0) == 0);
  FUZZ_CHECK(::pwrite(in, data + 1, size - 1, 0) == static_cast<ssize_t>(size - 1));
  ::lseek(in, 0, SEEK_SET);
  ::lseek(out, 0, SEEK_SET);
  const int status = refit::parse(code, in, out);
  FUZZ_CHECK(status == 0 || status == 1);
  const off_t n = ::lseek(out, 0, SEEK_END);
  if (status == 0 && n > 0) {
    char last = 0;
    FUZZ_CHECK(::pread(out, &last, 1, n - 1) == 1);
    FUZZ_CHECK(last == '\n');
  }
  return 0;
}
