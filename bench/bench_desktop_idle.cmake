# The desktop program is started as a child under Xvfb, beside the bare WebKit view it is
# compared with.
pkg_check_modules(BENCH_WEBKIT_VIEW REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
add_executable(webkit_view_floor ${CMAKE_CURRENT_SOURCE_DIR}/webkit_view_floor.cpp)
target_link_libraries(webkit_view_floor PRIVATE PkgConfig::BENCH_WEBKIT_VIEW)
target_compile_definitions(bench_desktop_idle PRIVATE
  KESTROM_DESKTOP_BINARY="$<TARGET_FILE:kestrom-desktop>"
  KESTROM_WEBKIT_VIEW_FLOOR_BINARY="$<TARGET_FILE:webkit_view_floor>")
kestrom_runs_programs(bench_desktop_idle kestrom-desktop webkit_view_floor)
