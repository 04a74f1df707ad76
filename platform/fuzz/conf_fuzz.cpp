// Configuration files on arbitrary text: loadconf either takes the file, giving lists whose every
// section and entry can be found again by name, or refuses it with both lists empty. Nothing leaks
// across loads.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "conf.h"
#include "fuzz_check.hpp"

namespace {

std::string g_path;

void remove_file() { ::unlink(g_path.c_str()); }

const std::string &scratch_file() {
  char name[] = "/tmp/conf-fuzz.XXXXXX";
  const int fd = ::mkstemp(name);
  FUZZ_CHECK(fd >= 0);
  ::close(fd);
  g_path = name;
  std::atexit(remove_file);
  return g_path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string &path = scratch_file();
  FILE *f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(std::fwrite(data, 1, size, f) == size);
  std::fclose(f);

  if (!loadconf(path.c_str())) {
    FUZZ_CHECK(confglobal == nullptr && confroot == nullptr);
    return 0;
  }
  for (conflist *e = confglobal ? confglobal->sub : nullptr; e; e = e->next) {
    FUZZ_CHECK(e->name && e->str && !e->sub);
    const conflist *found = findconfvalue(confglobal, e->name);
    FUZZ_CHECK(found && std::strcmp(found->name, e->name) == 0);
  }
  for (conflist *s = confroot; s; s = s->next) {
    FUZZ_CHECK(s->name && !s->str);
    const conflist *found = findconfsection(s->name);
    FUZZ_CHECK(found && std::strcmp(found->name, s->name) == 0);
    for (conflist *e = s->sub; e; e = e->next) {
      FUZZ_CHECK(e->name && e->str && !e->sub);
      const conflist *v = findconfvalue(s, e->name);
      FUZZ_CHECK(v && std::strcmp(v->name, e->name) == 0);
    }
  }
  delconflist(confglobal);
  delconflist(confroot);
  FUZZ_CHECK(confglobal == nullptr && confroot == nullptr);
  return 0;
}
