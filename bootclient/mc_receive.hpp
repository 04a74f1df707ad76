// The receive step every carousel reader shares (the download, the SAP search and the two
// carousel searches): the next datagram on a channel, with a retry budget for receive failures
// that the caller keeps for the whole download or search.
#pragma once

#include "mc_channel.h"

namespace vela::vbc {

// A failure with budget left is traced "mcget() failed - retrying", and the channel is closed,
// left alone for two seconds and opened again on `group`:`port`. Returns 0 with a datagram, the
// failure's code once the budget is spent ("mcget() failed - giving up", with the "libvbc:<fn>:"
// prefix unless `bare_give_up`), or VBC_ERR_CHANNEL when the channel cannot be opened again.
int receive_retrying(mc_channel &ch, const char *group, int port, int &budget, const char *fn,
                     bool bare_give_up = false);

}  // namespace vela::vbc
