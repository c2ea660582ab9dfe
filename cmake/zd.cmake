# Helpers shared by every package's CMakeLists.txt.

# CTest's limit on a node test program (browser, display and benchmark
# smoke runs): it only ends one that hangs, so it leaves room for a machine
# that runs several test programs on each core.
set(ZD_NODE_TEST_TIMEOUT 1200)

# The program takes any process named obs for OBS. The tests that run one
# (OBS Studio, or the OBS test peer under that name) or need none to run
# take turns: within a CTest run by the resource lock obs_process, and with
# the test runs of other build folders and checkouts on the machine by an
# exclusive lock on this file (flock), taken by the node tests' command and
# by the OBS Studio fixture (backend/obsws/testing/real_obs.h).
set(ZD_OBS_PROCESS_LOCK /tmp/zentudelay-tests-obs-process.lock)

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

# zd_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [DEFINITIONS ...] [NEEDS ...])
# adds GoogleTest sources to a test program; zd_test_programs() makes the
# programs once every package has added its tests. There is one program per
# label: unit_tests (no label), threaded_tests (the label "threaded": the
# tests that the TSan build runs) and obs_real_tests ("obs-real": the tests
# that run OBS Studio, which take turns with the other tests that need the
# only process named obs to be theirs, see backend/web). Each test is still
# its own CTest test, run in a process of its own. DEFINITIONS are macros the
# sources read (one meaning in every program) and NEEDS the programs they
# run. With ZD_LOCK_CHECKS the tests see the macro too, for the tests of the
# checks themselves. NAME names the group in messages only.
#
# Few programs because each links the whole program under test: one link per
# package cost as much as compiling the tests. With ZD_UNITY the tests of
# one folder and label are compiled as one source, as the libraries are.
function(zd_test name)
  if(NOT ZD_TESTS OR NOT ZD_UNIT_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS;DEFINITIONS;NEEDS" ${ARGN})
  if(NOT T_LABELS)
    set(program unit_tests)
  elseif(T_LABELS STREQUAL "threaded")
    set(program threaded_tests)
  elseif(T_LABELS STREQUAL "obs-real")
    set(program obs_real_tests)
  else()
    message(FATAL_ERROR "zd_test(${name}): unknown label ${T_LABELS}")
  endif()
  file(RELATIVE_PATH group ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" group "${group}")
  foreach(src IN LISTS T_SOURCES)
    get_filename_component(src ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set_property(GLOBAL APPEND PROPERTY ZD_TESTS_${program}_SOURCES ${src})
    set_property(GLOBAL PROPERTY ZD_TEST_GROUP_${src} ${group})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY ZD_TESTS_${program}_DEPS ${T_DEPS})
  set_property(GLOBAL APPEND PROPERTY ZD_TESTS_${program}_DEFINITIONS ${T_DEFINITIONS})
  set_property(GLOBAL APPEND PROPERTY ZD_TESTS_${program}_NEEDS ${T_NEEDS})
endfunction()

# zd_test_programs() makes the test programs of what zd_test collected; the
# top CMakeLists.txt calls it after adding every package.
function(zd_test_programs)
  foreach(program unit_tests threaded_tests obs_real_tests)
    get_property(sources GLOBAL PROPERTY ZD_TESTS_${program}_SOURCES)
    if(NOT sources)
      continue()
    endif()
    get_property(deps GLOBAL PROPERTY ZD_TESTS_${program}_DEPS)
    get_property(definitions GLOBAL PROPERTY ZD_TESTS_${program}_DEFINITIONS)
    get_property(needs GLOBAL PROPERTY ZD_TESTS_${program}_NEEDS)
    list(REMOVE_DUPLICATES deps)
    list(REMOVE_DUPLICATES definitions)
    add_executable(${program} ${sources})
    set_property(GLOBAL APPEND PROPERTY ZD_TEST_TARGETS ${program})
    target_link_libraries(${program} PRIVATE ${deps} GTest::gtest GTest::gtest_main)
    # Every test starts the program anew: a position-dependent program
    # starts without relocating itself (half a second per test under ASan).
    target_link_options(${program} PRIVATE -no-pie)
    target_compile_definitions(${program} PRIVATE ${definitions})
    if(ZD_LOCK_CHECKS)
      target_compile_definitions(${program} PRIVATE ZD_LOCK_CHECKS)
    endif()
    if(needs)
      add_dependencies(${program} ${needs})
    endif()
    if(ZD_UNITY)
      foreach(src IN LISTS sources)
        get_property(group GLOBAL PROPERTY ZD_TEST_GROUP_${src})
        set_source_files_properties(${src} PROPERTIES UNITY_GROUP ${group})
      endforeach()
      set_target_properties(${program} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    endif()
    add_dependencies(zd_tests ${program})
    if(program STREQUAL "obs_real_tests")
      target_compile_definitions(${program} PRIVATE ZD_OBS_PROCESS_LOCK="${ZD_OBS_PROCESS_LOCK}")
      gtest_discover_tests(${program} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS obs-real RESOURCE_LOCK obs_process)
    elseif(program STREQUAL "threaded_tests")
      add_dependencies(zd_threaded_tests ${program})
      gtest_discover_tests(${program} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS threaded)
    else()
      gtest_discover_tests(${program} DISCOVERY_TIMEOUT 60)
    endif()
  endforeach()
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

# Building costs: the outside headers (the standard library, Asio, Beast,
# JSON; GoogleTest for the tests) are compiled once per build folder as
# precompiled headers, and the tests' own code, which only drives the
# program's, is optimised one level less than the program. With ZD_UNITY
# each of the backend's libraries is compiled as one source: its files
# instantiate much the same Asio and Beast code, which is then made once.
# All three only make the build cheaper: a source that cannot use the
# precompiled header (other options) reads the headers as usual, and
# sources still include what they use and keep their own names apart,
# which -DZD_PCH=OFF -DZD_UNITY=OFF shows.
set(_zd_gnu OFF)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(_zd_gnu ON)
endif()
option(ZD_PCH "Precompile the outside headers (cmake/precompiled.h)" ${_zd_gnu})
option(ZD_UNITY "Compile each library's sources as one" OFF)
set(ZD_TEST_OPTIMIZE -O1 CACHE STRING "Optimisation of the tests and their support code")

function(_zd_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _zd_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The tests' options, the same for all of them so that they share one
# precompiled header: their optimisation, GoogleTest's threads (also where
# GoogleTest is not linked), and without the string bounds warnings that
# gcc 12 gives on correct code at -O1.
function(_zd_test_options target)
  target_compile_options(${target} PRIVATE ${ZD_TEST_OPTIMIZE})
  target_compile_definitions(${target} PRIVATE GTEST_HAS_PTHREAD=1)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
  endif()
endfunction()

# zd_build_costs() gives every C++ target of the tree its precompiled
# headers and the tests (zd_test programs and what */testing builds) their
# optimisation; the top CMakeLists.txt calls it last.
function(zd_build_costs)
  _zd_targets(${PROJECT_SOURCE_DIR} targets)
  get_property(tests GLOBAL PROPERTY ZD_TEST_TARGETS)
  if(ZD_PCH)
    add_library(zd_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/precompiled.cpp)
    target_link_libraries(zd_pch PRIVATE Boost::headers nlohmann_json::nlohmann_json)
    target_precompile_headers(zd_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/precompiled.h)
    if(ZD_TESTS)
      add_library(zd_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/precompiled.cpp)
      target_link_libraries(zd_test_pch PRIVATE Boost::headers nlohmann_json::nlohmann_json GTest::gtest)
      _zd_test_options(zd_test_pch)
      target_precompile_headers(zd_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/precompiled_tests.h)
    endif()
  endif()
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(dir ${t} SOURCE_DIR)
    set(test OFF)
    if(t IN_LIST tests OR dir MATCHES "/testing$")
      set(test ON)
      _zd_test_options(${t})
    endif()
    set(shell OFF)
    if(dir MATCHES "^${PROJECT_SOURCE_DIR}/shell")
      set(shell ON)
    endif()
    # The desktop app's libraries stay apart: its test programs link only
    # the parts they test, without the window those parts call.
    if(ZD_UNITY AND type MATCHES "LIBRARY$" AND NOT shell)
      set_target_properties(${t} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    endif()
    if(ZD_UNITY AND (t IN_LIST tests OR (type MATCHES "LIBRARY$" AND NOT shell)))
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        # gcc takes the included sources for headers, and a coroutine frame
        # there that holds a lambda of the source for an ODR risk.
        target_compile_options(${t} PRIVATE -Wno-subobject-linkage)
      endif()
    endif()
    if(NOT ZD_PCH)
      continue()
    endif()
    # The desktop app's sources (but for its GoogleTest programs) go
    # without: they are light, and GTK's are compiled with other options.
    if(shell AND NOT t IN_LIST tests)
      continue()
    elseif(test AND ZD_TESTS)
      set(pch zd_test_pch)
    elseif(NOT test)
      set(pch zd_pch)
    else()
      continue()
    endif()
    target_precompile_headers(${t} REUSE_FROM ${pch})
    # Asio's TLS header makes each source refer to OpenSSL's error texts.
    target_link_libraries(${t} PRIVATE OpenSSL::Crypto)
  endforeach()
endfunction()
