# Carousel reception: receive rate of getfile against a minimal receiver, and vbc_getfile's
# peak memory for a small and a large file.
vela_bench(carousel_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/carousel_bench.cpp LIBS libvbc headend_core)
target_compile_definitions(carousel_bench PRIVATE VELA_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                           VELA_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
add_dependencies(carousel_bench vbc_getfile)
