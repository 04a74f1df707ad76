# Big numbers, the random pool, prime generation and RSA, compiled into libvbc.
set(vela_crypto_dir ${CMAKE_CURRENT_LIST_DIR})
target_sources(libvbc PRIVATE
  ${vela_crypto_dir}/bn_arith.cpp
  ${vela_crypto_dir}/bignum.cpp
  ${vela_crypto_dir}/random.cpp
  ${vela_crypto_dir}/primegen.cpp
  ${vela_crypto_dir}/rsa.cpp)

if(VELA_TESTS)
  vela_test(crypto_bignum_test LABEL unit SOURCES ${vela_crypto_dir}/tests/bignum_test.cpp
            ${vela_crypto_dir}/tests/oracle.cpp LIBS libvbc TIMEOUT 600)
  vela_test(crypto_rsa_test LABEL unit SOURCES ${vela_crypto_dir}/tests/rsa_test.cpp
            ${vela_crypto_dir}/tests/oracle.cpp LIBS libvbc TIMEOUT 600)
endif()
