# ptrsim: pointer packets from the remote control's direction commands.
vela_program(ptrsim SOURCES ${CMAKE_CURRENT_LIST_DIR}/ptrsim.cpp LIBS libipc libtrace)

if(VELA_TESTS)
  vela_test(ptrsim_tests LABEL component TIMEOUT 60
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/ptrsim_test.cpp LIBS libipc)
  add_dependencies(ptrsim_tests ptrsim)
endif()
