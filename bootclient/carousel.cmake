# Carousel reception of libvbc: SDP/SAP parsing, multicast channels and downloads, SAP search,
# and the vbc_getfile program.
target_sources(libvbc PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/vbc_trace.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sdpparser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sapsdp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mc_channel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mc_receive.cpp
  ${CMAKE_CURRENT_LIST_DIR}/carousel_fields.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mcget.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sdpget.cpp)

vela_program(vbc_getfile SOURCES ${CMAKE_CURRENT_LIST_DIR}/vbc_getfile.cpp LIBS libvbc)

if(VELA_TESTS)
  vela_test(sdp_test LABEL unit SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sdp_test.cpp LIBS libvbc headend_core)
  vela_test(download_test LABEL component NETNS TIMEOUT 240
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/download_test.cpp LIBS libvbc headend_core)
  vela_test(sdpget_test LABEL component NETNS TIMEOUT 120
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/sdpget_test.cpp LIBS libvbc headend_core)
  vela_test(vbc_getfile_test LABEL component NETNS TIMEOUT 120
            SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/vbc_getfile_test.cpp LIBS libvbc headend_core)
  add_dependencies(download_test headend)
  add_dependencies(vbc_getfile_test headend vbc_getfile)
endif()
