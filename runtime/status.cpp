// Status codes: the exported tables, lookups, expansion of a (source, code, message) triple and
// the one-line dump.
#include "status.h"

#include <strings.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <functional>
#include <string_view>

namespace {

// Builds a table record at compile time: the name is always "libstatus" and error_no equals the
// code. The zero-filled start leaves each copied text terminated as long as it is shorter than its
// field.
constexpr status_record rec(int32_t code, int32_t severity, const char *message) {
  status_record r{};
  std::string_view n = "libstatus", m = message;
  std::copy(n.begin(), n.end(), r.name);
  std::copy(m.begin(), m.end(), r.message);
  r.code = code;
  r.error_no = code;
  r.severity = severity;
  return r;
}

// Fallback record for misses and for expansion. error_no 999 differs from its code 0, so
// libstatus_dump prints the generic text for 999 rather than the ditto mark.
constexpr status_record kDefault = [] {
  status_record r = rec(0, LIBSTATUS_ERROR, "Unknown status");
  r.error_no = 999;
  return r;
}();

// Returned by error_by_no when no entry has the asked number.
constexpr generic_error kDefaultError{999, "Use code to determine error"};

// Per thread, so that concurrent callers of status_by_code never see each other's code.
thread_local status_record missed;

// Field sizes include the terminator, so a text may hold at most one byte less.
constexpr size_t kNameSize = sizeof(status_record::name);
constexpr size_t kMessageSize = sizeof(status_record::message);

// The records of `table` that are searched: up to the first empty name, and never past the
// end of the exported table, which has no such end mark.
size_t table_length(const status_record *table) {
  // std::less and std::less_equal give a total order even for pointers into different arrays,
  // where the built-in operators leave the result unspecified. This lets any caller table be
  // tested for lying inside the exported one.
  const status_record *first = libstatus_status, *last = libstatus_status + LIBSTATUS_TABLE_SIZE;
  std::less_equal<const status_record *> le;
  std::less<const status_record *> lt;
  // For example, libstatus_status + 5 gives a limit of LIBSTATUS_TABLE_SIZE - 5. A caller's own
  // table gets no limit, so only a record with an empty name ends it.
  size_t limit = (le(first, table) && lt(table, last)) ? static_cast<size_t>(last - table) : SIZE_MAX;
  size_t n = 0;
  while (n < limit && table[n].name[0] != '\0') ++n;
  return n;
}

// Copies text into a fixed field, cut to fit and always terminated.
template <size_t N>
void put(char (&field)[N], std::string_view text) {
  // N - 1 leaves room for the terminator, and memmove allows the text to overlap the field.
  size_t n = std::min(text.size(), N - 1);
  std::memmove(field, text.data(), n);
  field[n] = '\0';
}

// Returns the first record with the exact code and a name of equal length that matches ignoring
// case. Table names must be terminated for strlen.
const status_record *find(const status_record *table, size_t count, std::string_view name, int code) {
  for (size_t i = 0; i < count; ++i) {
    const status_record &r = table[i];
    if (r.code == code && std::strlen(r.name) == name.size() &&
        strncasecmp(r.name, name.data(), name.size()) == 0)
      return &r;
  }
  return nullptr;
}

// Any value outside the three known levels prints as "UNKNOWN".
const char *severity_word(int32_t severity) {
  switch (severity) {
    case LIBSTATUS_INFO: return "INFO";
    case LIBSTATUS_ERROR: return "ERROR";
    case LIBSTATUS_CRITICAL: return "CRITICAL";
    default: return "UNKNOWN";
  }
}

}  // namespace

