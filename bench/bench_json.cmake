# The JSON benchmark measures our strict gate and record reader beside simdjson, the reference.
find_package(simdjson REQUIRED)
target_link_libraries(bench_json PRIVATE simdjson::simdjson)
