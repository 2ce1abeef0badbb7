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
    nlohmann_json::nlohmann_json pugixml)

# The tests talk to loopback servers through the real curl transport.
# cpp-httplib as Debian ships it (the same guarded definition as in test/fakes, so whichever
# folder comes first defines it): declarations in the header, code in a shared library, built
# with these definitions.
if(NOT TARGET vellomir_httplib)
  find_library(VELLOMIR_HTTPLIB_LIBRARY cpp-httplib REQUIRED)
  add_library(vellomir_httplib INTERFACE)
  target_link_libraries(vellomir_httplib INTERFACE ${VELLOMIR_HTTPLIB_LIBRARY} OpenSSL::SSL
                        OpenSSL::Crypto Threads::Threads)
  target_compile_definitions(vellomir_httplib INTERFACE
    CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT CPPHTTPLIB_BROTLI_SUPPORT)
endif()
vellomir_test(vellomir_aws_credentials_test
  SOURCES
    credential_chain_test.cc
    credential_providers_test.cc
    imds_client_test.cc
    shared_config_test.cc
    sts_client_test.cc
  DEPS vellomir_aws_credentials vellomir_http vellomir_httplib)
