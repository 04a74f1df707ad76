// Start-up: from the configuration's globals to a daemon ready for its loop.
#pragma once

#include "config.hpp"
#include "state.hpp"

namespace remoted {

// Loads the protocols in the order listed, opens the receiver and sets its sample rate
// (retried each second while the receiver refuses), opens the outputs and the channel
// "remoted", selects the receiver's source and lights its LEDs. 0, or -1 when the daemon cannot
// run (traced); what was set up so far belongs to `d` and goes with it.
int start(daemon &d, const settings &s);

}  // namespace remoted
