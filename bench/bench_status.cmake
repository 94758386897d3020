# The status benchmark runs the real `kestrom` binary beside `git status`.
if(TARGET kestrom)
  target_compile_definitions(bench_status PRIVATE KESTROM_CLI_BINARY="$<TARGET_FILE:kestrom>")
  kestrom_runs_programs(bench_status kestrom)
endif()
