# The hosted request builder against the fake service's program, beside the curl program.
if(TARGET kestrom_host_account AND TARGET kestrom-fake-service)
  find_package(CURL REQUIRED)
  # libcurl itself for the fake's own requests (tests/fake_service/fake_program.hpp); the request
  # builder opens it at its first request.
  target_link_libraries(bench_hosted_http PRIVATE kestrom_host_account CURL::libcurl)
  target_include_directories(bench_hosted_http PRIVATE ${PROJECT_SOURCE_DIR}/tests/account
    ${PROJECT_SOURCE_DIR}/tests/fake_service)
  target_compile_definitions(bench_hosted_http PRIVATE KESTROM_BINARY_DIR="${PROJECT_BINARY_DIR}")
  kestrom_runs_programs(bench_hosted_http kestrom-fake-service)
endif()
