# The load benchmark runs the real `kestrom` binary as the host.
if(TARGET kestrom)
  target_compile_definitions(bench_host_load PRIVATE KESTROM_CLI_BINARY="$<TARGET_FILE:kestrom>")
  kestrom_runs_programs(bench_host_load kestrom)
endif()
