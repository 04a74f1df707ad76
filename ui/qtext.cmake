# libqtext: renders a daemon's "query" answer as JavaScript objects or an HTML page.
vela_library(libqtext SOURCES ${CMAKE_CURRENT_LIST_DIR}/qtext.cpp LIBS libipc libtrace)
target_include_directories(libqtext PUBLIC ${CMAKE_CURRENT_LIST_DIR})

if(VELA_TESTS)
  vela_test(qtext_tests LABEL unit TIMEOUT 120
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/qtext_test.cpp
            LIBS libqtext libipc libtrace)
endif()

if(VELA_TESTS)
  vela_test(qtext_wardend_tests LABEL component TIMEOUT 120
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/qtext_wardend_test.cpp
            LIBS libqtext libipc libtrace)
  add_dependencies(qtext_wardend_tests wardend)
endif()
