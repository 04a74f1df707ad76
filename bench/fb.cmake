# Framebuffer drawing: fb_clear and a full-screen box against memset, characters per second.
if(TARGET libfb)
  vela_bench(fb_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/fb_bench.cpp LIBS libfb)
endif()
