// One pass of the daemon's loop: wait for the channel, the receiver or the next deadline (the
// key-release time-out, a planned re-open), then act on what came. Waits and time go through
// vela::clock(), so a test drives the loop with a clock of its own.
#pragma once

#include "state.hpp"

namespace remoted {

constexpr int kMsgSize = 256;

// Waits once and handles what came: a message of the channel, samples of the receiver (frame
// assembly and the decoding pass), an expired key-release time-out, a re-open that is due. Samples
// that wait in the carry-over or in the receiver library's ring are taken without waiting.
// A failed receive re-opens the channel; false when that fails too (the daemon ends).
bool step(daemon &d);

}  // namespace remoted
