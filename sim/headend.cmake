# Head-end simulator: a reusable core (announcements, carousels with faults, SDP writer) and the
# `headend` program. Tests and benchmarks link the core; nothing of the box does.
add_library(headend_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/headend/wire.cpp
  ${CMAKE_CURRENT_LIST_DIR}/headend/carousel.cpp)
target_include_directories(headend_core PUBLIC ${CMAKE_CURRENT_LIST_DIR}/headend ${CMAKE_SOURCE_DIR}/include)
target_link_libraries(headend_core PUBLIC OpenSSL::Crypto Threads::Threads)

vela_program(headend SOURCES ${CMAKE_CURRENT_LIST_DIR}/headend/main.cpp LIBS headend_core NOINSTALL)
