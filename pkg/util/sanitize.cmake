vellomir_library(vellomir_util_proto SOURCES sanitize.cc DEPS protobuf::libprotobuf)
vellomir_test(sanitize_test SOURCES sanitize_test.cc DEPS vellomir_util_proto vellomir_csi_proto)
