# Helpers so every component is built alike: one static library per directory, our warnings on our
# code only, one test binary per component.

set(VELMAR_WARNINGS -Wall -Wextra -Wpedantic -Werror)

# velmar_library(<name> SOURCES ... [DEPS ...])
function(velmar_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${VELMAR_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# velmar_test(<name> [NETNS] SOURCES ... [DEPS ...]): a GoogleTest binary discovered by CTest.
# Tests of probe/ and cmd/ (the code that measures, and the executable whose start-up detects
# routes and dials public DNS servers), and those marked NETNS, are listed and run through
# velmar-netns: each in a fresh network namespace with loopback alone.
#
# A cross build runs its tests under the target's emulator: only those of the directories in
# VELMAR_CROSS_TEST_DIRS, and none that need velmar-netns (a target executable itself).
set(VELMAR_CROSS_TEST_DIRS "base;proto;netguard;runtime;testing/abi" CACHE STRING
    "Directories whose unit tests a cross build compiles and runs under emulation")
function(velmar_test name)
  if(VELMAR_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "NETNS" "" "SOURCES;DEPS" ${ARGN})
  if(CMAKE_CROSSCOMPILING)
    file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    set(wanted NO)
    foreach(d IN LISTS VELMAR_CROSS_TEST_DIRS)
      if(dir STREQUAL d OR dir MATCHES "^${d}/")
        set(wanted YES)
      endif()
    endforeach()
    if(A_NETNS OR NOT wanted)
      return()
    endif()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${VELMAR_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} velmar_build_texts_dev GTest::gmock GTest::gtest_main)
  file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(A_NETNS OR dir MATCHES "^(probe|cmd)(/|$)")
    # Read by gtest_discover_tests for the listing and for every test it adds.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR $<TARGET_FILE:velmar-netns>)
    add_dependencies(${name} velmar-netns)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
endfunction()

# velmar_bench(<name> SOURCES ... [DEPS ...])
function(velmar_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${VELMAR_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} velmar_build_texts_dev benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY VELMAR_BENCHES ${name})
endfunction()

# ---- build-time texts (version/build_texts.h) ----

# The build time of this configuration: VELMAR_BUILD_TIME, or the time of configuring.
if(VELMAR_BUILD_TIME STREQUAL "")
  string(TIMESTAMP VELMAR_BUILD_TIME_EFFECTIVE "%s" UTC)
else()
  set(VELMAR_BUILD_TIME_EFFECTIVE "${VELMAR_BUILD_TIME}")
endif()

set(_VELMAR_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# _velmar_c_literal(<out> <text>): text as a C++ string literal of escaped bytes, so that any text
# compiles and reaches the run-time checks unchanged.
function(_velmar_c_literal out text)
  string(HEX "${text}" hex)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  set(${out} "\"${escaped}\"" PARENT_SCOPE)
endfunction()

# _velmar_write_build_texts(<file> <version> <build time> <release key> <next release key>):
# writes the source that defines the texts. A key text is written followed by "\n"; an empty one
# stays empty (no key).
function(_velmar_write_build_texts file version build_time release_key next_release_key)
  foreach(key release_key next_release_key)
    if(NOT "${${key}}" STREQUAL "")
      set(${key} "${${key}}\n")
    endif()
  endforeach()
  _velmar_c_literal(BT_VERSION "${version}")
  _velmar_c_literal(BT_BUILD_TIME "${build_time}")
  _velmar_c_literal(BT_RELEASE_KEY "${release_key}")
  _velmar_c_literal(BT_NEXT_RELEASE_KEY "${next_release_key}")
  configure_file(${_VELMAR_CMAKE_DIR}/build_texts.cc.in ${file} @ONLY)
endfunction()

# velmar_agent_executable(<name> SOURCES ... [DEPS ...] [VERSION v] [BUILD_TIME s]
#                         [RELEASE_KEY k] [NEXT_RELEASE_KEY k]): an executable with texts of its
# own, for the agent and for tests that need agents differing only in version and keys. Missing
# texts are empty, the build time that of this configuration. The texts are parsed from the
# arguments as given (PARSE_ARGV), so no character of them is lost to list splitting.
function(velmar_agent_executable name)
  cmake_parse_arguments(PARSE_ARGV 1 A "" "VERSION;BUILD_TIME;RELEASE_KEY;NEXT_RELEASE_KEY"
                        "SOURCES;DEPS")
  if(NOT DEFINED A_BUILD_TIME OR "${A_BUILD_TIME}" STREQUAL "")
    set(A_BUILD_TIME "${VELMAR_BUILD_TIME_EFFECTIVE}")
  endif()
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/${name}_build_texts.cc)
  _velmar_write_build_texts(${generated} "${A_VERSION}" "${A_BUILD_TIME}" "${A_RELEASE_KEY}"
                            "${A_NEXT_RELEASE_KEY}")
  add_executable(${name} ${A_SOURCES} ${generated})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${VELMAR_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
endfunction()

# The development texts of test programs, benchmarks and fuzzers: an object library, so that its
# one definition goes straight into each program that links it.
_velmar_write_build_texts(${PROJECT_BINARY_DIR}/build_texts_dev.cc "" "${VELMAR_BUILD_TIME_EFFECTIVE}" "" "")
add_library(velmar_build_texts_dev OBJECT ${PROJECT_BINARY_DIR}/build_texts_dev.cc)
target_include_directories(velmar_build_texts_dev PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_options(velmar_build_texts_dev PRIVATE ${VELMAR_WARNINGS})
