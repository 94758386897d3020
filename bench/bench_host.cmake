# The host benchmark runs the real `kestrom` binary as a host-connected command.
if(TARGET kestrom)
  target_compile_definitions(bench_host PRIVATE KESTROM_CLI_BINARY="$<TARGET_FILE:kestrom>")
  add_dependencies(bench_host kestrom)
endif()
