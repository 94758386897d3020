# One static library per top-level folder: sources under src/, public headers under include/,
# unit tests under tests/ built into one GoogleTest program per library.

#   kestrom_unity_batches(<target>)
# Unity builds: a target's sources are compiled in batches of KESTROM_UNITY_BATCH files of one
# folder, one translation unit per batch, so the headers they share are parsed once a batch.
# Batches never mix folders: the files of one folder share their area's names (its `texts`
# alias, say), while two folders may use one name for different things. Within a folder, names
# in anonymous namespaces must differ from file to file; a library whose folders keep to that
# says UNITY (kestrom_library, kestrom_part_library), and its test programs are batched too.
# A test program's batches are larger: its files instantiate the same templates (GoogleTest's
# macros and matchers, the JSON toolkit's records), which a batch compiles once, and a batch of 16
# test files compiles in three quarters of the time of two batches of 8. A library's files share
# few, and its batches stay at KESTROM_UNITY_BATCH.
function(kestrom_unity_batches target)
  if(NOT KESTROM_UNITY)
    return()
  endif()
  set(size ${KESTROM_UNITY_BATCH})
  get_target_property(test_code ${target} KESTROM_TEST_CODE)
  if(test_code)
    set(size ${KESTROM_UNITY_TEST_BATCH})
  endif()
  get_target_property(sources ${target} SOURCES)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  foreach(source ${sources})
    get_filename_component(source ${source} ABSOLUTE)
    get_filename_component(dir ${source} DIRECTORY)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${dir})
    string(MAKE_C_IDENTIFIER "${folder}" key)
    if(NOT DEFINED count_${key})
      set(count_${key} 0)
    endif()
    math(EXPR batch "${count_${key}} / ${size}")
    math(EXPR count_${key} "${count_${key}} + 1")
    set_property(SOURCE ${source} PROPERTY UNITY_GROUP "${key}_${batch}")
  endforeach()
endfunction()

