// The common core of the box's strict XML descriptor readers: a state machine over expat with a
// bounded state stack, the text of the current element, attribute lookup into a fixed field, state
// names for messages, and the whole-document parse from a descriptor.
//
// Each reader keeps its own documents, outputs and error reporting; it embeds a `machine`, sets its
// handlers and calls `parse_fd`. A handler that finds an error reports it and calls `fail`, which
// stops expat; every handler starts with `if (m.failed()) return;` because expat may still deliver
// a call-back or two after a stop.
#pragma once

#include <expat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>

#include "vela/io.hpp"
#include "vela/owner.hpp"

namespace vela::xml {

inline constexpr int stack_depth = 32;
inline constexpr std::size_t text_capacity = 1024;      // text of one element, NUL included
inline constexpr std::size_t attribute_capacity = 512;  // one attribute value, NUL included

using attribute_field = std::array<char, attribute_capacity>;

inline void free_parser(XML_Parser p) { XML_ParserFree(p); }
using unique_parser = owner<XML_Parser, free_parser, nullptr>;

// Name of a state for messages: names[0] belongs to state 1; a state without a name is "illegal".
inline const char *state_name(std::span<const char *const> names, int state) {
  if (state < 1 || static_cast<std::size_t>(state) > names.size() || !names[state - 1])
    return "illegal";
  return names[state - 1];
}

// Current state, state stack and the text of the element being read.
class machine {
 public:
  explicit machine(int initial) : state_(initial) {}

  int state() const { return state_; }
  void enter(int state) { state_ = state; }

  // Saves the current state; false when the stack is full.
  bool push() {
    if (depth_ >= stack_depth) return false;
    stack_[depth_++] = state_;
    return true;
  }
  // Returns to the saved state; false when the stack is empty.
  bool pop() {
    if (depth_ == 0) return false;
    state_ = stack_[--depth_];
    return true;
  }
  // The state the current element was opened in (the parent's), or 0 at the root.
  int parent() const { return depth_ > 0 ? stack_[depth_ - 1] : 0; }

  // Appends character data. White space at both ends of the element's whole text is dropped,
  // however expat or the reads split it; inner white space is kept. False when the text would
  // grow beyond text_capacity - 1 characters.
  bool add_text(const XML_Char *s, int len) {
    for (int i = 0; i < len; ++i) {
      const char c = s[i];
      if (is_space(c)) {
        if (len_ == 0) continue;
        // Held back: it counts only when more text follows.
        if (len_ + blanks_ < text_capacity - 1) blank_[blanks_] = c;
        ++blanks_;
        continue;
      }
      if (len_ + blanks_ + 1 > text_capacity - 1) return false;
      std::memcpy(text_.data() + len_, blank_.data(), blanks_);
      len_ += blanks_;
      blanks_ = 0;
      text_[len_++] = c;
    }
    text_[len_] = '\0';
    return true;
  }
  std::string_view text() const { return {text_.data(), len_}; }
  const char *c_text() const { return text_.data(); }
  void clear_text() {
    len_ = 0;
    blanks_ = 0;
    text_[0] = '\0';
  }

  bool failed() const { return failed_; }
  // Ends the parse at once; parse_fd then reports `stopped`.
  void fail(XML_Parser p) {
    failed_ = true;
    XML_StopParser(p, XML_FALSE);
  }

 private:
  static bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  }

  int state_;
  std::array<int, stack_depth> stack_{};
  int depth_ = 0;
  std::array<char, text_capacity> text_{};
  std::array<char, text_capacity> blank_{};
  std::size_t len_ = 0;
  std::size_t blanks_ = 0;
  bool failed_ = false;
};

// The name="value" lines of configuration parameters. A value is written only after its name,
// and a name without a value still ends its line (with an empty value) so that the next
// parameter starts a line of its own. `emit(std::string_view)` writes a piece.
class parameter_lines {
 public:
  void start() { name_ = value_ = false; }
  template <class Emit>
  void name(std::string_view text, Emit &&emit) {
    emit(text);
    emit("=");
    name_ = true;
  }
  template <class Emit>
  void value(std::string_view text, Emit &&emit) {
    if (!name_ || value_) return;
    emit("\"");
    emit(text);
    emit("\"\n");
    value_ = true;
  }
  template <class Emit>
  void end(Emit &&emit) {
    if (name_ && !value_) emit("\"\"\n");
  }

 private:
  bool name_ = false;
  bool value_ = false;
};

enum class lookup { found, missing, too_long };

// Value of the first attribute called `name` in expat's name/value pairs, copied into `out`.
inline lookup get_attribute(const XML_Char **atts, std::string_view name, attribute_field &out) {
  for (int i = 0; atts && atts[i]; i += 2) {
    if (name != atts[i]) continue;
    const std::size_t n = std::strlen(atts[i + 1]);
    if (n >= out.size()) return lookup::too_long;
    std::memcpy(out.data(), atts[i + 1], n + 1);
    return lookup::found;
  }
  return lookup::missing;
}

struct outcome {
  enum kind { ok, read_failed, malformed, stopped } result = ok;
  int error_number = 0;               // read_failed: errno
  XML_Error code = XML_ERROR_NONE;    // malformed: expat's error
  unsigned long line = 0;             // malformed: line of the error
};

// Reads the whole document from `fd` through `buffer`, chunk by chunk, and ends with a final
// XML_Parse so that a document cut short (an unclosed element, no root) is malformed.
inline outcome parse_fd(XML_Parser p, const machine &m, int fd, std::span<char> buffer) {
  outcome o;
  for (;;) {
    const ssize_t n = vela::io::retry([&] { return ::read(fd, buffer.data(), buffer.size()); });
    if (n < 0) {
      o.result = outcome::read_failed;
      o.error_number = errno;
      return o;
    }
    const bool last = n == 0;
    if (XML_Parse(p, buffer.data(), static_cast<int>(n), last ? XML_TRUE : XML_FALSE) !=
        XML_STATUS_OK) {
      if (m.failed()) {
        o.result = outcome::stopped;
      } else {
        o.result = outcome::malformed;
        o.code = XML_GetErrorCode(p);
        o.line = static_cast<unsigned long>(XML_GetCurrentLineNumber(p));
      }
      return o;
    }
    if (m.failed()) {
      o.result = outcome::stopped;
      return o;
    }
    if (last) return o;
  }
}

}  // namespace vela::xml
