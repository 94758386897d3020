# The status snapshot is built by the engine's handlers (the host's service part) over a sync
# context, whose credential lives in the host's account part.
target_link_libraries(bench_status_snapshot PRIVATE kestrom::host_service kestrom::host_account)
target_include_directories(bench_status_snapshot PRIVATE ${PROJECT_SOURCE_DIR}/host/src)
# Its handlers derive from the tests' host without the engine.
target_include_directories(bench_status_snapshot PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
# One case changes a skill as a run's noted commit does.
target_include_directories(bench_status_snapshot PRIVATE ${PROJECT_SOURCE_DIR}/core/src)
