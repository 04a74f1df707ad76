// The receiver's descriptor while the daemon runs: closed by "disable" or when its reads keep
// giving nothing although it is reported readable, opened again by "enable" or after a pause.
#pragma once

#include <cstdint>

#include "state.hpp"

namespace remoted {

constexpr int kEmptyReadsMax = 10;    // reads of a readable receiver that give nothing, in a row
constexpr int kReopenPauseMs = 1000;  // before such a receiver is opened again
constexpr int kReopenTriesMax = 3;

// Opens the receiver when it is closed, dropping what it holds already.
void reopen_device(daemon &d);
// Releases held keys (they could not be released while closed) and closes the receiver.
void close_device(daemon &d);
// After a read of a receiver that was reported readable: counts reads that gave nothing and
// closes the receiver, planning its re-open, after kEmptyReadsMax of them in a row.
void receiver_read_done(daemon &d);
// The time left until a pending re-open, in milliseconds (0 when due).
int64_t reopen_left_ms(const daemon &d);
// A pending re-open that is due: opens the receiver, or plans the next try.
void reopen_when_due(daemon &d);

}  // namespace remoted
