# The desktop program is started as a child under Xvfb.
target_compile_definitions(bench_desktop_idle PRIVATE
  KESTROM_DESKTOP_BINARY="$<TARGET_FILE:kestrom-desktop>")
add_dependencies(bench_desktop_idle kestrom-desktop)
