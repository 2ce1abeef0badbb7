# Benchmarks of the AWS client layer.
add_executable(aws_sign_bench aws_sign_bench.cc)
target_link_libraries(aws_sign_bench PRIVATE vellomir_aws_transport benchmark::benchmark)
vellomir_strict(aws_sign_bench)
