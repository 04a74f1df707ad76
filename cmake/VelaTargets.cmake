# Helpers shared by every component: deliverables named as on the box, tests with labels.
include(GNUInstallDirs)

# vela_library(<name> SOURCES ... [LIBS ...]) -> shared library "<name>.so" (name carries its "lib")
function(vela_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;PUBLIC_LIBS" ${ARGN})
  add_library(${name} SHARED ${A_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "")
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/include)
  target_link_libraries(${name} PRIVATE ${A_LIBS} PUBLIC ${A_PUBLIC_LIBS})
  install(TARGETS ${name} LIBRARY DESTINATION lib)
endfunction()

# vela_program(<name> SOURCES ... [LIBS ...] [NOINSTALL])
function(vela_program name)
  cmake_parse_arguments(A "NOINSTALL" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/include)
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  if(NOT A_NOINSTALL)
    install(TARGETS ${name} RUNTIME DESTINATION bin)
  endif()
endfunction()

# vela_plugin(<name> SOURCES ... [LIBS ...]) -> "<name>.so" in lib/remoted
function(vela_plugin name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${A_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib/remoted
    INSTALL_RPATH "$ORIGIN/..")
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/include)
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  install(TARGETS ${name} LIBRARY DESTINATION lib/remoted)
endfunction()

# vela_test(<name> LABEL unit|component|e2e SOURCES ... [LIBS ...] [NETNS] [TIMEOUT s])
# A GoogleTest executable registered with CTest. NETNS runs it inside a private network
# namespace with multicast routed on loopback. Tests find the build tree's programs through
# VELA_BIN_DIR and the sources through VELA_SOURCE_DIR.
function(vela_test name)
  cmake_parse_arguments(A "NETNS" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests/support)
  target_link_libraries(${name} PRIVATE ${A_LIBS} vela_testsupport GTest::gtest GTest::gtest_main Threads::Threads)
  set(labels ${A_LABEL})
  if(A_NETNS)
    add_test(NAME ${name} COMMAND ${CMAKE_SOURCE_DIR}/scripts/netns-run.sh $<TARGET_FILE:${name}>)
    list(APPEND labels netns)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  # In a cross build the test runs under the emulator, and so must the build tree's programs it
  # starts (tests/support's spawn puts VELA_TEST_EMULATOR in front of foreign executables);
  # VELA_NM is the tool chain's nm, which reads the build's own executables.
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "VELA_BIN_DIR=${CMAKE_BINARY_DIR}/bin;VELA_LIB_DIR=${CMAKE_BINARY_DIR}/lib;VELA_SOURCE_DIR=${CMAKE_SOURCE_DIR};VELA_BUILD_DIR=${CMAKE_BINARY_DIR};VELA_TEST_EMULATOR=${emulator};VELA_NM=${CMAKE_NM}")
endfunction()

# vela_fragments(<file>.cmake ...): includes the listed build fragments of the current folder in
# order, and stops the configuration when the folder holds a fragment that is not listed, so that
# no target is silently left out of the build.
macro(vela_fragments)
  set(_vela_listed ${ARGN})
  foreach(_vela_f IN LISTS _vela_listed)
    include(${CMAKE_CURRENT_SOURCE_DIR}/${_vela_f})
  endforeach()
  file(GLOB _vela_present CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  foreach(_vela_f IN LISTS _vela_present)
    if(NOT _vela_f IN_LIST _vela_listed)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${_vela_f} is not listed: add it to the "
                          "vela_fragments() line of ${CMAKE_CURRENT_LIST_FILE}")
    endif()
  endforeach()
endmacro()

# vela_fuzz(<name> SOURCES ... [LIBS ...] [INCLUDES ...] CORPUS <dir>)
# A libFuzzer target (LLVMFuzzerTestOneInput) with its seed corpus. With VELA_FUZZ (the "fuzz"
# preset, clang) it is a fuzzer in <build>/fuzz, listed in <build>/fuzz/targets.txt for
# scripts/fuzz.sh and built by "fuzz_all". Otherwise, when tests are built, the same source runs
# every file of the corpus once as the unit test "<name>_corpus", so that kept findings and seeds
# are regression cases in every build, the sanitizer and the target builds included.
function(vela_fuzz name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;LIBS;INCLUDES" ${ARGN})
  get_filename_component(corpus ${A_CORPUS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  if(VELA_FUZZ)
    add_executable(${name} ${A_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    file(APPEND ${CMAKE_BINARY_DIR}/fuzz/targets.txt "${name} ${corpus}\n")
    add_dependencies(fuzz_all ${name})
  elseif(VELA_TESTS)
    add_executable(${name} ${A_SOURCES} ${CMAKE_SOURCE_DIR}/tests/support/fuzz_driver.cpp)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    add_test(NAME ${name}_corpus COMMAND ${name} ${corpus})
    set_tests_properties(${name}_corpus PROPERTIES LABELS unit TIMEOUT 120)
  else()
    return()
  endif()
  target_include_directories(${name} PRIVATE ${A_INCLUDES} ${CMAKE_SOURCE_DIR}/include
                             ${CMAKE_SOURCE_DIR}/tests/support)
  target_link_libraries(${name} PRIVATE ${A_LIBS})
endfunction()
