# Removal of the driver's start-up taint from its own Node (library vellomir_node_taint).
vellomir_library(vellomir_node_taint
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/node_taint.cc
  DEPS vellomir_kube vellomir_log vellomir_util nlohmann_json::nlohmann_json)

# Against the fake API server, through the real client and its HTTPS transport.
vellomir_test(node_taint_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/node_taint_test.cc
  DEPS vellomir_node_taint vellomir_fake_kube)
