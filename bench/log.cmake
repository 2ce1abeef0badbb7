# Logger benchmarks: a disabled VLOG and enabled lines into a sink that drops them.
add_executable(vellomir_log_bench log_bench.cc)
target_link_libraries(vellomir_log_bench PRIVATE vellomir_log benchmark::benchmark)
vellomir_strict(vellomir_log_bench)
