# The fake Kubernetes API server (library vellomir_fake_kube).

vellomir_library(vellomir_fake_kube
  SOURCES fake_kube_server.cc
  DEPS vellomir_httplib nlohmann_json::nlohmann_json OpenSSL::Crypto Threads::Threads)
