# The volume health checks, the spread of usage walks over one file system's slots, and the
# walk's memory with many hard links (bench/volstats_bench.sh prepares and runs them).
add_executable(volstats_bench volstats_bench.cc)
target_link_libraries(volstats_bench PRIVATE vellomir_volstats vellomir_mount vellomir_log)
vellomir_strict(volstats_bench)
