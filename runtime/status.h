/* libstatus: one vocabulary for the outcome of an operation, chiefly of video streaming.
 *
 * A status record carries a source name (possibly a ":"-separated path such as
 * "libstatus:vod:rtsp"), a status code, a message, a generic error number and a severity.
 * libstatus_expand turns a (source, code, message) triple into a full record, falling back to
 * shorter source names and then to a default; libstatus_dump traces a record on one line.
 */
#ifndef VELA_STATUS_H
#define VELA_STATUS_H

#include <stdint.h>

#include "trace.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { LIBSTATUS_INFO = 0, LIBSTATUS_ERROR = 1, LIBSTATUS_CRITICAL = 2 };

#define LIBSTATUS_TABLE_SIZE 31

typedef struct status_record {
  char name[100];
  int32_t code;
  char message[100];
  int32_t error_no;
  int32_t severity;
} status_record;

typedef struct generic_error {
  int32_t number;
  char text[104];
} generic_error;

/* The known statuses; every name is "libstatus" and every error number equals the code. A
 * caller's own table ends with a record whose name is empty; this one has exactly
 * LIBSTATUS_TABLE_SIZE records and no such end mark, which the functions below know. */
extern const status_record libstatus_status[LIBSTATUS_TABLE_SIZE];
/* The generic errors: the codes and messages of libstatus_status, in the same order. */
extern const generic_error _generic_error[LIBSTATUS_TABLE_SIZE];
/* Trace modules: [0] master "libstatus", [1] its slave "debug". */
extern trace_handle libstatus_trace[2];

/* The first record of `table` with this code; otherwise a default record {"libstatus", code,
 * "Unknown status", 999, ERROR} that belongs to the calling thread (valid until the thread
 * ends, overwritten by the thread's next miss). */
const status_record *status_by_code(const status_record *table, int code);
/* The generic error with this number, else {999, "Use code to determine error"}. */
const generic_error *error_by_no(int number);
/* Fills `out` from the best match of (name, code) in `table`; `name` may be out->name. */
void libstatus_expand(const status_record *table, status_record *out, const char *name, int code,
                      const char *message);
/* One trace line: "libstatus:libstatus_dump: *** prefix: STATUS{name code 'message' => ...}". */
void libstatus_dump(const status_record *record, const char *prefix);

void libstatus_trace_init(void);
void libstatus_trace_uninit(void);

#ifdef __cplusplus
}
#endif

#endif
