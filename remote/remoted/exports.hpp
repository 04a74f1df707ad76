// The C++ side of what remoted exports: the key-release time-out as the daemon computes it, and
// the trace macros its units and the exported helpers write with.
#pragma once

#include "irdecoder.h"

namespace remoted {

// The key-release time-out of a protocol list in microseconds: the global "timeout" when it is
// > 0, else the largest of the protocols' (each at most kTimeoutMaxMs milliseconds).
constexpr long kTimeoutMaxMs = 3600000;
// Hidden: this unit's other functions are the plug-ins' helpers and keep the default visibility,
// but on MIPS every default-visibility function of the program lands in its dynamic symbol table.
__attribute__((visibility("hidden"))) long long key_timeout_us(protocol *list);

}  // namespace remoted

// Trace helpers: errors on the master module at level 0, the rest at the levels given.
#define RD_TRACE(handle_index, level, fmt, ...) \
  do { \
    if (TRACE_WANTED(remoted_trace[handle_index], level)) \
      trace_printf("remoted:%s: " fmt, __func__ __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)
#define RD_ERROR(fmt, ...) RD_TRACE(0, 0, fmt __VA_OPT__(, ) __VA_ARGS__)
#define RD_INFO(fmt, ...) RD_TRACE(0, 1, fmt __VA_OPT__(, ) __VA_ARGS__)
#define RD_DEBUG(level, fmt, ...) RD_TRACE(1, level, fmt __VA_OPT__(, ) __VA_ARGS__)
#define RD_IPC(level, fmt, ...) RD_TRACE(2, level, fmt __VA_OPT__(, ) __VA_ARGS__)
#define RD_IR(level, fmt, ...) RD_TRACE(3, level, fmt __VA_OPT__(, ) __VA_ARGS__)
