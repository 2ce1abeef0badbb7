# The libcurl HTTP transport, shared by the AWS and Kubernetes clients.
vellomir_library(vellomir_http
  SOURCES curl_http_client.cc
  DEPS CURL::libcurl vellomir_util_headers)

vellomir_test(vellomir_http_test
  SOURCES curl_http_client_test.cc curl_http_client_tls_test.cc
  DEPS vellomir_http vellomir_httplib)
