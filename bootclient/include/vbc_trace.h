/* The trace modules of libvbc: [0] "libvbc", [1] its "debug" module, installed by
 * libvbc_trace_init and removed by libvbc_trace_uninit. Every unit of the library traces through
 * them; this unit depends on nothing of the library. */
#ifndef VBC_TRACE_H
#define VBC_TRACE_H

#include "trace.h"

#ifdef __cplusplus
extern "C" {
#endif

extern trace_handle libvbc_trace[2];
void libvbc_trace_init(void);
void libvbc_trace_uninit(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <cstdio>
#include <cstdlib>

// Programming errors (null or impossible arguments) abort with the unit, line and function, in
// every build type.
#define VBC_ASSERT(cond, text) \
  ((cond) ? static_cast<void>(0) : ::vela::vbc::assertion_failed(text, __FILE__, __LINE__, __func__))

namespace vela::vbc {

[[noreturn]] inline void assertion_failed(const char *text, const char *file, int line, const char *func) {
  std::fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, func, text);
  std::abort();
}

// True when the library's "debug" module is enabled at `level` or more.
inline bool dbg(int level) { return TRACE_WANTED(libvbc_trace[1], level); }

}  // namespace vela::vbc

// Messages of the library's "debug" module at `level`: as they are (VBC_LOG), or prefixed
// "libvbc:<fn>:" (VBC_ERR).
#define VBC_LOG(level, ...)                                      \
  do {                                                           \
    if (::vela::vbc::dbg(level)) trace_printf_pre(__VA_ARGS__); \
  } while (0)
#define VBC_ERR(level, fn, fmt, ...)                                                              \
  do {                                                                                            \
    if (::vela::vbc::dbg(level)) trace_printf("libvbc:%s: " fmt, fn __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)

#endif

#endif
