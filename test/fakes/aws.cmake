# The fake AWS server (EFS, STS, IMDS, task metadata) for tests.

# The fake re-signs requests with the driver's own signer, so it needs the transport library.
if(TARGET vellomir_aws_transport)
  vellomir_library(vellomir_fake_aws
    SOURCES
      fake_aws_server.cc
      fake_aws_server_auth.cc
      fake_aws_server_efs.cc
      fake_aws_server_metadata.cc
      fake_aws_server_sts.cc
    DEPS vellomir_aws_transport vellomir_httplib nlohmann_json::nlohmann_json vellomir_fmt
         OpenSSL::Crypto)

  if(TARGET vellomir_http)
    vellomir_test(vellomir_fake_aws_test
      SOURCES fake_aws_server_test.cc
      DEPS vellomir_fake_aws vellomir_http)
  endif()
endif()
