// The periodic tick: the timed action's count-down, then one watched daemon tested (memory test
// and ping, or the next step towards killing a silent one), and the free-memory check at the end
// of each pass over the table.
#pragma once

#include "table.hpp"

namespace vela::wardend {

// Sends the status ping with the next sequence number to the daemon of slot `s`.
void ping(State &st, daemon_slot &s);

// One tick (run while the power level is 1 or more).
void tick(State &st);

}  // namespace vela::wardend
