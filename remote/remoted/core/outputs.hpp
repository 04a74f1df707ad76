// The outputs: the FIFOs "/dev/irkeyb", "/dev/irremote" and "/dev/gpmdata", one per device of
// the decode results, each carrying 4-byte records.
#pragma once

#include "state.hpp"

namespace remoted {

// Creates the FIFOs when missing and opens each that has a reader. 0, or -1 (traced).
int open_outputs(daemon &d);
void close_outputs(daemon &d);
// Writes one record to the output of `device` (1 to 3); dropped when no reader takes it.
void write_record(daemon &d, int device, const unsigned char *data, int length);

}  // namespace remoted
