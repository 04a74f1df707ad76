// Configuration files read with inih into the two lists that callers walk.
#include "conf.h"

#include <fcntl.h>
#include <ini.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vela/io.hpp"
#include "vela/owner.hpp"

conflist *confglobal = nullptr;
conflist *confroot = nullptr;

namespace {

// Larger files are refused: a configuration is a few hundred lines at most.
constexpr long kFileMax = 1L << 20;

conflist *new_node(const char *name, const char *str) {
  auto *n = static_cast<conflist *>(std::calloc(1, sizeof(conflist)));
  if (!n) return nullptr;
  n->name = strdup(name);
  n->str = str ? strdup(str) : nullptr;
  if (!n->name || (str && !n->str)) {
    std::free(n->name);
    std::free(n->str);
    std::free(n);
    return nullptr;
  }
  return n;
}

void free_list(conflist *l) {
  while (l) {
    conflist *next = l->next;
    free_list(l->sub);
    std::free(l->name);
    std::free(l->str);
    std::free(l);
    l = next;
  }
}

// Longest line accepted, line feed not counted.
constexpr size_t kLineMax = 1023;

// inih (as Debian builds it) reads lines of at most INI_MAX_LINE - 1 bytes and takes the rest of
// a longer line for a line of its own. Longer lines are therefore handed to it shortened: runs
// of ordinary text (no blank at either end and none of ";#=:[]") are replaced by tokens made of
// ordinary characters, "\x01" index "\x02". inih then takes every decision (comment, section,
// entry, continuation, inline comment, trimming) exactly as on the whole line, and the tokens in
// the names and values it reports are expanded again.
constexpr char kTokenStart = '\x01', kTokenEnd = '\x02';

struct builder {
  conflist *global = nullptr;
  conflist *sections = nullptr;
  conflist *last_section = nullptr;
  bool failed = false;
  std::vector<std::string> lines;  // the file's lines, shortened where needed
  size_t next = 0;
  std::vector<std::string> runs;  // the text behind each token
  std::string expanded[3];
};

// Positions of `line` that inih's decisions depend on: every ";" (comments), the first "=" or
// ":" (the end of a key), a "[" or "#" opening the line and the first "]" (sections, comments),
// the line's leading and trailing blanks; and our token characters.
std::vector<bool> structural(const std::string &line, size_t begin, size_t end) {
  std::vector<bool> sp(line.size(), false);
  bool delimiter = false, bracket = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (i < begin || i > end || c == ';' || c == kTokenStart || c == kTokenEnd) sp[i] = true;
    else if ((c == '=' || c == ':') && !delimiter) sp[i] = delimiter = true;
    else if (c == ']' && !bracket) sp[i] = bracket = true;
    else if (i == begin && (c == '[' || c == '#')) sp[i] = true;
  }
  return sp;
}

// Shortens `line` to at most `room` characters by replacing its longest runs of ordinary text
// (no blank at either end, nothing structural inside) with tokens; false when it cannot be made
// short enough.
bool shorten(std::string &line, size_t room, std::vector<std::string> &runs, bool first_line) {
  struct run {
    size_t at, len;
  };
  std::vector<run> found;
  size_t begin = line.find_first_not_of(" \t\r\f\v");
  size_t end = line.find_last_not_of(" \t\r\f\v");
  if (begin == std::string::npos) {  // blanks only: an empty line to inih
    line.clear();
    return true;
  }
  std::vector<bool> sp = structural(line, begin, end);
  if (first_line && line.compare(begin, 3, "\xEF\xBB\xBF") == 0)  // a byte-order mark stays
    for (size_t i = begin; i < begin + 3; ++i) sp[i] = true;
  for (size_t i = begin; i <= end;) {
    if (sp[i] || std::isspace(static_cast<unsigned char>(line[i]))) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j <= end && !sp[j]) ++j;
    size_t last = j;
    while (last > i && std::isspace(static_cast<unsigned char>(line[last - 1]))) --last;
    found.push_back({i, last - i});
    i = j;
  }
  std::sort(found.begin(), found.end(), [](const run &a, const run &b) { return a.len > b.len; });
  size_t length = line.size();
  std::vector<run> chosen;
  for (const run &r : found) {
    if (length <= room) break;
    size_t token = 2 + std::to_string(runs.size() + chosen.size()).size();
    if (r.len <= token) break;
    length -= r.len - token;
    chosen.push_back(r);
  }
  if (length > room) return false;
  std::sort(chosen.begin(), chosen.end(), [](const run &a, const run &b) { return a.at > b.at; });
  size_t index = runs.size() + chosen.size();
  runs.resize(index);
  for (const run &r : chosen) {  // from the end, so that earlier positions stay valid
    --index;
    runs[index] = line.substr(r.at, r.len);
    line.replace(r.at, r.len, kTokenStart + std::to_string(index) + kTokenEnd);
  }
  return true;
}

