# The libcurl HTTP transport, shared by the AWS and Kubernetes clients.
vellomir_library(vellomir_http
  SOURCES curl_http_client.cc
  DEPS CURL::libcurl vellomir_util_headers)

vellomir_test(vellomir_http_test
  SOURCES curl_http_client_test.cc
  DEPS vellomir_http cpp-httplib Threads::Threads)
# The packaged cpp-httplib library is built with these; its header must see the same.
target_compile_definitions(vellomir_http_test PRIVATE
  CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT CPPHTTPLIB_BROTLI_SUPPORT)
target_link_libraries(vellomir_http_test PRIVATE OpenSSL::SSL OpenSSL::Crypto)
