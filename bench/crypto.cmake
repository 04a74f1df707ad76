# bignum_modpow, primegen and rsa_private_decrypt against OpenSSL's BN (and GMP where installed).
find_path(VELA_GMP_INCLUDE gmp.h)
find_library(VELA_GMP_LIB gmp)
vela_bench(crypto_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/crypto_bench.cpp LIBS libvbc OpenSSL::Crypto)
if(VELA_GMP_INCLUDE AND VELA_GMP_LIB)
  target_compile_definitions(crypto_bench PRIVATE VELA_HAVE_GMP=1)
  target_include_directories(crypto_bench PRIVATE ${VELA_GMP_INCLUDE})
  target_link_libraries(crypto_bench PRIVATE ${VELA_GMP_LIB})
endif()
