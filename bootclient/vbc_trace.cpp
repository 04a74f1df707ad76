// The library's trace modules (the bottom of libvbc: it uses only the trace service).
#include "vbc_trace.h"

extern "C" {

trace_handle libvbc_trace[2] = {nullptr, nullptr};

void libvbc_trace_init(void) {
  trace_init();
  libvbc_trace[0] = trace_install_master_module("libvbc", 2, nullptr);
  libvbc_trace[1] = trace_install_master_module("debug", 2, libvbc_trace[0]);
  trace_init();
}

void libvbc_trace_uninit(void) {
  trace_uninstall_module(libvbc_trace[1]);
  trace_uninstall_module(libvbc_trace[0]);
}

}  // extern "C"
