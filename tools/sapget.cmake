# sapget: standalone carousel downloader (its own SAP/SDP reading; shares nothing with libvbc).
vela_program(sapget SOURCES sapget/sapget.cpp sapget/announcement.cpp sapget/assembly.cpp)

if(VELA_TESTS)
  vela_test(sapget_tests LABEL component NETNS TIMEOUT 120
    SOURCES tests/sapget_test.cpp sapget/announcement.cpp)
  target_include_directories(sapget_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/sapget ${CMAKE_SOURCE_DIR}/sim)
  add_dependencies(sapget_tests sapget sapget_sender)
endif()
