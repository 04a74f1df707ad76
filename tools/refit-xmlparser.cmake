# refit-xmlparser: prints items of the management server's descriptors for the box's scripts.
set(refit_dir ${CMAKE_CURRENT_LIST_DIR}/refit-xmlparser)
vela_program(refit-xmlparser SOURCES ${refit_dir}/main.cpp ${refit_dir}/parser.cpp
             LIBS EXPAT::EXPAT)
if(VELA_TESTS)
  vela_test(refit_xmlparser_tests LABEL component SOURCES ${refit_dir}/tests/refit_test.cpp)
  add_dependencies(refit_xmlparser_tests refit-xmlparser vbc_xml)
endif()
