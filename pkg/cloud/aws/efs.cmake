# Retry modes, the generic signed-call loop and the EFS REST client.
vellomir_library(vellomir_aws_efs
  SOURCES retry.cc api_call.cc efs_client.cc
  DEPS vellomir_aws_credentials vellomir_aws_transport vellomir_metrics nlohmann_json::nlohmann_json
       vellomir_log vellomir_util_headers)

vellomir_test(vellomir_aws_efs_test
  SOURCES retry_test.cc api_call_test.cc efs_client_test.cc
  DEPS vellomir_aws_efs vellomir_httplib vellomir_fake_aws Threads::Threads)
