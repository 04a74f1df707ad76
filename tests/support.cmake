# The test support's own tests: how it starts, times out and reaps the programs of a test.
if(VELA_TESTS)
  vela_test(support_tests LABEL component TIMEOUT 120 SOURCES support/tests/vela_test_test.cpp)
endif()
