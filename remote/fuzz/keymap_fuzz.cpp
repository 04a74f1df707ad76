// remoted's keymap reader (load_keymap) on arbitrary file contents. What must hold besides no
// crash and no leak: every filled entry sits at its own key code (1 to 0x7f) with sequences of 1
// to 9 non-zero bytes; the text ends at its first NUL byte; each line decides its own entry only
// (the table equals the lines read one by one, later lines replacing earlier ones); and the table
// written back as keymap text reads back to the same table.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "irdecoder.h"
#include "fuzz_quiet.hpp"

namespace {

// The keymap "file": a memory file read through its /proc path, as remoted opens a path.
class memory_file {
 public:
  memory_file() {
    fd_ = ::memfd_create("keymap", MFD_CLOEXEC);
    FUZZ_CHECK(fd_ >= 0);
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  keymap_entry *load(std::string_view text) {
    FUZZ_CHECK(::ftruncate(fd_, 0) == 0);
    FUZZ_CHECK(::pwrite(fd_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()));
    fuzz_quiet q(2);
    return load_keymap(path_.c_str());
  }

 private:
  int fd_ = -1;
  std::string path_;
};

memory_file &file() {
  static memory_file f;
  return f;
}

struct table_owner {
  keymap_entry *t;
  explicit table_owner(keymap_entry *p) : t(p) { FUZZ_CHECK(t != nullptr); }
  ~table_owner() { free_keymap(t); }
  table_owner(const table_owner &) = delete;
  table_owner &operator=(const table_owner &) = delete;
};

size_t seq_len(const unsigned char *s) { return s ? std::strlen(reinterpret_cast<const char *>(s)) : 0; }

bool same_seq(const unsigned char *a, const unsigned char *b) {
  if (!a || !b) return a == b;
  return std::strcmp(reinterpret_cast<const char *>(a), reinterpret_cast<const char *>(b)) == 0;
}

bool same_entry(const keymap_entry &a, const keymap_entry &b) {
  return a.code == b.code && same_seq(a.press, b.press) && same_seq(a.release, b.release);
}

// An entry is filled exactly when a valid line set it; a line may set neither sequence ("*, *").
bool filled(const keymap_entry &e) { return e.code != 0 || e.press || e.release; }

void check_table(const keymap_entry *t) {
  for (int i = 0; i < IR_KEYMAP_ENTRIES; ++i) {
    const keymap_entry &e = t[i];
    if (!filled(e)) continue;
    FUZZ_CHECK(i >= 1 && i < 0x80);
    FUZZ_CHECK(e.code == i);
    for (const unsigned char *s : {e.press, e.release})
      if (s) FUZZ_CHECK(seq_len(s) >= 1 && seq_len(s) <= IR_KEYMAP_SEQ_MAX);
  }
}

// The table as keymap text: one line per filled entry.
std::string render(const keymap_entry *t) {
  std::string out = "# written back\n";
  char buf[8];
  auto seq = [&](const unsigned char *s) {
    if (!s) return std::string("*");
    std::string r;
    for (size_t k = 0; s[k]; ++k) {
      std::snprintf(buf, sizeof buf, "%s%02x", k ? " " : "", s[k]);
      r += buf;
    }
    return r;
  };
  for (int i = 0; i < IR_KEYMAP_ENTRIES; ++i) {
    if (!filled(t[i])) continue;
    std::snprintf(buf, sizeof buf, "%x", i);
    const std::string code = buf;
    const std::string press = seq(t[i].press);
    const std::string release = seq(t[i].release);
    out += code + ", " + press + ", " + release + "\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 8192) return 0;
  std::string_view text(reinterpret_cast<const char *>(data), size);
  table_owner whole(file().load(text));
  check_table(whole.t);

  // The text ends at its first NUL byte.
  const std::string_view used = text.substr(0, text.find('\0'));
  if (used.size() != text.size()) {
    table_owner cut(file().load(used));
    for (int i = 0; i < IR_KEYMAP_ENTRIES; ++i) FUZZ_CHECK(same_entry(whole.t[i], cut.t[i]));
  }

  // Line by line: each valid line replaces its own entry and touches nothing else.
  size_t lines = 0;
  for (char c : used) lines += c == '\n';
  if (lines < 64) {
    keymap_entry merged[IR_KEYMAP_ENTRIES] = {};
    std::string keep[IR_KEYMAP_ENTRIES][2];  // copies of the sequences of `merged`
    size_t from = 0;
    while (from < used.size()) {
      size_t nl = used.find('\n', from);
      size_t to = nl == std::string_view::npos ? used.size() : nl + 1;
      table_owner one(file().load(used.substr(from, to - from)));
      int set = 0;
      for (int i = 0; i < IR_KEYMAP_ENTRIES; ++i) {
        if (!filled(one.t[i])) continue;
        ++set;
        merged[i].code = one.t[i].code;
        keep[i][0] = one.t[i].press ? reinterpret_cast<const char *>(one.t[i].press) : "";
        keep[i][1] = one.t[i].release ? reinterpret_cast<const char *>(one.t[i].release) : "";
        merged[i].press = one.t[i].press ? reinterpret_cast<unsigned char *>(keep[i][0].data()) : nullptr;
        merged[i].release = one.t[i].release ? reinterpret_cast<unsigned char *>(keep[i][1].data()) : nullptr;
      }
      FUZZ_CHECK(set <= 1);
      from = to;
    }
    for (int i = 0; i < IR_KEYMAP_ENTRIES; ++i) FUZZ_CHECK(same_entry(whole.t[i], merged[i]));
  }

  // Written back and read again: the same table.
  table_owner again(file().load(render(whole.t)));
  for (int i = 0; i < IR_KEYMAP_ENTRIES; ++i) FUZZ_CHECK(same_entry(whole.t[i], again.t[i]));
  return 0;
}
