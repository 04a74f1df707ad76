// Reader of the box's XML download descriptor: a strict state machine over expat that either
// extracts one item (the file list, the revision, the software key) or prints parameters.
#include "xml.h"

#include <fcntl.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "trace.h"
#include "vela/io.hpp"
#include "vela/xml_reader.hpp"

char *ptrRevisionStr = nullptr;
char *ptrSwKey = nullptr;

namespace {

enum state : int {
  st_unknown = 1, st_configurations, st_version, st_type, st_revision, st_sw_key,
  st_configuration, st_parameter, st_name, st_value, st_filelist, st_file, st_size, st_md5,
  st_moddate,
};

constexpr const char *state_names[] = {
    "unknown", "configurations", "version", "type",     "revision", "sw-key", "configuration",
    "parameter", "name",         "value",   "filelist", "file",     "size",   "md5", "moddate"};

enum mode : int { print_conf = 0, get_list = 1, print_rev = 3, get_rev = 4, get_key = 5 };

const char *name_of(int s) { return vela::xml::state_name(state_names, s); }

trace_handle module() {
  static trace_handle h = trace_install_master_module("libvbc", 2, nullptr);
  return h;
}

#define VBC_XML_ERROR(...)                                \
  do {                                                    \
    if (TRACE_WANTED(module(), 0)) trace_printf(__VA_ARGS__); \
  } while (0)

// The file list while it is built; freed unless handed to the caller.
class list_builder {
 public:
  list_builder() = default;
  list_builder(const list_builder &) = delete;
  list_builder &operator=(const list_builder &) = delete;
  ~list_builder() {
    if (entries_) release(entries_, capacity_ + 1);
  }

  // Makes room for `more` files besides those already read; false when out of memory.
  bool reserve(std::size_t more) {
    const std::size_t want = count_ + more;
    if (entries_ && want <= capacity_) return true;
    std::size_t cap = capacity_ ? capacity_ : 1;
    while (cap < want) cap *= 2;
    auto *p = static_cast<vbc_xml_file *>(std::realloc(entries_, (cap + 1) * sizeof(vbc_xml_file)));
    if (!p) return false;
    std::memset(p + capacity_, 0, (cap + 1 - capacity_) * sizeof(vbc_xml_file));
    entries_ = p;
    capacity_ = cap;
    return true;
  }
  vbc_xml_file &current() { return entries_[count_]; }
  void next() { ++count_; }
  vbc_xml_file *take() { return std::exchange(entries_, nullptr); }

  static void release(vbc_xml_file *list, std::size_t max) {
    for (std::size_t i = 0; i < max; ++i) {
      std::free(list[i].name);
      std::free(list[i].md5);
      std::free(list[i].size);
      std::free(list[i].type);
      std::free(list[i].moddate);
    }
    std::free(list);
  }

