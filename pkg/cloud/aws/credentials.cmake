# Credentials, region, STS and instance metadata clients; also the API error type that the
# service clients share.
vellomir_library(vellomir_aws_credentials
  SOURCES
    api_error.cc
  DEPS vellomir_util_headers vellomir_log nlohmann_json::nlohmann_json pugixml)
