/*
 * Finds the slot in use with a given channel by scanning the table, and sends text to peers.
 */
#include "table.hpp"

#include <cerrno>
#include <cstring>

#include "ipc.h"
#include "trace.h"

namespace vela::wardend {

const daemon_slot *find_slot(const State &st, std::string_view channel) {
  for (const auto &s : st.table)
    if (in_use(s) && channel == s.channel) return &s;
  return nullptr;
}

void send_to(const char *channel, const char *text) {
  // Only EAGAIN is traced; the trace shows at most 60 characters of the text.
  if (ipc_send_msg(channel, text) < 0 && errno == EAGAIN)
    trace_printf("wardend:send_to: WARDEND=> %s not reachable (%s), message dropped: %.60s", channel,
                 std::strerror(errno), text);
}

}  // namespace vela::wardend
