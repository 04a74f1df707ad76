# dialogcgi: the CGI program that writes dialog pages.
vela_program(dialogcgi SOURCES ${CMAKE_CURRENT_LIST_DIR}/dialogcgi.cpp LIBS libipc libqtext)

if(VELA_TESTS)
  vela_test(dialogcgi_tests LABEL component TIMEOUT 60
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/dialogcgi_test.cpp)
  add_dependencies(dialogcgi_tests dialogcgi)
endif()
