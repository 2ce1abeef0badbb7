# The load client for unary CSI calls (csi_load) and the bare gRPC server it is compared with;
# bench/csi_load.sh runs both against the built driver.
add_executable(csi_load csi_load/main.cc csi_load/held_mounts.cc csi_load/machine.cc
                        csi_load/proc_stats.cc csi_load/served_process.cc csi_load/unary_load.cc)
target_link_libraries(csi_load PRIVATE vellomir_csi_proto vellomir_flags vellomir_util
                      vellomir_grpc vellomir_fmt)
vellomir_strict(csi_load)

add_executable(bare_csi_server bare_csi_server.cc)
target_link_libraries(bare_csi_server PRIVATE vellomir_csi_proto vellomir_flags vellomir_grpc)
vellomir_strict(bare_csi_server)
