# dialogcgi: the CGI program that writes dialog pages.
vela_program(dialogcgi SOURCES ${CMAKE_CURRENT_LIST_DIR}/dialogcgi.cpp LIBS libipc libqtext)

if(VELA_TESTS)
  vela_test(dialogcgi_tests LABEL component TIMEOUT 60
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/dialogcgi_test.cpp)
  add_dependencies(dialogcgi_tests dialogcgi)
endif()

# The dialog and status pages in headless Chromium, served by lighttpd on loopback.
if(VELA_TESTS)
  find_program(VELA_PYTHON3 python3 REQUIRED)
  add_test(NAME browser_pages_e2e
           COMMAND ${VELA_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/tests/browser/browser_test.py)
  set_tests_properties(browser_pages_e2e PROPERTIES LABELS e2e TIMEOUT 180
    ENVIRONMENT "VELA_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
endif()