// `text` with every token replaced by the text it stands for.
const char *expand(builder &b, const char *text, int slot) {
  if (!text || !std::strchr(text, kTokenStart)) return text;
  std::string &out = b.expanded[slot];
  out.clear();
  for (const char *p = text; *p; ++p) {
    const char *close = *p == kTokenStart ? std::strchr(p, kTokenEnd) : nullptr;
    if (close) {
      size_t index = std::strtoul(p + 1, nullptr, 10);
      if (index < b.runs.size()) {
        out += b.runs[index];
        p = close;
        continue;
      }
    }
    out += *p;
  }
  return out.c_str();
}

// inih's line reader over the prepared lines.
char *next_line(char *str, int num, void *stream) {
  auto *b = static_cast<builder *>(stream);
  if (b->next >= b->lines.size()) return nullptr;
  const std::string &line = b->lines[b->next++];
  size_t n = std::min(line.size(), static_cast<size_t>(num - 1));
  std::memcpy(str, line.data(), n);
  str[n] = '\0';
  return str;
}

void append_entry(conflist *section, conflist *entry) {
  conflist **p = &section->sub;
  while (*p) p = &(*p)->next;
  *p = entry;
}

int on_entry(void *user, const char *section, const char *name, const char *value) {
  auto *b = static_cast<builder *>(user);
  section = expand(*b, section, 0);
  name = expand(*b, name, 1);
  value = expand(*b, value, 2);
  conflist *target;
  if (!section || !*section) {
    target = b->global;
  } else {
    if (!b->last_section || std::strcmp(b->last_section->name, section) != 0) {
      // inih reports a section again only through its entries; an entry of an earlier section
      // name (a repeated header) goes to the section of that name.
      conflist *s = b->sections;
      while (s && std::strcmp(s->name, section) != 0) s = s->next;
      if (!s) {
        s = new_node(section, nullptr);
        if (!s) return (b->failed = true, 0);
        conflist **p = &b->sections;
        while (*p) p = &(*p)->next;
        *p = s;
      }
      b->last_section = s;
    }
    target = b->last_section;
  }
  if (!name) return 1;  // a section header with no entries yet
  conflist *e = new_node(name, value ? value : "");
  if (!e) return (b->failed = true, 0);
  append_entry(target, e);
  return 1;
}

}  // namespace

extern "C" {

int loadconf(const char *path) {
  delconflist(confglobal);
  delconflist(confroot);
  if (!path) return 0;
  // Only a regular file of sane size is read: a link to /dev/zero would grow the reader without
  // end, and a FIFO would block it for ever.
  std::string text;
  switch (vela::io::read_regular_file(path, static_cast<size_t>(kFileMax), &text)) {
    case vela::io::file_status::ok:
      break;
    case vela::io::file_status::cannot_open:
      return 0;
    case vela::io::file_status::not_regular:
      std::fprintf(stderr, "loadconf: %s: not a regular file\n", path);
      return 0;
    case vela::io::file_status::too_large:
      std::fprintf(stderr, "loadconf: %s: larger than %ld bytes\n", path, kFileMax);
      return 0;
    case vela::io::file_status::cannot_read:
      std::fprintf(stderr, "loadconf: %s: cannot read the file\n", path);
      return 0;
  }
  builder b;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    size_t end = nl == std::string::npos ? text.size() : nl;
    std::string line = text.substr(at, end - at);
    size_t number = b.lines.size() + 1;
    if (line.size() > kLineMax) {
      std::fprintf(stderr, "loadconf: %s: line %zu: longer than %zu characters\n", path, number, kLineMax);
      return 0;
    }
    if (line.size() + 1 > INI_MAX_LINE - 1 && !shorten(line, INI_MAX_LINE - 2, b.runs, number == 1)) {
      std::fprintf(stderr, "loadconf: %s: line %zu: malformed line\n", path, number);
      return 0;
    }
    b.lines.push_back(line + '\n');
    at = end + 1;
  }
  b.global = new_node("", nullptr);
  if (!b.global) return 0;
  int rc = ini_parse_stream(next_line, &b, on_entry, &b);
  if (rc != 0 || b.failed) {
    if (rc > 0) std::fprintf(stderr, "loadconf: %s: line %d: malformed line\n", path, rc);
    else if (b.failed) std::fprintf(stderr, "loadconf: %s: out of memory\n", path);
    else std::fprintf(stderr, "loadconf: %s: cannot read the file\n", path);
    free_list(b.global);
    free_list(b.sections);
    return 0;
  }
  confglobal = b.global;
  confroot = b.sections;
  return 1;
}

conflist *findconfsection(const char *name) {
  if (!name) return nullptr;
  for (conflist *s = confroot; s; s = s->next)
    if (std::strcmp(s->name, name) == 0) return s;
  return nullptr;
}

conflist *findconfvalue(conflist *section, const char *key) {
  if (!section || !key) return nullptr;
  for (conflist *e = section->sub; e; e = e->next)
    if (std::strcmp(e->name, key) == 0) return e;
  return nullptr;
}

void delconflist(conflist *list) {
  if (!list) return;
  if (list == confglobal) confglobal = nullptr;
  if (list == confroot) confroot = nullptr;
  free_list(list);
}

long getfilesize(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  return static_cast<long>(st.st_size);
}

}  // extern "C"
