# The fake Kubernetes API server (library vellomir_fake_kube).

# Debian builds cpp-httplib as a shared library with OpenSSL, zlib and brotli support; the
# same definitions must be seen by every file that includes the header.
if(NOT TARGET vellomir_httplib)
  find_library(VELLOMIR_HTTPLIB_LIBRARY cpp-httplib REQUIRED)
  add_library(vellomir_httplib INTERFACE)
  target_link_libraries(vellomir_httplib INTERFACE ${VELLOMIR_HTTPLIB_LIBRARY} OpenSSL::SSL
                        OpenSSL::Crypto Threads::Threads)
  target_compile_definitions(vellomir_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT
                             CPPHTTPLIB_ZLIB_SUPPORT CPPHTTPLIB_BROTLI_SUPPORT)
endif()

vellomir_library(vellomir_fake_kube
  SOURCES fake_kube_server.cc
  DEPS vellomir_httplib nlohmann_json::nlohmann_json OpenSSL::Crypto Threads::Threads)