 private:
  vbc_xml_file *entries_ = nullptr;
  std::size_t capacity_ = 0;  // entries besides the terminating one
  std::size_t count_ = 0;
};

// The first allocation follows the "count" attribute up to this many files; the list grows past
// it as files come, so a wrong count costs neither files nor memory.
constexpr std::size_t first_allocation_max = 1024;

struct context {
  explicit context(int m) : mode(m) {}
  vela::xml::machine m{st_unknown};
  int mode;
  XML_Parser parser = nullptr;
  bool in_configuration = false;
  vela::xml::parameter_lines parameter;
  vela::xml::attribute_field type{};
  vela::xml::attribute_field count{};
  list_builder list;
  std::size_t room = 0;   // files the current list may still take
  bool skipping = false;  // the current file lies beyond its list's count
};

void fail(context &c) { c.m.fail(c.parser); }

void state_error(context &c, int line, const char *expected, const char *got) {
  VBC_XML_ERROR("libvbc:%s: %s:%d: state '%s': expected: '%s' got '%s'\n", "state_error",
                __FILE_NAME__, line, name_of(c.m.state()), expected, got);
  fail(c);
}

void write_out(context &c, std::string_view s) {
  if (c.m.failed() || vela::io::write_full(STDOUT_FILENO, s.data(), s.size())) return;
  VBC_XML_ERROR("libvbc:%s: write failed: %s\n", "end_element", std::strerror(errno));
  fail(c);
}

// Copies an attribute into `field`; a missing or oversized one ends the parse.
bool attribute(context &c, const XML_Char **atts, const char *name,
               vela::xml::attribute_field &field) {
  switch (vela::xml::get_attribute(atts, name, field)) {
    case vela::xml::lookup::found:
      return true;
    case vela::xml::lookup::missing:
      VBC_XML_ERROR("libvbc:%s: start_element: Failed to get attribute '%s'\n", "start_element",
                    name);
      break;
    case vela::xml::lookup::too_long:
      VBC_XML_ERROR("libvbc:%s: attribute '%s' is longer than %zu characters\n", "start_element",
                    name, field.size() - 1);
      break;
  }
  fail(c);
  return false;
}

// The count is a decimal number; white space around it is allowed, as around element text.
bool parse_count(const char *text, std::size_t &n) {
  std::string_view s(text);
  const auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

bool start_filelist(context &c, const XML_Char **atts) {
  if (!attribute(c, atts, "count", c.count)) return false;
  std::size_t n = 0;
  if (!parse_count(c.count.data(), n)) {
    VBC_XML_ERROR("libvbc:%s: attribute 'count' is not a number: '%s'\n", "start_element",
                  c.count.data());
    fail(c);
    return false;
  }
  c.room = n;
  if (c.mode == get_list && !c.list.reserve(n < first_allocation_max ? n : first_allocation_max)) {
    VBC_XML_ERROR("libvbc:%s: Failed to calloc %d handles for files\n", "start_element",
                  static_cast<int>(n < first_allocation_max ? n : first_allocation_max) + 1);
    fail(c);
    return false;
  }
  return true;
}

bool start_file(context &c, const XML_Char **atts) {
  if (!attribute(c, atts, "type", c.type)) return false;
  if (c.mode != get_list) return true;
  // A list holds at most its count of files; the files after it are read but not kept.
  c.skipping = c.room == 0;
  if (c.skipping) {
    VBC_XML_ERROR("libvbc:%s: more files than the list's count - file ignored\n", "start_element");
    return true;
  }
  --c.room;
  if (!c.list.reserve(1) || !(c.list.current().type = strdup(c.type.data()))) {
    VBC_XML_ERROR("libvbc:%s: out of memory for the file list\n", "start_element");
    fail(c);
    return false;
  }
  return true;
}

void XMLCALL start_element(void *data, const XML_Char *el, const XML_Char **atts) {
  auto &c = *static_cast<context *>(data);
  if (c.m.failed()) return;
  if (!c.m.push()) {
    VBC_XML_ERROR("libvbc:%s: push_state: stack full\n", "push_state");
    fail(c);
    return;
  }
  c.m.clear_text();  // an element's text is its own, not what its parent held before it
  const std::string_view e(el);
  switch (c.m.state()) {
    case st_unknown:
      if (e == "configurations") return c.m.enter(st_configurations);
      return state_error(c, __LINE__, "configurations", el);
    case st_configurations:
      if (e == "version") return c.m.enter(st_version);
      if (e == "configuration") {
        c.in_configuration = true;
        return c.m.enter(st_configuration);
      }
      if (e == "filelist") {
        if (start_filelist(c, atts)) c.m.enter(st_filelist);
        return;
      }
      break;
    case st_version:
      if (e == "type") return c.m.enter(st_type);
      if (e == "revision") return c.m.enter(st_revision);
      if (e == "sw-key") {
        if (attribute(c, atts, "type", c.type)) c.m.enter(st_sw_key);
        return;
      }
      break;
    case st_configuration:
      if (e == "parameter") {
        c.parameter.start();
        return c.m.enter(st_parameter);
      }
      break;
    case st_parameter:
      if (e == "name") return c.m.enter(st_name);
      if (e == "value") return c.m.enter(st_value);
      break;
    case st_filelist:
      if (e == "file") {
        if (start_file(c, atts)) c.m.enter(st_file);
        return;
      }
      break;
    case st_file:
      if (e == "name") return c.m.enter(st_name);
      if (e == "size") return c.m.enter(st_size);
      if (e == "md5") return c.m.enter(st_md5);
      if (e == "moddate") return c.m.enter(st_moddate);
      break;
    default:  // elements with text contain no elements
      return state_error(c, __LINE__, "unknown", el);
  }
  state_error(c, __LINE__, name_of(c.m.state()), el);
}

// Replaces a field of the current file with a copy of the text.
void store(context &c, char *vbc_xml_file::*field) {
  if (c.skipping) return;
  char *copy = strdup(c.m.c_text());
  if (!copy) {
    VBC_XML_ERROR("libvbc:%s: out of memory for the file list\n", "end_element");
    return fail(c);
  }
  char *&f = c.list.current().*field;
  std::free(f);
  f = copy;
}

void copy_limited(context &c, char *dest, const char *what) {
  if (!dest) return;
  if (c.m.text().size() < VBC_XML_TEXT_MAX) {
    std::memcpy(dest, c.m.c_text(), c.m.text().size() + 1);
    return;
  }
  VBC_XML_ERROR("libvbc:%s: %s of %zu characters not copied (at most %d)\n", "end_element", what,
                c.m.text().size(), VBC_XML_TEXT_MAX - 1);
}

// The start scripts read the name="value" lines with the shell: a name must be a variable name,
// and inside the double quotes the characters the shell still interprets ("\"", "$", "`", "\\")
// are escaped with a backslash, so that the shell reads back exactly the value.
bool shell_name(std::string_view n) {
  if (n.empty() || (n[0] >= '0' && n[0] <= '9')) return false;
  for (char ch : n)
    if (!(ch == '_' || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')))
      return false;
  return true;
}

std::string shell_quoted(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char ch : v) {
    if (ch == '"' || ch == '$' || ch == '`' || ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

void XMLCALL end_element(void *data, const XML_Char *) {
  auto &c = *static_cast<context *>(data);
  if (c.m.failed()) return;
  auto out = [&c](std::string_view s) { write_out(c, s); };
  switch (c.m.state()) {
    case st_revision:
      if (c.mode == print_rev) {
        out(c.m.text());
        out("\n");
      } else if (c.mode == get_rev) {
        copy_limited(c, ptrRevisionStr, "revision");
      }
      break;
    case st_sw_key:
      if (c.mode == get_key) copy_limited(c, ptrSwKey, "sw-key");
      break;
    case st_configuration:
      c.in_configuration = false;
      break;
    case st_name:
      if (c.in_configuration) {
        if (c.mode == print_conf) {
          if (!shell_name(c.m.text())) {
            VBC_XML_ERROR("libvbc:%s: parameter name '%s' is not a shell variable name\n",
                          "end_element", c.m.c_text());
            return fail(c);
          }
          c.parameter.name(c.m.text(), out);
        }
      } else if (c.mode == get_list) {
        store(c, &vbc_xml_file::name);
      }
      break;
    case st_value:
      if (c.in_configuration && c.mode == print_conf)
        c.parameter.value(shell_quoted(c.m.text()), out);
      break;
    case st_parameter:
      if (c.mode == print_conf) c.parameter.end(out);
      break;
    case st_file:
      if (c.mode == get_list && !c.skipping) {
        if (!c.list.current().name) {
          // The list ends at the first entry without a name: it would hide the files after it.
          VBC_XML_ERROR("libvbc:%s: a file of the list has no name\n", "end_element");
          return fail(c);
        }
        c.list.next();
      }
      break;
    case st_size:
      if (c.mode == get_list) store(c, &vbc_xml_file::size);
      break;
    case st_md5:
      if (c.mode == get_list) store(c, &vbc_xml_file::md5);
      break;
    case st_moddate:
      if (c.mode == get_list) store(c, &vbc_xml_file::moddate);
      break;
    default:
      break;
  }
  if (c.m.failed()) return;
  if (!c.m.pop()) {
    VBC_XML_ERROR("libvbc:%s: pop_state: stack empty\n", "pop_state");
    return fail(c);
  }
  c.m.clear_text();
}

void XMLCALL char_data(void *data, const XML_Char *s, int len) {
  auto &c = *static_cast<context *>(data);
  if (c.m.failed()) return;
  if (!c.m.add_text(s, len)) {
    VBC_XML_ERROR("libvbc:%s: text of '%s' is longer than %zu characters\n", "char_data",
                  name_of(c.m.state()), vela::xml::text_capacity - 1);
    fail(c);
  }
}

// Parses the whole document at `path`; 0, or -1 after a traced failure.
int parse(const char *func, const char *path, context &c) {
  vela::unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) {
    VBC_XML_ERROR("libvbc:%s: Failed to open config %s: %s\n", func, path, std::strerror(errno));
    return -1;
  }
  vela::xml::unique_parser p(XML_ParserCreate(nullptr));
  if (!p) {
    VBC_XML_ERROR("libvbc:%s: Failed to create the XML parser\n", func);
    return -1;
  }
  c.parser = p.get();
  XML_SetUserData(p.get(), &c);
  XML_SetElementHandler(p.get(), start_element, end_element);
  XML_SetCharacterDataHandler(p.get(), char_data);
  std::array<char, 4096> buf;
  const auto o = vela::xml::parse_fd(p.get(), c.m, fd.get(), buf);
  switch (o.result) {
    case vela::xml::outcome::ok:
      return 0;
    case vela::xml::outcome::read_failed:
      VBC_XML_ERROR("libvbc:%s: Failed to read config %s: %s\n", func, path,
                    std::strerror(o.error_number));
      return -1;
    case vela::xml::outcome::malformed:
      VBC_XML_ERROR("libvbc:%s: *** parse: %s at line %d\n", "vbc_xml_parse",
                    XML_ErrorString(o.code), static_cast<int>(o.line));
      return -1;
    case vela::xml::outcome::stopped:
      break;
  }
  return -1;
}

}  // namespace

extern "C" {

int vbc_xml_print_vela_conf(const char *path) {
  assert(path && "xml.cpp:vbc_xml_print_vela_conf");
  if (!path) return -1;
  std::fflush(stdout);  // our lines go straight to the descriptor, after what is buffered
  context c(print_conf);
  return parse("vbc_xml_print_vela_conf", path, c);
}

vbc_xml_file *vbc_xml_get_filelist(const char *path) {
  assert(path && "xml.cpp:vbc_xml_get_filelist");
  if (!path) return nullptr;
  context c(get_list);
  if (parse("vbc_xml_get_filelist", path, c) != 0) return nullptr;
  // A descriptor without a file list gives an empty list.
  if (!c.list.reserve(0)) {
    VBC_XML_ERROR("libvbc:%s: out of memory for the file list\n", "vbc_xml_get_filelist");
    return nullptr;
  }
  return c.list.take();
}

void vbc_xml_free_filelist(vbc_xml_file **list) {
  if (!list || !*list) return;
  std::size_t n = 0;
  while ((*list)[n].name) ++n;
  list_builder::release(*list, n + 1);
  *list = nullptr;
}

int vbc_xml_print_revision(const char *path) {
  assert(path && "xml.cpp:vbc_xml_print_revision");
  if (!path) return -1;
  std::fflush(stdout);
  context c(print_rev);
  return parse("vbc_xml_print_revision", path, c);
}

int vbc_xml_get_revision(const char *path, char *dest) {
  assert(path && dest && "xml.cpp:vbc_xml_get_revision");
  if (!path || !dest) return -1;
  ptrRevisionStr = dest;
  context c(get_rev);
  return parse("vbc_xml_get_revision", path, c);
}

int vbc_xml_get_sw_key(const char *path, char *dest) {
  assert(path && dest && "xml.cpp:vbc_xml_get_sw_key");
  if (!path || !dest) return -1;
  ptrSwKey = dest;
  context c(get_key);
  return parse("vbc_xml_get_sw_key", path, c);
}

}  // extern "C"
