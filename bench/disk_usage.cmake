# The disk usage walk over real trees, and the file system with a delay in every metadata call
# that stands for a network file system (bench/disk_usage_bench.sh runs both).
add_executable(disk_usage_bench disk_usage_bench.cc)
target_link_libraries(disk_usage_bench PRIVATE vellomir_volstats benchmark::benchmark)
vellomir_strict(disk_usage_bench)

find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(FUSE3 QUIET IMPORTED_TARGET fuse3)
endif()
if(FUSE3_FOUND)
  add_executable(latency_fs latency_fs.cc)
  target_link_libraries(latency_fs PRIVATE PkgConfig::FUSE3)
  vellomir_strict(latency_fs)
else()
  message(STATUS "fuse3 not found: bench/latency_fs is not built (install libfuse3-dev)")
endif()
