# The HTTP/1.1 transport over sockets and OpenSSL, shared by the AWS and Kubernetes clients.
vellomir_library(vellomir_http
  SOURCES http1_connection.cc http1_connection_pool.cc http1_exchange.cc http1_io.cc
          http1_proxy.cc http1_request.cc http1_response_parser.cc http1_tcp.cc
          http1_tls_context.cc http1_url.cc openssl_http_client.cc
  DEPS OpenSSL::SSL OpenSSL::Crypto vellomir_util_headers vellomir_log Threads::Threads)

vellomir_test(vellomir_http_test
  SOURCES http1_proxy_test.cc http1_response_parser_test.cc http1_url_test.cc
          openssl_http_client_test.cc openssl_http_client_tls_test.cc
  DEPS vellomir_http vellomir_httplib)
