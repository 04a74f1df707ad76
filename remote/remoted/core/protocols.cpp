/*
 * Builds, links and frees protocol records. load_protocol fills a zeroed record from the plug-in's
 * configuration section, binds the library's five functions and calls its init. Until the record
 * joins the list head, a protocol_owner frees it, library included, on any failure. Records are
 * unlinked and freed whole, with their held-key nodes and address arrays.
 */
#include "protocols.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "conf.h"
#include "exports.hpp"
#include "vela/owner.hpp"
#include "velapath.h"

namespace remoted {

namespace {

// A record under construction: freed, library and all, unless it joins the list.
using protocol_owner = vela::owner<protocol *, free_protocol, nullptr>;

// Reads whitespace-separated integers in any base strtol accepts, stopping at the first text that
// isn't one: "0x10 0x20 7" gives 16, 32, 7 and a count of 3. The array grows to 8, 16, then 32; on
// a failed realloc the old block stays in *values for the record's free.
int parse_addresses(const char *text, int **values, int32_t *count) {
  *values = nullptr;
  *count = 0;
  int cap = 0;
  const char *p = text;
  for (;;) {
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(p, &end, 0);
    if (end == p || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) break;
    if (*count == cap) {
      cap = cap ? cap * 2 : 8;
      auto *bigger = static_cast<int *>(std::realloc(*values, static_cast<size_t>(cap) * sizeof(int)));
      if (!bigger) return -1;
      *values = bigger;
    }
    (*values)[(*count)++] = static_cast<int>(v);
    p = end;
  }
  return 0;
}

void free_keys_down(protocol *p) {
  while (p->keys_down) {
    ir_cmd *n = p->keys_down;
    p->keys_down = n->next;
    std::free(n);
  }
}

// Fills the record's time-out and address lists from its section; false when one is missing.
bool read_section(protocol *p, const char *name) {
  conflist *sec = findconfsection(name);
  if (!sec) {
    RD_ERROR("no section [%s] in the configuration", name);
    return false;
  }
  if (conflist *t = findconfvalue(sec, "timeout"); t && t->str) {
    // Uses base 0 as the addresses do. A missing timeout leaves calloc's 0, and values out of
    // range are clamped into 0 to kTimeoutMaxMs.
    long ms = std::strtol(t->str, nullptr, 0);
    p->timeout = static_cast<int32_t>(std::clamp(ms, 0L, kTimeoutMaxMs));
  }
  struct {
    const char *key;
    int **values;
    int32_t *count;
  } lists[3] = {{"remote", &p->remote, &p->nremote}, {"keyboard", &p->keyboard, &p->nkeyboard}, {"mouse", &p->mouse, &p->nmouse}};
  for (auto &l : lists) {
    conflist *v = findconfvalue(sec, l.key);
    if (!v || !v->str) {
      RD_ERROR("section [%s] lacks the address list \"%s\"", name, l.key);
      return false;
    }
    if (parse_addresses(v->str, l.values, l.count) != 0) return false;
  }
  return true;
}

// Opens the library and finds its five functions; false when one is missing (traced).
bool bind_library(protocol *p, const char *path) {
  p->handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!p->handle) {
    RD_ERROR("error [%s]: %s", "dlopen", dlerror());
    return false;
  }
  const char *names[5] = {"init", "decode", "scan_decode", "reset", "cleanup"};
  void *syms[5] = {};
  for (int i = 0; i < 5; ++i) {
    // Clears any earlier error so a null symbol can be told apart from a lookup failure.
    dlerror();
    syms[i] = dlsym(p->handle, names[i]);
    if (!syms[i]) {
      const char *err = dlerror();
      RD_ERROR("error [%s]: %s", names[i], err ? err : "null symbol");
      return false;
    }
  }
  p->init = reinterpret_cast<ir_init_fn>(syms[0]);
  p->decode = reinterpret_cast<ir_decode_fn>(syms[1]);
  p->scan_decode = reinterpret_cast<ir_scan_decode_fn>(syms[2]);
  p->reset = reinterpret_cast<ir_reset_fn>(syms[3]);
  p->cleanup = reinterpret_cast<ir_cleanup_fn>(syms[4]);
  return true;
}

}  // namespace

// Only letters and digits are allowed, so the name can never carry a separator or dot out of the
// plug-in directory when it forms the path.
bool valid_protocol_name(const char *name) {
  if (!name || !*name) return false;
  size_t n = 0;
  for (const char *c = name; *c; ++c, ++n)
    if (!std::isalnum(static_cast<unsigned char>(*c)) || n >= 127) return false;
  return true;
}

void free_protocol(protocol *p) {
  if (!p) return;
  // Held keys are dropped without writing their breaks; release_protocol_keys writes them.
  free_keys_down(p);
  if (p->handle) dlclose(p->handle);
  std::free(p->name);
  std::free(p->keyboard);
  std::free(p->remote);
  std::free(p->mouse);
  std::free(p);
}

void free_protocol_list(protocol **list) {
  // From the tail to the head.
  while (*list) {
    // Each pass walks to the last record, so the first one loaded is freed first.
    protocol **last = list;
    while ((*last)->next) last = &(*last)->next;
    free_protocol(*last);
    *last = nullptr;
  }
}

int load_protocol(protocol **list, const char *name) {
  if (!valid_protocol_name(name)) {
    RD_ERROR("invalid protocol name");
    return -1;
  }
  for (protocol *q = *list; q; q = q->next)
    if (std::strcmp(q->name, name) == 0) {
      RD_ERROR("%s is loaded already", name);
      return -1;
    }
  char path[1024];
  std::string dir = vela::path("/lib/remoted");
  // A path that would not fit fails untraced.
  if (std::snprintf(path, sizeof path, "%s/%s.so", dir.c_str(), name) >= static_cast<int>(sizeof path)) return -1;
  protocol_owner p(static_cast<protocol *>(std::calloc(1, sizeof(protocol))));
  if (!p) return -1;
  if (!read_section(p.get(), name)) return -1;
  p.get()->name = strdup(name);
  if (!p.get()->name) return -1;
  if (!bind_library(p.get(), path)) return -1;
  // init sees the complete record, with its name, lists and functions set.
  if (p.get()->init(p.get()) < 0) {
    RD_ERROR("init(%s) failed!", name);
    return -1;
  }
  // The newest record goes first, so the decoding pass tries it before older ones.
  p.get()->next = *list;
  *list = p.release();
  return 0;
}

int unload_protocol(protocol **list, const char *name) {
  RD_INFO("unloading %s", name);
  for (protocol **link = list; *link; link = &(*link)->next) {
    if (std::strcmp((*link)->name, name) == 0) {
      protocol *p = *link;
      *link = p->next;
      free_protocol(p);
      return 0;
    }
  }
  return -1;
}

}  // namespace remoted
