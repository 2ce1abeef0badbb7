// One connection of the transport: a connected socket, plain or with TLS on top, read and
// written within a call's limits.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/http/http1_io.h"
#include "pkg/http/http1_tls_context.h"
#include "pkg/http/http1_url.h"
#include "pkg/util/error.h"
#include "pkg/util/posix.h"

namespace vellomir::http {

class Http1Connection {
 public:
  // `peer` names the other end in messages ("10.0.0.1:443", "example.com:443 via proxy
  // 10.0.0.9:3128").
  Http1Connection(util::UniqueFd fd, std::string peer);
  ~Http1Connection();
  Http1Connection(const Http1Connection&) = delete;
  Http1Connection& operator=(const Http1Connection&) = delete;

  // Runs the TLS handshake for `origin`; from then on Read and Write go through TLS. Every
  // failure is kConnect (verification failures carry OpenSSL's reason), except the step's
  // deadline (kTimeout) and cancellation (kCanceled).
  util::Result<void> StartTls(const TlsClientContext& tls, const HostPort& origin,
                              const IoStep& step);

  // Waits for at least one byte and returns how many were read; 0 once the peer has closed.
  // A broken connection is kConnectionLost.
  util::Result<std::size_t> Read(char* buffer, std::size_t size, const IoStep& step);
  // Writes all of `data`. A broken connection is kConnectionLost; no SIGPIPE is raised.
  util::Result<void> Write(std::string_view data, const IoStep& step);

  // Whether the last Read that returned 0 saw an orderly end: always for plain TCP; for TLS
  // only with the peer's close_notify (without it the data may have been cut short).
  bool closed_cleanly() const { return closed_cleanly_; }
  // Whether an idle connection can no longer carry a request: the peer closed it or sent
  // something unasked.
  bool Broken();

  const std::string& peer() const { return peer_; }
  bool tls() const { return ssl_ != nullptr; }

 private:
  // What the socket BIO under TLS works on and saw last.
  struct SocketState;

  std::unexpected<util::Error> Lost(int error, std::string_view doing) const;

  util::UniqueFd fd_;
  std::string peer_;
  std::unique_ptr<SocketState> socket_;  // the TLS BIO points here
  SslPtr ssl_;                           // declared last: freed first, with its BIO
  bool closed_cleanly_ = true;
};

}  // namespace vellomir::http