#   kestrom_unity_listed_batches(<target> <folder> <name>... [| <name>...]...)
# For a folder whose files do not all keep their file-local names apart, or name different texts
# files `texts`: the names (file names without ".cpp") between two "|" compile as one translation
# unit; the folder's files that no batch lists compile alone.
function(kestrom_unity_listed_batches target folder)
  if(NOT KESTROM_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  set(index 0)
  foreach(name ${ARGN})
    if(name STREQUAL "|")
      math(EXPR index "${index} + 1")
    else()
      set_property(SOURCE ${folder}/${name}.cpp PROPERTY UNITY_GROUP "${target}_${index}")
    endif()
  endforeach()
endfunction()

#   kestrom_precompiled_headers(<target> LIBRARY|TESTS)
# Precompiled headers: the standard library and fmt, which every source includes, and GoogleTest
# for the test programs. Each kind is compiled once, by a small target of its own, and reused by
# every target of that kind: one per target would cost a compile of it per target, and a real
# target as owner would drag its whole build into a build of another (the host's alone, say).
# The owners carry the flags their users share; a user's extra macros do not touch these headers.
set(KESTROM_PCH_STANDARD <algorithm> <array> <chrono> <cstddef> <cstdint> <filesystem>
  <functional> <map> <memory> <optional> <set> <span> <string> <string_view> <tuple> <utility>
  <variant> <vector> <fmt/format.h>)
function(kestrom_precompiled_headers target kind)
  if(NOT KESTROM_PCH)
    return()
  endif()
  set(owner kestrom_pch_${kind})
  if(NOT TARGET ${owner})
    add_library(${owner} OBJECT ${PROJECT_SOURCE_DIR}/cmake/precompiled.cpp)
    target_link_libraries(${owner} PRIVATE fmt::fmt)
    if(kind STREQUAL "TESTS")
      # Made with the test programs' own options, which a precompiled header must match.
      kestrom_test_code(${owner})
      target_link_libraries(${owner} PRIVATE GTest::gtest Threads::Threads)
      target_compile_definitions(${owner} PRIVATE
        KESTROM_BINARY_DIR="${PROJECT_BINARY_DIR}"
        KESTROM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
      target_precompile_headers(${owner} PRIVATE ${KESTROM_PCH_STANDARD} <gtest/gtest.h>)
    else()
      if(kind STREQUAL "LIBRARY_COVERED")
        set_target_properties(${owner} PROPERTIES KESTROM_FUZZ_COVERAGE ON)
      endif()
      target_precompile_headers(${owner} PRIVATE ${KESTROM_PCH_STANDARD})
    endif()
  endif()
  get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
  if(reused)
    set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM ${owner})
    add_dependencies(${target} ${owner})
  else()
    target_precompile_headers(${target} REUSE_FROM ${owner})
  endif()
endfunction()

#   kestrom_precompiled_headers_covered(<target>)
# A library that the fuzzer's coverage goes into (fuzz/CMakeLists.txt) takes the libraries'
# precompiled header made with the coverage too, which clang requires of its users.
function(kestrom_precompiled_headers_covered target)
  get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
  if(reused STREQUAL "kestrom_pch_LIBRARY")
    kestrom_precompiled_headers(${target} LIBRARY_COVERED)
  endif()
endfunction()
#
#   kestrom_library(<name> [TESTS_PER_AREA] [UNITY] [EXCLUDE <sources...>] [DEPS <targets...>])
# EXCLUDE leaves out sources that a part library of the same folder holds (kestrom_part_library).
function(kestrom_library name)
  cmake_parse_arguments(ARG "TESTS_PER_AREA;UNITY" "" "DEPS;EXCLUDE" ${ARGN})
  set(unity)
  if(ARG_UNITY)
    set(unity UNITY)
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${ARG_EXCLUDE})
  endif()
  if(sources)
    add_library(kestrom_${name} STATIC ${sources})
    kestrom_precompiled_headers(kestrom_${name} LIBRARY)
    if(ARG_UNITY)
      kestrom_unity_batches(kestrom_${name})
    endif()
    target_include_directories(kestrom_${name}
      PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
      PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(kestrom_${name} PUBLIC ${ARG_DEPS})
  else()
    # A library whose folder holds only headers so far.
    add_library(kestrom_${name} INTERFACE)
    target_include_directories(kestrom_${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(kestrom_${name} INTERFACE ${ARG_DEPS})
  endif()
  add_library(kestrom::${name} ALIAS kestrom_${name})

  if(KESTROM_BUILD_TESTS)
    if(ARG_TESTS_PER_AREA)
      # One test program per folder of tests/, so `ctest -R install` runs just that area.
      file(GLOB areas LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*)
      foreach(area_dir ${areas})
        if(IS_DIRECTORY ${area_dir})
          get_filename_component(area ${area_dir} NAME)
          file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${area_dir}/*.cpp)
          if(tests)
            kestrom_library_tests(${name} kestrom_${name}_${area}_tests ${area} ${unity} ${tests})
          endif()
        endif()
      endforeach()
    else()
      file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
      if(tests)
        kestrom_library_tests(${name} kestrom_${name}_tests ${name} ${unity} ${tests})
      endif()
    endif()
  endif()
endfunction()

#   kestrom_part_library(<name> [UNITY] SOURCES <absolute paths...> [DEPS <targets...>])
# A library of some of a folder's sources, for a program that needs only those; the folder's own
# library leaves them out (EXCLUDE) and links this one. Its tests stay with the folder's library.
function(kestrom_part_library name)
  cmake_parse_arguments(ARG "UNITY" "" "SOURCES;DEPS" ${ARGN})
  add_library(kestrom_${name} STATIC ${ARG_SOURCES})
  kestrom_precompiled_headers(kestrom_${name} LIBRARY)
  if(ARG_UNITY)
    kestrom_unity_batches(kestrom_${name})
  endif()
  target_include_directories(kestrom_${name}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(kestrom_${name} PUBLIC ${ARG_DEPS})
  add_library(kestrom::${name} ALIAS kestrom_${name})
endfunction()

#   kestrom_library_tests(<library> <target> <test name prefix> [UNITY] <sources...>)
function(kestrom_library_tests name target prefix)
  kestrom_test_program(${target} PREFIX ${prefix} ${ARGN})
  target_link_libraries(${target} PRIVATE kestrom_${name})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
    ${CMAKE_CURRENT_SOURCE_DIR}/tests)
endfunction()

#   kestrom_test_code(<target>)
# Marks a target as the test programs' own code, which the optimized builds compile without
# optimization: the code under test is the libraries', which keep their -O2, while a test's own
# code (its cases, GoogleTest's macros and matchers) compiles in about half the time of -O2 and
# four fifths of -O1, and its tests wait on the libraries, processes and disk, not on it. The
# benchmarks and the fixtures they share with the tests (the fake service) are not test code:
# their times are measured.
function(kestrom_test_code target)
  set_target_properties(${target} PROPERTIES KESTROM_TEST_CODE ON)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O0>)
  # In the sanitizer build the test code carries no sanitizer of its own: the faults it hunts are
  # the libraries', which keep theirs, and the programs still link the runtime, so every block
  # the heap hands out (a test's too) has its guard zones and a library's read past a buffer a
  # test passed it is still reported. The standard library's containers carry no
  # AddressSanitizer annotations here (libstdc++ adds them only on request), so one built by a
  # test and filled by a library raises no false report. It compiles in 0.72 of the time
  # (13 test sources, two rounds on one core: 201 and 228 s beside 268 and 315 s).
  if(KESTROM_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=address,undefined)
  endif()
  # So a test can tell it runs under a sanitizer, which its own code no longer shows (tests/support
  # child_kill.hpp sizes the kill loops by it).
  if(KESTROM_SANITIZE OR KESTROM_SANITIZE_THREAD)
    target_compile_definitions(${target} PRIVATE KESTROM_TESTS_UNDER_SANITIZER=1)
  endif()
endfunction()

#   kestrom_test_program(<target> [PREFIX <area>] [SHARDS <n>] [UNITY] <sources...>)
# A program runs as SHARDS ctest tests (GoogleTest's own sharding: each shard runs every n-th
# case), so the cases share a process start and `ctest -j` still spreads them; starting one
# process per case costs more than the cases under the sanitizers. Each ctest name is
# "<area>.<program>.<i>", so `ctest -R <area>` picks one area; a case alone runs with
# `<program> --gtest_filter=<Suite>.<case>`. Tests are labelled "unit".
set(KESTROM_TEST_SHARDS 3 CACHE STRING "ctest shards per test program")
# The programs that run in more shards than that. The sync tests' first shard ran about as long
# under ThreadSanitizer as a quarter of the whole stage's tests, so the stage's tail waited on it;
# in four shards the longest takes 0.69 and 0.78 of its time (the cases' times of two runs, split
# as GoogleTest splits them).
set(KESTROM_TEST_SHARD_COUNTS kestrom_core_sync_tests=4)
# The programs whose shards run longest, with about the seconds of their longest shard under the
# sanitizers (the longer of the two builds). A fresh build has no times of its own yet (ctest keeps
# them in Testing/), and ctest starts the costliest tests first, so no long shard starts last and
# runs on alone: uncosted, the install's shards started last under ThreadSanitizer and ended the
# stage 24 s after the others.
set(KESTROM_TEST_COSTS kestrom_cli_binary_tests=180 kestrom_core_sync_tests=140
  kestrom_cli_sign_in_tests=130 kestrom_contracts_tests=90 kestrom_platform_tests=85
  kestrom_core_groups_tests=80 kestrom_core_skills_tests=65 kestrom_core_install_tests=55
  kestrom_core_state_tests=40 kestrom_cli_library_tests=40)
function(kestrom_test_program target)
  cmake_parse_arguments(ARG "UNITY" "PREFIX;SHARDS" "" ${ARGN})
  add_executable(${target} ${ARG_UNPARSED_ARGUMENTS})
  kestrom_test_code(${target})
  target_link_libraries(${target} PRIVATE GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_compile_definitions(${target} PRIVATE
    KESTROM_BINARY_DIR="${PROJECT_BINARY_DIR}"
    KESTROM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  kestrom_precompiled_headers(${target} TESTS)
  if(ARG_UNITY)
    kestrom_unity_batches(${target})
  endif()
  set(prefix ${target})
  if(ARG_PREFIX)
    set(prefix "${ARG_PREFIX}.${target}")
  endif()
  set(shards ${KESTROM_TEST_SHARDS})
  foreach(entry ${KESTROM_TEST_SHARD_COUNTS})
    if(entry MATCHES "^${target}=([0-9]+)$")
      set(shards ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(ARG_SHARDS)
    set(shards ${ARG_SHARDS})
  endif()
  set(cost 0)
  foreach(entry ${KESTROM_TEST_COSTS})
    if(entry MATCHES "^${target}=([0-9]+)$")
      set(cost ${CMAKE_MATCH_1})
    endif()
  endforeach()
  math(EXPR last "${shards} - 1")
  foreach(i RANGE ${last})
    add_test(NAME ${prefix}.${i} COMMAND ${target} --gtest_brief=1)
    set_tests_properties(${prefix}.${i} PROPERTIES LABELS unit COST ${cost}
      ENVIRONMENT
      "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i};KESTROM_CHECK_PARTITION_NOTES=1")
  endforeach()
endfunction()

#   kestrom_runs_programs(<target> <program>...)
# The programs (or loadable libraries) a test or benchmark starts while it runs: its link waits for
# them, its compiles do not. add_dependencies would hold every source of the target until those
# programs were linked (the Ninja generator orders a target's compiles after the targets it
# depends on), so a large test program started compiling only at the build's tail.
function(kestrom_runs_programs target)
  foreach(program ${ARGN})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${program}>)
  endforeach()
endfunction()

#   kestrom_soname(<variable> <library file>)
# The name the system's loader looks a shared library up by (its SONAME), for a library the
# program opens at first use (platform::SharedLibrary) instead of linking: the file name behind
# the links when objdump cannot tell.
function(kestrom_soname variable file)
  file(REAL_PATH ${file} real)
  get_filename_component(soname ${real} NAME)
  find_program(KESTROM_OBJDUMP objdump)
  if(KESTROM_OBJDUMP)
    execute_process(COMMAND ${KESTROM_OBJDUMP} -p ${real} OUTPUT_VARIABLE headers ERROR_QUIET)
    if(headers MATCHES "SONAME +([^ \n]+)")
      set(soname ${CMAKE_MATCH_1})
    endif()
  endif()
  set(${variable} ${soname} PARENT_SCOPE)
endfunction()
