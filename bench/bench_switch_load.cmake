# The switch benchmark runs the real `kestrom` binary as the host and for each switch.
if(TARGET kestrom)
  target_compile_definitions(bench_switch_load PRIVATE KESTROM_CLI_BINARY="$<TARGET_FILE:kestrom>")
  kestrom_runs_programs(bench_switch_load kestrom)
endif()
