# liboxir: device reads per ir_read when a burst arrives (simulated receiver), and the cost per
# delivered sample byte against copying the same bytes.
vela_bench(oxir_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/oxir_bench.cpp LIBS liboxir libhwsim)
