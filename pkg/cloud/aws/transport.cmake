# HTTP-level pieces of the AWS client: request signing and endpoint resolution.
vellomir_library(vellomir_aws_transport
  SOURCES sigv4_signer.cc endpoints.cc
  DEPS vellomir_http OpenSSL::Crypto vellomir_util_headers vellomir_log)

vellomir_test(vellomir_aws_transport_test
  SOURCES sigv4_signer_test.cc endpoints_test.cc
  DEPS vellomir_aws_transport)
