// Every trace line of the supervisor begins with "wardend:" and the name of the function that
// writes it.
#pragma once

#include "trace.h"

#define WTRACE(fmt, ...) trace_printf("wardend:%s: " fmt, __func__ __VA_OPT__(, ) __VA_ARGS__)
