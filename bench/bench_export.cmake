# The export's writer and git history are declared in the core's own sources.
target_include_directories(bench_export PRIVATE ${PROJECT_SOURCE_DIR}/core/src)
