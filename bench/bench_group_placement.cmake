# Group placement against the fake service's program over HTTP: a test fixture, built only with
# the tests. The follows run's steps are the groups area's own, declared in the core's sources.
target_include_directories(bench_group_placement PRIVATE ${PROJECT_SOURCE_DIR}/core/src)
if(TARGET kestrom_fake_http_transport)
  target_link_libraries(bench_group_placement PRIVATE kestrom_fake_http_transport)
  target_include_directories(bench_group_placement PRIVATE ${PROJECT_SOURCE_DIR}/tests/fake_service)
  target_compile_definitions(bench_group_placement PRIVATE KESTROM_BINARY_DIR="${PROJECT_BINARY_DIR}")
  kestrom_runs_programs(bench_group_placement kestrom-fake-service)
else()
  set_target_properties(bench_group_placement PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
