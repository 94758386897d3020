# The watcher benchmark runs the real `kestrom` binary as the host.
if(TARGET kestrom)
  target_compile_definitions(bench_library_watch PRIVATE KESTROM_CLI_BINARY="$<TARGET_FILE:kestrom>")
  kestrom_runs_programs(bench_library_watch kestrom)
endif()
target_include_directories(bench_library_watch PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
