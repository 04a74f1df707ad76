// The descriptor parser: a strict state machine over expat for the three documents that the
// management server hands to the box. It stops at the first error.
#include "parser.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "vela/io.hpp"
#include "vela/xml_reader.hpp"

namespace refit {
namespace {

// Starts at 1 so that no state is 0. s_from through s_moddate must stay consecutive and in the
// order of enter_field's names, because fields are indexed by s - s_from.
enum state : int {
  s_unknown = 1, s_configurations, s_update, s_configuration_files, s_configuration, s_parameter,
  s_name, s_value, s_conf_file, s_filelist, s_addonlist, s_sw_key, s_addon_key, s_file,
  s_version, s_type, s_revision, s_from, s_to, s_size, s_crc, s_md5, s_moddate,
};

// One name per state in enum order, used in error messages.
constexpr const char *state_names[] = {
    "unknown", "configurations", nullptr /* update */, "configuration_files", "configuration",
    "parameter", "name", "value", "conf_file", "filelist", "addonlist", "sw-key", "addon-key",
    "file", "version", "type", "revision", "from", "to", "size", "crc", "md5", "moddate"};

const char *name_of(int s) { return vela::xml::state_name(state_names, s); }

enum document { conf_doc, list_doc, addon_doc };

// Relies on parser.h ordering the codes: conf codes below list_files, list codes below
// addon_files, and add-on codes last.
document document_of(int code) {
  if (code < list_files) return conf_doc;
  return code < addon_files ? list_doc : addon_doc;
}

// The six fields of a file line, in output order: from, to, size, crc, md5, moddate.
constexpr int field_count = 6;
// Field text must be shorter than this, so 511 characters is the most accepted.
constexpr std::size_t field_capacity = 512;

// All parse state, reached from the expat callbacks through the user-data pointer. It lives on
// parse's stack for the whole parse.
struct context {
  explicit context(int c) : code(c), doc(document_of(c)) {}
  vela::xml::machine m{s_unknown};
  int code;
  document doc;
  XML_Parser parser = nullptr;
  int out_fd = 1;
  std::string out;  // pending output, written in large pieces
  bool write_failed = false;
  vela::xml::attribute_field filename{};
  vela::xml::attribute_field count{};
  // Indexed by state minus s_from, so fields[0] holds from and fields[5] holds moddate.
  std::string fields[field_count];
  bool have_from = false;  // a line is being gathered
  std::string revision;    // add-on file: its revision, which starts each of its lines
  bool have_revision = false;
  vela::xml::parameter_lines parameter;
};

// Writes the pending output in one call. After a failed write, later calls discard output without
// writing, and the parser has already been stopped, so the error prints once.
void flush(context &c) {
  const bool pending = !c.out.empty() && !c.write_failed;
  if (pending && !vela::io::write_full(c.out_fd, c.out.data(), c.out.size())) {
    std::fprintf(stderr, "refit-xmlparser: writing the output: %s\n", std::strerror(errno));
    c.write_failed = true;
    c.m.fail(c.parser);
  }
  c.out.clear();
}

// Output is buffered until 64 KiB is pending; anything smaller waits for parse's final flush.
void emit(context &c, std::string_view s) {
  c.out += s;
  if (c.out.size() >= 65536) flush(c);
}

// The message must carry its own newline.
void error(context &c, const char *message) {
  std::fputs(message, stderr);
  c.m.fail(c.parser);
}

// line is the caller's __LINE__, so the error shows which check refused the element.
void state_error(context &c, int line, const char *expected, const char *got) {
  std::fprintf(stderr, "refit-xmlparser: %s:%d: state '%s': expected: '%s' got '%s'\n",
               __FILE_NAME__, line, name_of(c.m.state()), expected, got);
  c.m.fail(c.parser);
}

// Copies the named attribute into field. A missing or over-long attribute prints a message and
// stops the parse.
bool attribute(context &c, const XML_Char **atts, const char *name,
               vela::xml::attribute_field &field) {
  switch (vela::xml::get_attribute(atts, name, field)) {
    case vela::xml::lookup::found:
      return true;
    case vela::xml::lookup::missing:
      std::fprintf(stderr, "start_element: Failed to get attribute '%s'\n", name);
      break;
    case vela::xml::lookup::too_long:
      std::fprintf(stderr, "start_element: attribute '%s' is longer than %zu characters\n", name,
                   field.size() - 1);
      break;
  }
  c.m.fail(c.parser);
  return false;
}

// The file line of the gathered fields, when the command prints lines of this record.
void end_record(context &c, int record) {
  // conf-file records print only for conflist, and file records only for the files commands. With
  // a revision the line is e.g. "rev\tfrom\tto\tsize\tcrc\tmd5\tmoddate\n".
  const bool wanted = record == s_conf_file ? c.code == conf_conflist
                                            : c.code == list_files || c.code == addon_files;
  if (wanted) {
    if (c.have_revision) {
      emit(c, c.revision);
      emit(c, "\t");
    }
    for (int i = 0; i < field_count; ++i) {
      emit(c, c.fields[i]);
      emit(c, i + 1 < field_count ? "\t" : "\n");
    }
  }
  // Fields are cleared even when nothing is printed, so a record never inherits values from the
  // one before.
  for (auto &f : c.fields) f.clear();
  c.have_from = false;
}

// Children with the six fields, allowed in a conf-file and in a file of the other documents.
bool enter_field(context &c, std::string_view e) {
  static constexpr std::string_view names[] = {"from", "to", "size", "crc", "md5", "moddate"};
  for (int i = 0; i < field_count; ++i) {
    if (e == names[i]) {
      c.m.enter(s_from + i);
      return true;
    }
  }
  return false;
}

void XMLCALL start_element(void *data, const XML_Char *el, const XML_Char **atts) {
  auto &c = *static_cast<context *>(data);
  if (c.m.failed()) return;
  // The push saves the enclosing state for end_element's pop to return to. The switch below still
  // sees the enclosing element's state, and each accepted child enters its own.
  if (!c.m.push()) return error(c, "push_state: stack full\n");
  // Text seen before a child element belongs to no field and is dropped.
  c.m.clear_text();
  const std::string_view e(el);
  switch (c.m.state()) {
    case s_unknown:
      // The root element must match the document chosen by the command.
      if (c.doc == conf_doc) {
        if (e == "configurations") return c.m.enter(s_configurations);
        return state_error(c, __LINE__, "configurations", el);
      }
      if (c.doc == list_doc) {
        if (e != "filelist") return state_error(c, __LINE__, "filelist", el);
        // List and add-on roots need a count attribute; without one, the parse stops.
        if (attribute(c, atts, "count", c.count)) c.m.enter(s_filelist);
        return;
      }
      if (e != "addonlist") return state_error(c, __LINE__, "addonlist", el);
      if (attribute(c, atts, "count", c.count)) c.m.enter(s_addonlist);
      return;
    case s_configurations:
      if (e == "configuration-files") return c.m.enter(s_configuration_files);
      if (e == "configuration") {
        if (attribute(c, atts, "filename", c.filename)) c.m.enter(s_configuration);
        return;
      }
      if (e == "update") return c.m.enter(s_update);
      break;
    case s_configuration_files:
      if (e == "conf-file") return c.m.enter(s_conf_file);
      break;
    case s_configuration:
      if (e == "parameter") {
        c.parameter.start();
        return c.m.enter(s_parameter);
      }
      break;
    case s_parameter:
      if (e == "name") return c.m.enter(s_name);
      if (e == "value") return c.m.enter(s_value);
      break;
    case s_conf_file:
      if (e == "file") return c.m.enter(s_file);  // a text element here
      if (enter_field(c, e)) return;
      break;
    case s_file:
      // In a conf document, file occurs only inside conf-file, where it holds text and no
      // children.
      if (c.doc == conf_doc) return state_error(c, __LINE__, "unknown", el);
      if (enter_field(c, e)) return;
      if (c.doc == addon_doc && e == "revision") return c.m.enter(s_revision);
      return state_error(c, __LINE__, "file", el);
    case s_filelist:
    case s_addonlist:
      if (e == "file") return c.m.enter(s_file);
      if (e == "version") return c.m.enter(s_version);
      if (c.m.state() == s_filelist && e == "sw-key") return c.m.enter(s_sw_key);
      if (c.m.state() == s_addonlist && e == "addon-key") return c.m.enter(s_addon_key);
      return state_error(c, __LINE__, "file", el);
    case s_version:
      if (e == "type") return c.m.enter(s_type);
      if (c.doc == list_doc && e == "revision") return c.m.enter(s_revision);
      return state_error(c, __LINE__, "type", el);
    default:  // elements with text contain no elements
      return state_error(c, __LINE__, "unknown", el);
  }
  // Reached through break when a known state gets a child it does not allow.
  state_error(c, __LINE__, name_of(c.m.state()), el);
}

void line(context &c, const char *label, std::string_view text) {
  emit(c, label);
  emit(c, text);
  emit(c, "\n");
}

void XMLCALL end_element(void *data, const XML_Char *) {
  auto &c = *static_cast<context *>(data);
  if (c.m.failed()) return;
  // The text gathered since this element's last start or end tag.
  const std::string_view text = c.m.text();
  const int s = c.m.state();
  auto out = [&c](std::string_view piece) { emit(c, piece); };
  switch (s) {
    case s_update:
      if (c.code == conf_upgrade) line(c, "", text);
      break;
    case s_name:
      if (c.code == conf_velaconf) c.parameter.name(text, out);
      break;
    case s_value:
      if (c.code == conf_velaconf) c.parameter.value(text, out);
      break;
    case s_parameter:
      if (c.code == conf_velaconf) c.parameter.end(out);
      break;
    case s_conf_file:
      end_record(c, s_conf_file);
      break;
    case s_file:
      // A file inside conf-file is only a text element; its record ends when the conf-file ends.
      if (c.m.parent() != s_conf_file) {
        end_record(c, s_file);
        // A revision applies to one file element only.
        c.have_revision = false;
        c.revision.clear();
      }
      break;
    case s_revision:
      if (c.code == list_typerev) line(c, "revision: ", text);
      if (c.code == addon_files) {
        // Kept until the file ends, so that it starts each of that file's lines.
        c.revision = text;
        c.have_revision = true;
      }
      break;
    case s_type:
      if (c.code == list_typerev || c.code == addon_typerev) line(c, "type: ", text);
      break;
    case s_sw_key:
      if (c.code == list_key) line(c, "sw-key: ", text);
      break;
    case s_addon_key:
      if (c.code == addon_key) line(c, "addon-key: ", text);
      break;
    case s_from:
    case s_to:
    case s_size:
    case s_crc:
    case s_md5:
    case s_moddate:
      // e.g. 511 characters are stored, while 512 stop the parse.
      if (text.size() >= field_capacity) {
        std::fprintf(stderr, "refit-xmlparser: text of '%s' is longer than %zu characters\n",
                     name_of(s), field_capacity - 1);
        return c.m.fail(c.parser);
      }
      if (s == s_from) {
        // A record that carries several files (the add-on list holds all its modules in one
        // file element) gives one line per file: a new "from" ends the line gathered so far.
        if (c.have_from) end_record(c, c.m.parent());
        c.have_from = true;
      }
      c.fields[s - s_from] = text;
      break;
    default:
      break;
  }
  // After a failure the stack is left as it is, since nothing more is parsed.
  if (c.m.failed()) return;
  if (!c.m.pop()) return error(c, "pop_state: stack empty\n");
  c.m.clear_text();
}

// Expat can deliver an element's text in several pieces; add_text appends them up to
// text_capacity.
void XMLCALL char_data(void *data, const XML_Char *s, int len) {
  auto &c = *static_cast<context *>(data);
  if (c.m.failed()) return;
  if (!c.m.add_text(s, len)) {
    std::fprintf(stderr, "refit-xmlparser: text of '%s' is longer than %zu characters\n",
                 name_of(c.m.state()), vela::xml::text_capacity - 1);
    c.m.fail(c.parser);
  }
}

// A static 100 KiB buffer for reading the input, handed to parse_fd.
char input_buffer[102400];

}  // namespace

// Sets up expat with the context as user data and runs the whole input through the callbacks. The
// outcome maps to an exit status: 0 only for a complete parse whose output was all written.
int parse(int code, int in_fd, int out_fd) {
  vela::xml::unique_parser p(XML_ParserCreate(nullptr));
  if (!p) {
    std::fputs("refit-xmlparser: cannot create the XML parser\n", stderr);
    return 1;
  }
  context c(code);
  c.parser = p.get();
  c.out_fd = out_fd;
  XML_SetUserData(p.get(), &c);
  XML_SetElementHandler(p.get(), start_element, end_element);
  XML_SetCharacterDataHandler(p.get(), char_data);
  const auto o = vela::xml::parse_fd(p.get(), c.m, in_fd, input_buffer);
  // Flushed before any result check.
  flush(c);  // what was printed before an error stays printed
  // A write failure decides the status whatever the parse outcome.
  if (c.write_failed) return 1;
  switch (o.result) {
    case vela::xml::outcome::ok:
      return 0;
    case vela::xml::outcome::read_failed:
      std::fprintf(stderr, "Error reading input file: %s\n", std::strerror(o.error_number));
      return 1;
    case vela::xml::outcome::malformed:
      std::fprintf(stderr, "*** parse: %s at line %lu\n", XML_ErrorString(o.code), o.line);
      return 1;
    // Stopped means a callback failed and has already printed why, so the status is 1.
    case vela::xml::outcome::stopped:
      break;
  }
  return 1;
}

}  // namespace refit
