# One static library per top-level folder: sources under src/, public headers under include/,
# unit tests under tests/ built into one GoogleTest program per library.
#
#   kestrom_library(<name> [TESTS_PER_AREA] [DEPS <targets...>])
function(kestrom_library name)
  cmake_parse_arguments(ARG "TESTS_PER_AREA" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(sources)
    add_library(kestrom_${name} STATIC ${sources})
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
            kestrom_library_tests(${name} kestrom_${name}_${area}_tests ${area} ${tests})
          endif()
        endif()
      endforeach()
    else()
      file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
      if(tests)
        kestrom_library_tests(${name} kestrom_${name}_tests ${name} ${tests})
      endif()
    endif()
  endif()
endfunction()

#   kestrom_library_tests(<library> <target> <test name prefix> <sources...>)
function(kestrom_library_tests name target prefix)
  kestrom_test_program(${target} PREFIX ${prefix} ${ARGN})
  target_link_libraries(${target} PRIVATE kestrom_${name})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
    ${CMAKE_CURRENT_SOURCE_DIR}/tests)
endfunction()

#   kestrom_test_program(<target> [PREFIX <area>] <sources...>)
# Tests are labelled "unit" so the sanitizer run can be narrowed to them if it ever grows too long.
# Each test's CTest name starts with "<area>." so `ctest -R <area>` picks one area.
function(kestrom_test_program target)
  cmake_parse_arguments(ARG "" "PREFIX" "" ${ARGN})
  add_executable(${target} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${target} PRIVATE GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_compile_definitions(${target} PRIVATE
    KESTROM_BINARY_DIR="${PROJECT_BINARY_DIR}"
    KESTROM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  if(ARG_PREFIX)
    set(prefix_args TEST_PREFIX "${ARG_PREFIX}.")
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    ${prefix_args} PROPERTIES LABELS unit)
endfunction()
