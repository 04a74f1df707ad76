// remoted's trace modules: the master "remoted" and its slaves "debug", "ipc" and "ir". The
// handles themselves are exported (the plug-ins write to them); installing them is the daemon's.
#pragma once

#include "exports.hpp"

namespace remoted {

void install_trace();

}  // namespace remoted
