# Receiving runs against the in-process fake service, a test fixture: built only with the tests.
if(TARGET kestrom_fake_transport)
  target_link_libraries(bench_receive PRIVATE kestrom_fake_transport)
else()
  set_target_properties(bench_receive PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
# The counting VFS is the tests' own.
target_include_directories(bench_receive PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
