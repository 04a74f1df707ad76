// The channel "remoted": disable and enable the receiver, fake them with the LEDs, answer
// queries, list, load, unload and reload protocols, change trace settings.
#pragma once

#include "state.hpp"

namespace remoted {

// Handles one message of the channel; unknown commands are ignored.
void handle_command(daemon &d, const char *msg);

}  // namespace remoted
