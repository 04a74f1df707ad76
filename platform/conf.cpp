// Configuration files read with inih into the two lists that callers walk.
#include "conf.h"

#include <ini.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

conflist *confglobal = nullptr;
conflist *confroot = nullptr;

namespace {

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

struct builder {
  conflist *global = nullptr;
  conflist *sections = nullptr;
  conflist *last_section = nullptr;
  bool failed = false;
};

void append_entry(conflist *section, conflist *entry) {
  conflist **p = &section->sub;
  while (*p) p = &(*p)->next;
  *p = entry;
}

int on_entry(void *user, const char *section, const char *name, const char *value) {
  auto *b = static_cast<builder *>(user);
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
  FILE *f = std::fopen(path, "r");
  if (!f) return 0;
  builder b;
  b.global = new_node("", nullptr);
  if (!b.global) {
    std::fclose(f);
    return 0;
  }
  int rc = ini_parse_file(f, on_entry, &b);
  std::fclose(f);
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
