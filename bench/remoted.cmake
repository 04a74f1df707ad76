# The IR decoders' cost per frame against a plain walk over its samples; remoted's latency from
# a frame's last sample to its key record, and its wake-ups while idle.
if(TARGET remoted_exports)
  vela_bench(remoted_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/remoted_bench.cpp
             LIBS remoted_exports irsim_encode libhwsim libipc libtrace ${CMAKE_DL_LIBS})
  target_link_options(remoted_bench PRIVATE -Wl,--dynamic-list=${CMAKE_SOURCE_DIR}/remote/remoted/exports.list)
  target_compile_definitions(remoted_bench PRIVATE VELA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  vela_bench(irrelay SOURCES ${CMAKE_CURRENT_LIST_DIR}/irrelay.cpp LIBS liboxir)
  add_dependencies(remoted_bench rc5 rcmm 4ppm remoted hwsim irrelay)
endif()
