# The GitHub client against the local GitHub of the tests, beside the curl program.
if(TARGET kestrom_github_fake AND TARGET kestrom_host_remote)
  target_link_libraries(bench_github_import PRIVATE kestrom_host_remote kestrom_github_fake)
  target_include_directories(bench_github_import PRIVATE ${PROJECT_SOURCE_DIR}/host/src)
endif()
