# The XML descriptor reader and AES-CBC file decryption of libvbc, with the programs vbc_xml
# and cbcdecode (the latter on the platform's file-decryption library only).
target_sources(libvbc PRIVATE ${CMAKE_CURRENT_LIST_DIR}/xml.cpp ${CMAKE_CURRENT_LIST_DIR}/cbc.cpp)

vela_program(vbc_xml SOURCES ${CMAKE_CURRENT_LIST_DIR}/vbc_xml.cpp LIBS libvbc libtrace)
vela_program(cbcdecode SOURCES ${CMAKE_CURRENT_LIST_DIR}/cbcdecode.cpp LIBS libaesutil libaes)

if(VELA_TESTS)
  vela_test(xml_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/xml_test.cpp
            LIBS libvbc libtrace)
  vela_test(cbc_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/cbc_test.cpp
            LIBS libvbc libaesutil libaes vela_cts_encrypt)
  vela_test(descriptor_tools_test LABEL component
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/descriptor_tools_test.cpp
            LIBS vela_cts_encrypt)
  add_dependencies(descriptor_tools_test vbc_xml cbcdecode cts_encrypt)
endif()
