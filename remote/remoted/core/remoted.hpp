// remoted's core as a whole, for its tests and fuzz targets: state, trace, configuration,
// protocol list, outputs, frame assembly, decoding pass and held keys, receiver re-opens,
// channel commands, start-up and the loop step.
#pragma once

#include "commands.hpp"
#include "config.hpp"
#include "device.hpp"
#include "exports.hpp"
#include "frames.hpp"
#include "keys.hpp"
#include "loop.hpp"
#include "outputs.hpp"
#include "protocols.hpp"
#include "rdtrace.hpp"
#include "startup.hpp"
#include "state.hpp"
