// Memory of the watched daemons and of the box: the figures read from the kernel, the memory
// test of one daemon against its limits, killing, and the free-memory check that sacrifices
// daemons when memory runs low.
#pragma once

#include <cstdint>

#include "table.hpp"

namespace vela::wardend {

// Current virtual and resident size of `pid` in kB. -2 for an illegal pid, -1 when the process
// cannot be read, 1 otherwise; a figure missing from the status text is left as it was.
int pid_ctrl(const State &st, int32_t pid, int32_t &vsz, int32_t &rss);

// Start time of `pid` in clock ticks since boot, 0 when unknown.
unsigned long long start_time(const State &st, int32_t pid);

// MemFree + Cached in kB; 0 for an empty text, -1 when it cannot be read, -2 when the text has no
// "MemFree:" (the figure is not available then; a missing "Cached:" counts as 0).
long freemem(const State &st, long *mem_free = nullptr, long *cached = nullptr);

// Sends `sig` to `pid`, or SIGKILL when that fails: 0 once one was sent, -2 for an illegal pid,
// -1 when neither could be sent.
int kill_daemon(const State &st, int32_t pid, int sig);

// Kills a watched daemon, but only while its pid still belongs to the process that registered:
// a pid that has been reused by another process is never signalled (-1).
int kill_watched(const State &st, const daemon_slot &s, int sig);

// Memory test of one daemon: -1 when its figures cannot be read, 0 when over a limit (it is asked
// to restart), 1 when within its limits.
int daemon_mem_chk(State &st, daemon_slot &s);

// Free-memory check at the end of each pass: when memory is low, daemons that failed a memory
// test are killed, level 1 first, then level 2, then any level, until memory is back. After each
// level's kills, memory is read again once the killed daemons have ended (2 s at most).
void totmemtest(State &st);

}  // namespace vela::wardend
