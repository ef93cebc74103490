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
function(velmar_test name)
  if(VELMAR_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "NETNS" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${VELMAR_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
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
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY VELMAR_BENCHES ${name})
endfunction()
