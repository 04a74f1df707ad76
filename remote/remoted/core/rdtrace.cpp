/*
 * Fills the exported remoted_trace handles: slot 0 with the master module, and slots 1 to 3 with
 * slaves attached to it.
 */
#include "rdtrace.hpp"

namespace remoted {

void install_trace() {
  remoted_trace[0] = trace_install_master_module("remoted", 2, nullptr);
  remoted_trace[1] = trace_install_slave_module("debug", 2, remoted_trace[0]);
  remoted_trace[2] = trace_install_slave_module("ipc", 2, remoted_trace[0]);
  remoted_trace[3] = trace_install_slave_module("ir", 2, remoted_trace[0]);
}

}  // namespace remoted
