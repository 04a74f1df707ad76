// What the decoder plug-ins share, as every decoder of a remote-control core gets the same
// helpers: run-length windows in sample periods read from the decoder's configuration section,
// and the trace macros.
//
// Trace: a plug-in keeps its two modules in `tr_master` (messages that always matter: set-up and
// configuration faults, level 1) and `tr_debug` (its "debug" slave: the decoding steps at their
// levels), and defines IRDEC_NAME (its protocol name, e.g. "rc5") before including this header.
// Each message starts with "<name>:<function>: ".
#pragma once

#include "irdecoder.h"

#ifndef IRDEC_NAME
#error "define IRDEC_NAME, the decoder's protocol name, before including decoder_common.hpp"
#endif

#define IRDEC_TRACE(level, fmt, ...) \
  do { \
    if (TRACE_WANTED(tr_debug, level)) trace_printf(IRDEC_NAME ":%s: " fmt, __func__ __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)
#define IRDEC_INFO(fmt, ...) \
  do { \
    if (TRACE_WANTED(tr_master, 1)) trace_printf(IRDEC_NAME ":%s: " fmt, __func__ __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)

namespace vela::irdec {

// The lengths a run may have to count as one symbol: within [min, max] sample periods, both
// bounds included.
struct window {
  int min = 0, max = 0;
  bool holds(int samples) const { return samples >= min && samples <= max; }
};

// Reads a window from its two keys of `sec`; false when either key is missing or no number (the
// window is then incomplete and must not be used).
inline bool read_window(conflist *sec, const char *min_key, const char *max_key, window &w) {
  return ir_conf_number(sec, min_key, &w.min) == 0 && ir_conf_number(sec, max_key, &w.max) == 0;
}

}  // namespace vela::irdec
