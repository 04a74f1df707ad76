// The decoding pass and held keys: a frame is offered to the protocols head first, makes and
// breaks go to the outputs with the modifier keys around them, and held keys are released when
// the key-release time-out expires. Time stamps are vela::clock()'s monotonic milliseconds.
#pragma once

#include <cstdint>

#include "state.hpp"

namespace remoted {

// Offers the frame in d.buf to the protocols, head first.
void decode_irdata(daemon &d);
void kbd_rmt_make(daemon &d, protocol *p, const ir_cmd &rec);
void kbd_rmt_break(daemon &d, protocol *p, const ir_cmd &rec);
// The key-release time-out at `now_ms`: the time left until it expires (0 when expired), in
// microseconds. Counted from the last event, or twice the time-out from the first samples of a
// frame that gave none.
long long timeout_left_us(const daemon &d, int64_t now_ms);
// Releases every held key and modifier, resets the protocols and starts the next frame afresh.
void handle_timeout(daemon &d);
// Releases the held keys of the protocol named `name`, if it is loaded.
void release_protocol_keys(daemon &d, const char *name);

}  // namespace remoted
