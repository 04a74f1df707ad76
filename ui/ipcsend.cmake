# ipcsend: sends a message to a daemon's channel from the command line.
vela_program(ipcsend SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipcsend.cpp LIBS libipc libtrace)

if(VELA_TESTS)
  vela_test(ipcsend_tests LABEL component TIMEOUT 60
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/ipcsend_test.cpp LIBS libipc)
  add_dependencies(ipcsend_tests ipcsend)
endif()
