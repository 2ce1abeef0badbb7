# Retry modes, the generic signed-call loop and the EFS REST client.
vellomir_library(vellomir_aws_efs
  SOURCES retry.cc api_call.cc efs_client.cc
  DEPS vellomir_aws_credentials vellomir_aws_transport nlohmann_json::nlohmann_json
       vellomir_log vellomir_util_headers)

# The tests talk to loopback servers through cpp-httplib, as Debian ships it: declarations
# in the header, code in a shared library built with these definitions (the same target
# the fakes define; whichever file comes first makes it).
if(NOT TARGET vellomir_httplib)
  find_library(VELLOMIR_HTTPLIB_LIBRARY cpp-httplib REQUIRED)
  add_library(vellomir_httplib INTERFACE)
  target_link_libraries(vellomir_httplib INTERFACE ${VELLOMIR_HTTPLIB_LIBRARY} OpenSSL::SSL
                        OpenSSL::Crypto Threads::Threads)
  target_compile_definitions(vellomir_httplib INTERFACE
    CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT CPPHTTPLIB_BROTLI_SUPPORT)
endif()

vellomir_test(vellomir_aws_efs_test
  SOURCES retry_test.cc api_call_test.cc efs_client_test.cc
  DEPS vellomir_aws_efs vellomir_httplib Threads::Threads)
