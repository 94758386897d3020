# The JSON benchmark measures our strict gate and record reader beside simdjson, the reference.
find_package(simdjson REQUIRED)
target_link_libraries(bench_json PRIVATE simdjson::simdjson)
# The gate's exact reading alone is declared in the library's own sources.
target_include_directories(bench_json PRIVATE ${PROJECT_SOURCE_DIR}/contracts/src)
