# Credentials, region, STS and instance metadata clients; also the API error type that the
# service clients share.
vellomir_library(vellomir_aws_credentials
  SOURCES
    api_error.cc
    credential_chain.cc
    credential_providers.cc
    imds_client.cc
    region.cc
    shared_config.cc
    sts_client.cc
  DEPS
    vellomir_aws_transport vellomir_util_headers vellomir_log
    nlohmann_json::nlohmann_json vellomir_pugixml)

vellomir_test(vellomir_aws_credentials_test
  SOURCES
    credential_chain_test.cc
    credential_providers_test.cc
    imds_client_test.cc
    shared_config_test.cc
    sts_client_test.cc
  DEPS vellomir_aws_credentials vellomir_http vellomir_httplib)
