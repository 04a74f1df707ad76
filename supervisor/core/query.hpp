// Answers to "query": the version, the status, the statistics of every watched daemon, and the
// nested browse of "parameters" (groups, daemons, a daemon's parameter names, one figure).
#pragma once

#include "ipc.h"
#include "table.hpp"

namespace vela::wardend {

// A query's answer: the room that the askers' reply buffers (the message service's RPC reply and
// the browser's) hold.
constexpr int kAnswerSize = IPC_REPLY_MAX;

// The version text answered for "get" = "id".
constexpr const char *kVersion = "$Revision: 1.3.6.1 $";

// Answers the query in `msg` to its "from", or to the trace when "from" is "console"; a query
// without "from" is dropped.
void cmd_query(State &st, const char *msg);

}  // namespace vela::wardend
