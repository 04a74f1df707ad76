# Boot server simulator: provisioning, the boot objects and their announcements, on the head-end
# core. A library for the e2e tests and benchmarks, and the `bootserver` program for the demo.
add_library(bootserver_core STATIC ${CMAKE_CURRENT_LIST_DIR}/bootserver/bootserver.cpp)
target_include_directories(bootserver_core PUBLIC ${CMAKE_CURRENT_LIST_DIR}/bootserver)
target_link_libraries(bootserver_core PUBLIC headend_core vela_cts_encrypt libvbc)

vela_program(bootserver SOURCES ${CMAKE_CURRENT_LIST_DIR}/bootserver/main.cpp
             LIBS bootserver_core NOINSTALL)

