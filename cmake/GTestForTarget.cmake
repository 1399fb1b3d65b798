# GoogleTest for the machine the tests run on: GTest::gtest, GTest::gtest_main, GTest::gmock and
# GTest::gmock_main, whether the build is native or cross.
#
# Natively the system's GoogleTest is used. The system has no GoogleTest built for another
# architecture, so a cross build compiles it from the system's source tree with the cross
# compiler instead; its targets carry the same GTest:: names, so tests link them unchanged.
include_guard(GLOBAL)

set(SPIFEED_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH
    "GoogleTest sources to build for the target when cross-compiling")

if(NOT CMAKE_CROSSCOMPILING)
  find_package(GTest REQUIRED)
elseif(NOT TARGET GTest::gtest)
  if(NOT EXISTS ${SPIFEED_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "No GoogleTest sources in ${SPIFEED_GTEST_SOURCE_DIR} (Debian: apt-get install googletest)")
  endif()
  # Built into this build tree only: not installed, not packaged, not part of "all".
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(${SPIFEED_GTEST_SOURCE_DIR} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()

# The command prefix that runs a target program here, as one space-separated string (empty in
# a native build). CTest puts it in front of test executables by itself; a test that starts the
# bench's launcher or the tool as a child process must put it there too, so the end-to-end
# tests get it in their environment as SPIFEED_TEST_EMULATOR, and the launcher as
# SPISIM_EMULATOR for the command it starts.
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " SPIFEED_TEST_EMULATOR)
else()
  set(SPIFEED_TEST_EMULATOR "")
endif()

# spifeed_test_environment(TARGET NAME=VALUE...)
# Sets the environment of every test that gtest_discover_tests finds in TARGET (call it after
# gtest_discover_tests). Its own PROPERTIES option keeps only the first entry of a list, so
# "ENVIRONMENT A=1;B=2" there would set A alone. Values may hold generator expressions.
function(spifeed_test_environment target)
  set(settings ${ARGN})
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_environment.cmake)
  file(GENERATE OUTPUT ${script} CONTENT
"# Written by spifeed_test_environment(): runs after the tests of ${target} are discovered.
foreach(test IN LISTS ${target}_TESTS)
  set_tests_properties(\"\${test}\" PROPERTIES ENVIRONMENT [==[${settings}]==])
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# spifeed_test_labels(TARGET LABELS TEST...)
# Gives the named tests that gtest_discover_tests finds in TARGET these labels instead of the
# ones its PROPERTIES gave (call it after gtest_discover_tests), so that a preset can leave them
# out by label. LABELS is one ';'-separated list, such as "sim;heap".
function(spifeed_test_labels target labels)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(GENERATE OUTPUT ${script} CONTENT
"# Written by spifeed_test_labels(): runs after the tests of ${target} are discovered.
set(wanted [==[${ARGN}]==])
foreach(test IN LISTS ${target}_TESTS)
  list(FIND wanted \"\${test}\" at)
  if(at GREATER -1)
    set_tests_properties(\"\${test}\" PROPERTIES LABELS [==[${labels}]==])
  endif()
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
