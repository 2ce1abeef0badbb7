// Kubeconfig files, YAML or JSON, as the client reads them for use outside a cluster.
//
// Input: the file's text. Relative file names in it resolve in a directory that holds a CA
// certificate "ca.crt", a client pair "client.crt"/"client.key" and a token file "token".
#include "pkg/kube/kubeconfig.h"
#include "test/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using vellomir::fuzz::WriteFile;
  const std::string& dir = vellomir::fuzz::ScratchDirectory("kubeconfig");
  WriteFile(dir + "/ca.crt", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  WriteFile(dir + "/client.crt", "-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----\n");
  WriteFile(dir + "/client.key", "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n");
  WriteFile(dir + "/token", "fuzz-token-from-file\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vellomir;
  fuzz::LogLines::Install().Clear();
  auto config =
      kube::ParseKubeconfig(fuzz::AsText(data, size), fuzz::ScratchDirectory("kubeconfig"));
  if (!config) {
    (void)config.error().message();
    return 0;
  }
  // The server is an http(s) URL, and credentials are never sent in the clear.
  const bool https = config->host.starts_with("https://");
  FUZZ_CHECK(https || config->host.starts_with("http://"), "server {:?}", config->host);
  FUZZ_CHECK(!config->host.ends_with('/'), "server {:?} keeps a trailing '/'", config->host);
  if (!https) {
    FUZZ_CHECK(config->token == nullptr && config->tls.client_cert_pem.empty() &&
                   config->tls.client_key_pem.empty(),
               "credentials for plain http server {:?}", config->host);
  }
  FUZZ_CHECK(config->tls.client_cert_pem.empty() == config->tls.client_key_pem.empty(),
             "a client certificate without its key, or the other way round");
  if (config->token != nullptr) (void)config->token->Token();
  return 0;
}
