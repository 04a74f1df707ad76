# libaesutil: whole-file AES-CBC decryption with ciphertext stealing, key as hexadecimal text.
vela_library(libaesutil SOURCES ${CMAKE_CURRENT_LIST_DIR}/aesutil.cpp LIBS libaes OpenSSL::Crypto)
