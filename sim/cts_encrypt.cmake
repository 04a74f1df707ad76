# The head-end's file encryptor: a static library for the simulator and the tests, and the
# program cts_encrypt for scripts and the demo. Not installed on the box.
add_library(vela_cts_encrypt STATIC ${CMAKE_CURRENT_LIST_DIR}/cts_encrypt.cpp)
target_include_directories(vela_cts_encrypt PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vela_cts_encrypt PUBLIC OpenSSL::Crypto)
vela_program(cts_encrypt SOURCES ${CMAKE_CURRENT_LIST_DIR}/cts_encrypt_main.cpp
             LIBS vela_cts_encrypt NOINSTALL)
