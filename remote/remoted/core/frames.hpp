// Frame assembly: samples read from the receiver are cut into frames; a frame ends with two
// successive space samples, and what follows it waits in a carry-over for the next call.
#pragma once

#include "state.hpp"

namespace remoted {

// Reads the receiver once; the number of samples of a complete frame now in d.buf, or 0.
int get_irdata(daemon &d);

}  // namespace remoted
