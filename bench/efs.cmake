# Cost of the EFS client's JSON wire format.
add_executable(efs_bench efs_bench.cc)
target_link_libraries(efs_bench PRIVATE vellomir_aws_efs benchmark::benchmark)
vellomir_strict(efs_bench)
