# The host benchmark runs the real `kestrom` binary as a host-connected command.
if(TARGET kestrom)
  target_compile_definitions(bench_host PRIVATE KESTROM_CLI_BINARY="$<TARGET_FILE:kestrom>")
  kestrom_runs_programs(bench_host kestrom)
endif()
# simdjson's DOM parse of the reply's frames is part of the reference for the reply in parts;
# RapidJSON (header-only) makes and frees a mutable tree of the same reply beside ours.
find_path(RAPIDJSON_INCLUDE_DIR rapidjson/document.h REQUIRED)
target_include_directories(bench_host SYSTEM PRIVATE ${RAPIDJSON_INCLUDE_DIR})
find_package(simdjson REQUIRED)
target_link_libraries(bench_host PRIVATE simdjson::simdjson)
# The structural index alone is declared in the library's own sources.
target_include_directories(bench_host PRIVATE ${PROJECT_SOURCE_DIR}/contracts/src)
