# The kernel modules through the kernel host: mailbox round trip and vsync wake-up latency,
# against a condition-variable wake-up between two threads.
if(TARGET kernelhost)
  vela_bench(kernel_bench SOURCES kernel_bench.cpp LIBS khclient)
  target_include_directories(kernel_bench PRIVATE ${CMAKE_SOURCE_DIR}/kernel/dspbus
                             ${CMAKE_SOURCE_DIR}/kernel/vsync)
  add_dependencies(kernel_bench kernelhost)
endif()
