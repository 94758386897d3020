# One static library per top-level folder: sources under src/, public headers under include/,
# unit tests under tests/ built into one GoogleTest program per library.
#
#   kestrom_library(<name> [DEPS <targets...>])
function(kestrom_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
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
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(tests)
      kestrom_test_program(kestrom_${name}_tests ${tests})
      target_link_libraries(kestrom_${name}_tests PRIVATE kestrom_${name})
      target_include_directories(kestrom_${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    endif()
  endif()
endfunction()

#   kestrom_test_program(<target> <sources...>)
# Tests are labelled "unit" so the sanitizer run can be narrowed to them if it ever grows too long.
function(kestrom_test_program target)
  add_executable(${target} ${ARGN})
  target_link_libraries(${target} PRIVATE GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  target_compile_definitions(${target} PRIVATE
    KESTROM_BINARY_DIR="${PROJECT_BINARY_DIR}"
    KESTROM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS unit)
endfunction()
