# userkey: user key derivation; exports its Base64 buffer functions from the program.
vela_program(userkey SOURCES userkey/userkey.cpp userkey/base64.cpp LIBS OpenSSL::Crypto)
set_target_properties(userkey PROPERTIES ENABLE_EXPORTS ON)

if(VELA_TESTS)
  vela_test(userkey_tests LABEL component SOURCES tests/userkey_test.cpp userkey/base64.cpp)
  target_include_directories(userkey_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/userkey)
  add_dependencies(userkey_tests userkey)
endif()