extern "C" {

// Every name here is "libstatus", and each error_no equals its code.
const status_record libstatus_status[LIBSTATUS_TABLE_SIZE] = {
    rec(200, 0, "Operation was OK"),
    rec(900, 1, "Unknown timeout waiting for server "),
    rec(901, 1, "Multicast video stream do not exist or has been lost"),
    rec(902, 1, "Fast forward unicast video stream do not exist or has been lost"),
    rec(903, 1, "Fast backward unicast video stream do not exist or has been lost"),
    rec(904, 1, "Unicast video stream do not exist or has been lost"),
    rec(905, 1, "The unicast video stream has been paused by server"),
    rec(906, 1, "The unicast video stream has reached the end"),
    rec(907, 1, "The unicast video stream has reached the beginning"),
    rec(908, 1, "The connection to the unicast server has been lost"),
    rec(909, 1, "Parental rating exceeded"),
    rec(911, 2, "Asset not found"),
    rec(912, 2, "Bad request"),
    rec(913, 2, "Unauthorized"),
    rec(914, 2, "Invalid range"),
    rec(920, 2, "Internal client error"),
    rec(922, 2, "Client failed to recv response"),
    rec(923, 2, "Client has no session with server"),
    rec(924, 2, "Client in wrong state for operation"),
    rec(925, 2, "Client has no conneciton"),
    rec(926, 2, "Client does not implement method"),
    rec(927, 2, "Service unavailable"),
    rec(928, 1, "Client can not decrypt scrambled stream"),
    rec(929, 2, "No such encryption method"),
    rec(930, 2, "No such encryption"),
    rec(931, 0, "Stream Information"),
    rec(932, 1, "Parental rating OK"),
    rec(933, 0, "No teletext stream"),
    rec(934, 0, "Stream resumed after timeout"),
    rec(935, 0, "dvr status"),
    rec(999, 2, "Use code to determine error"),
};

// error_by_no scans this table in full, with no end mark.
const generic_error _generic_error[LIBSTATUS_TABLE_SIZE] = {
    {200, "Operation was OK"},
    {900, "Unknown timeout waiting for server "},
    {901, "Multicast video stream do not exist or has been lost"},
    {902, "Fast forward unicast video stream do not exist or has been lost"},
    {903, "Fast backward unicast video stream do not exist or has been lost"},
    {904, "Unicast video stream do not exist or has been lost"},
    {905, "The unicast video stream has been paused by server"},
    {906, "The unicast video stream has reached the end"},
    {907, "The unicast video stream has reached the beginning"},
    {908, "The connection to the unicast server has been lost"},
    {909, "Parental rating exceeded"},
    {911, "Asset not found"},
    {912, "Bad request"},
    {913, "Unauthorized"},
    {914, "Invalid range"},
    {920, "Internal client error"},
    {922, "Client failed to recv response"},
    {923, "Client has no session with server"},
    {924, "Client in wrong state for operation"},
    {925, "Client has no conneciton"},
    {926, "Client does not implement method"},
    {927, "Service unavailable"},
    {928, "Client can not decrypt scrambled stream"},
    {929, "No such encryption method"},
    {930, "No such encryption"},
    {931, "Stream Information"},
    {932, "Parental rating OK"},
    {933, "No teletext stream"},
    {934, "Stream resumed after timeout"},
    {935, "dvr status"},
    {999, "Use code to determine error"},
};

// Null until libstatus_trace_init fills both, and null again after libstatus_trace_uninit.
trace_handle libstatus_trace[2] = {nullptr, nullptr};

// Returns the first record with the code. On a miss it returns the calling thread's copy of
// kDefault carrying the code, which stays valid only until that thread's next miss.
const status_record *status_by_code(const status_record *table, int code) {
  assert(table && "status.cpp:status_by_code");
  size_t n = table_length(table);
  for (size_t i = 0; i < n; ++i)
    if (table[i].code == code) return &table[i];
  missed = kDefault;
  missed.code = code;
  return &missed;
}

const generic_error *error_by_no(int number) {
  for (const generic_error &e : _generic_error)
    if (e.number == number) return &e;
  return &kDefaultError;
}

void libstatus_expand(const status_record *table, status_record *out, const char *name, int code,
                      const char *message) {
  assert(table && out && "status.cpp:libstatus_expand");
  // `name` and `message` may point into `out`: take copies before `out` is written.
  char name_copy[kNameSize] = "";
  char message_copy[kMessageSize] = "";
  // Bounded by kNameSize so that an unterminated name stops the scan. A length of kNameSize means
  // the name does not fit and takes the INTERNAL branch.
  size_t name_len = name ? strnlen(name, kNameSize) : 0;
  if (name_len > 0 && name_len < kNameSize) std::memcpy(name_copy, name, name_len);
  if (message) put(message_copy, std::string_view(message, strnlen(message, kMessageSize - 1)));

  *out = kDefault;
  if (name_len == 0 || name_len >= kNameSize) {
    put(out->name, "INTERNAL");
    out->error_no = 920;
    out->code = code;
    // A given but empty message clears the default text here, unlike the not-found branch.
    if (message) put(out->message, message_copy);
    out->severity = LIBSTATUS_ERROR;
    return;
  }
  std::string_view full(name_copy, name_len);
  size_t count = table_length(table);
  const status_record *found = nullptr;
  // Strips one ":" suffix per round. For example, "libstatus:rtsp:x" with code 912 tries
  // "libstatus:rtsp:x", then "libstatus:rtsp", then "libstatus", and matches the "Bad request"
  // record.
  for (std::string_view key = full;;) {
    found = find(table, count, key, code);
    if (found) break;
    size_t colon = key.rfind(':');
    if (colon == std::string_view::npos) break;
    key = key.substr(0, colon);
  }
  // Message, severity and error_no come from the table, while the caller's full name and code
  // replace the record's own.
  if (found) {
    *out = *found;
    put(out->name, full);
    out->code = code;
    return;
  }
  // With no match, such as name "player" and code 912, the result has error_no 999 and CRITICAL
  // severity.
  put(out->name, full);
  out->error_no = 999;
  out->code = code;
  // An empty message keeps the default "Unknown status".
  if (message && message[0] != '\0') put(out->message, message_copy);
  out->severity = LIBSTATUS_CRITICAL;
}

void libstatus_dump(const status_record *record, const char *prefix) {
  assert(record && "status.cpp:libstatus_dump");
  bool has_prefix = prefix && prefix[0] != '\0';
  // When error_no equals the code, the generic text would repeat the message, so a ditto mark
  // stands in for it.
  const char *generic = record->error_no == record->code ? "-\"-" : error_by_no(record->error_no)->text;
  // The fields are fixed arrays: print them bounded even when a caller left one unterminated.
  trace_printf("libstatus:%s: *** %s%sSTATUS{%.*s %d '%.*s' => %d '%s' [%s]}\n", "libstatus_dump",
               has_prefix ? prefix : "", has_prefix ? ": " : "", static_cast<int>(kNameSize), record->name,
               record->code, static_cast<int>(kMessageSize), record->message, record->error_no, generic,
               severity_word(record->severity));
}

void libstatus_trace_init(void) {
  trace_init();
  // The "debug" module is installed with the "libstatus" handle as its third argument, so the
  // first handle must exist before the second is made.
  libstatus_trace[0] = trace_install_master_module("libstatus", 2, 0);
  libstatus_trace[1] = trace_install_master_module("debug", 2, libstatus_trace[0]);
  trace_init();
}

void libstatus_trace_uninit(void) {
  trace_init();
  // Removes the modules in the reverse order of libstatus_trace_init, "debug" first.
  trace_uninstall_module(libstatus_trace[1]);
  trace_uninstall_module(libstatus_trace[0]);
  libstatus_trace[0] = libstatus_trace[1] = nullptr;
}

}  // extern "C"

// The layout is fixed for callers, so a change to any field's size must fail the build here.
static_assert(sizeof(status_record) == 212, "status record layout is part of the interface");
static_assert(sizeof(generic_error) == 108, "generic error layout is part of the interface");
