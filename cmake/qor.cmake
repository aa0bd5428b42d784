# qor_library(<target> [DEPS <targets...>] [TEST_DEPS <targets...>])
#
# Defines the library of the current directory from every .cpp in it (tests,
# benchmarks and fuzz targets excluded) and, when the directory has *_test.cpp
# files, one GoogleTest binary <target>_tests registered with CTest.
# A directory with headers only becomes an INTERFACE library.
function(qor_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "(_test|_bench|_fuzz)\\.cpp$")
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)

  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()

  if(tests AND QOR_BUILD_TESTS)
    qor_test_binary(${target}_tests ${tests})
    target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_TEST_DEPS})
  endif()
endfunction()

# qor_test_binary(<name> <sources...>): one GoogleTest binary, registered with CTest.
function(qor_test_binary name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE qor_test_support GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "OMP_NUM_THREADS=1;PYTHONDONTWRITEBYTECODE=1")
endfunction()

# Tests that share state between threads also run under ThreadSanitizer (the tsan
# preset builds the target qor_tsan_tests and runs the CTest label tsan).
# qor_tsan_tests(<test binary> <gtest filter>) runs the matching tests as their own CTest
# entry labelled tsan, and leaves them out of the binary's ordinary entry.
if(QOR_BUILD_TESTS AND NOT TARGET qor_tsan_tests)
  add_custom_target(qor_tsan_tests)
endif()
function(qor_tsan_tests binary filter)
  if(NOT QOR_BUILD_TESTS)
    return()
  endif()
  add_test(NAME ${binary}_threaded COMMAND ${binary} --gtest_filter=${filter})
  set_tests_properties(${binary}_threaded PROPERTIES LABELS tsan
    ENVIRONMENT "OMP_NUM_THREADS=1;PYTHONDONTWRITEBYTECODE=1")
  set_property(TEST ${binary} APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=-${filter}")
  add_dependencies(qor_tsan_tests ${binary})
endfunction()

# qor_tsan_binary(<test binary>): the whole binary shares state between threads, so its
# ordinary CTest entry carries the label tsan and the tsan preset builds it.
function(qor_tsan_binary binary)
  if(NOT QOR_BUILD_TESTS OR NOT TARGET ${binary})
    return()
  endif()
  set_property(TEST ${binary} APPEND PROPERTY LABELS tsan)
  add_dependencies(qor_tsan_tests ${binary})
endfunction()
