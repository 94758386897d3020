# The follows step against the fake service's program over HTTP: a test fixture, built only with
# the tests. The follows run's steps are the groups area's own, declared in the core's sources.
target_include_directories(bench_follows_run PRIVATE ${PROJECT_SOURCE_DIR}/core/src)
if(TARGET kestrom_fake_http_transport)
  target_link_libraries(bench_follows_run PRIVATE kestrom_fake_http_transport)
  target_include_directories(bench_follows_run PRIVATE ${PROJECT_SOURCE_DIR}/tests/fake_service)
  target_compile_definitions(bench_follows_run PRIVATE KESTROM_BINARY_DIR="${PROJECT_BINARY_DIR}")
  kestrom_runs_programs(bench_follows_run kestrom-fake-service)
else()
  set_target_properties(bench_follows_run PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
