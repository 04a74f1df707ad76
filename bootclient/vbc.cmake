# The boot client driver of libvbc (command line, run state, stages, carousel searches, the
# unicast request over libcurl) and the vbc program.
find_package(CURL REQUIRED)
target_sources(libvbc PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/vbc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vbc_pdata.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vbc_search.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sessions_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vbc_stages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vbc_http.cpp)
target_link_libraries(libvbc PRIVATE CURL::libcurl)

vela_program(vbc SOURCES ${CMAKE_CURRENT_LIST_DIR}/vbc_program.cpp LIBS libvbc)

if(VELA_TESTS)
  vela_test(vbc_unit_test LABEL unit
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/vbc_unit_test.cpp LIBS libvbc)
endif()

