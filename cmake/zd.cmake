# Helpers shared by every package's CMakeLists.txt.

# CTest's limit on a node test program (browser, display and benchmark
# smoke runs): it only ends one that hangs, so it leaves room for a machine
# that runs several test programs on each core.
set(ZD_NODE_TEST_TIMEOUT 1200)

# Aggregate targets, so a sanitizer or fuzz build compiles only what it runs:
# every GoogleTest program, the threaded ones, the fuzz targets.
add_custom_target(zd_tests)
add_custom_target(zd_threaded_tests)
add_custom_target(zd_fuzz_targets)

# zd_package(NAME SOURCES ... [DEPS ...]) makes the static library zd_NAME
# from backend/NAME; its headers are included as "NAME/header.h".
function(zd_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS" ${ARGN})
  add_library(zd_${name} STATIC ${P_SOURCES})
  target_include_directories(zd_${name} PUBLIC ${PROJECT_SOURCE_DIR}/backend)
  target_link_libraries(zd_${name} PUBLIC ${P_DEPS} Threads::Threads)
endfunction()

# zd_test(NAME SOURCES ... [DEPS ...] [LABELS ...]) makes a GoogleTest program
# and registers each of its tests with CTest. The label "threaded" marks the
# tests that the TSan build runs; "obs-real" the tests that run OBS Studio,
# which take turns with the other tests that need the only process named
# obs to be theirs (see backend/web). With ZD_LOCK_CHECKS the tests see the
# macro too, for the tests of the checks themselves.
function(zd_test name)
  if(NOT ZD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main)
  if(ZD_LOCK_CHECKS)
    target_compile_definitions(${name} PRIVATE ZD_LOCK_CHECKS)
  endif()
  add_dependencies(zd_tests ${name})
  if(T_LABELS STREQUAL "obs-real")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${T_LABELS} RESOURCE_LOCK obs_process)
  elseif(T_LABELS)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${T_LABELS})
    if(T_LABELS STREQUAL "threaded")
      add_dependencies(zd_threaded_tests ${name})
    endif()
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# zd_fuzz(NAME SOURCES ... [DEPS ...]) makes a libFuzzer target; its seed
# corpus is fuzz/corpus/NAME.
function(zd_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(fuzz_${name} ${F_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${F_DEPS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(zd_fuzz_targets fuzz_${name})
endfunction()

# zd_bench(NAME SOURCES ... [DEPS ...]) makes a benchmark program that prints
# its figures; CTest runs it once with --smoke so it keeps working.
function(zd_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_DEPS})
  add_test(NAME ${name}_smoke COMMAND ${name} --smoke)
  set_tests_properties(${name}_smoke PROPERTIES LABELS "bench")
endfunction()
