# CreateVolume calls per second through gRPC and the real facade against the fake AWS server,
# and the cost of the GID allocator as the access point list grows.
if(TARGET vellomir_fake_aws)
  add_executable(controller_bench controller_bench.cc)
  target_link_libraries(controller_bench PRIVATE vellomir_driver vellomir_fake_aws
                        benchmark::benchmark)
  vellomir_strict(controller_bench)
endif()

# CreateVolume throughput at the service's limits (thousands of access points, the service's
# throttles), one run per scenario.
if(TARGET vellomir_fake_aws)
  add_executable(controller_scale_bench controller_scale_bench.cc)
  target_link_libraries(controller_scale_bench PRIVATE vellomir_driver vellomir_fake_aws
                        benchmark::benchmark)
  vellomir_strict(controller_scale_bench)
endif()

# NodePublishVolume + NodeUnpublishVolume pairs per second with real mounts (root, test helper).
if(TARGET vellomir_fake_aws)
  add_executable(node_bench node_bench.cc)
  target_link_libraries(node_bench PRIVATE vellomir_driver vellomir_fake_aws benchmark::benchmark)
  vellomir_strict(node_bench)
endif()

# Quick Identity and Node calls per second with the metrics interceptor off and on.
if(TARGET vellomir_fake_aws)
  add_executable(metrics_cost_bench metrics_cost_bench.cc)
  target_link_libraries(metrics_cost_bench PRIVATE vellomir_driver vellomir_fake_aws
                        benchmark::benchmark)
  vellomir_strict(metrics_cost_bench)
endif()
