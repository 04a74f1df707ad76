// The commands received on the channel "wardend", dispatched by their "cmd": registration,
// queries, ping replies, kills, shell commands, error reports, the timed action and debugging.
#pragma once

#include "table.hpp"

namespace vela::wardend {

// Handles one received message by its "cmd" (first exact match in the command table); a command
// that is not in the table is ignored without a trace.
void dispatch(State &st, const char *msg);

// The timed action: "add", "del", "list" or "check" (one tick of its count-down).
void cmd_que(State &st, const char *msg);

}  // namespace vela::wardend
