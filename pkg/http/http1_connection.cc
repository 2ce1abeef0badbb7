/*
 * Moves bytes over a connected socket, directly or through OpenSSL once StartTls has succeeded;
 * ssl_ being set is what switches Read, Write and Broken to TLS. The I/O loops try the operation
 * first and call WaitFor only when it would block, so the step's limits apply to the waiting.
 * Under TLS the custom BIO leaves the socket's errno in the shared SocketState, where the method
 * that made the OpenSSL call picks it up to tell a socket error from a TLS one or a bare end of
 * stream.
 */
#include "pkg/http/http1_connection.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

namespace vellomir::http {
namespace {

using Kind = TransportError::Kind;

// The socket under TLS is reached through a BIO of our own rather than OpenSSL's socket BIO,
// which writes with write(2): a peer that has gone would raise SIGPIPE and end the process.
// This one sends with MSG_NOSIGNAL and keeps the system's error for messages.
struct BioSocket {
  // A copy of the connection's descriptor, which UniqueFd keeps owning; nothing here closes it.
  int fd = -1;
  // Set to zero before the handshake, read and write calls, so that zero afterwards means the
  // socket itself reported no error.
  int last_errno = 0;
  bool eof = false;
};

int BioWrite(BIO* bio, const char* data, size_t size, size_t* written) {
  auto* s = static_cast<BioSocket*>(BIO_get_data(bio));
  // A retry flag left from an earlier call would make SSL_get_error report a wait where there is a
  // real failure.
  BIO_clear_retry_flags(bio);
  ssize_t n;
  do {
    n = ::send(s->fd, data, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) {
    *written = static_cast<size_t>(n);
    return 1;
  }
  // Saved at once, because OpenSSL code that runs before the caller looks may change errno.
  s->last_errno = errno;
  if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
  return 0;
}

int BioRead(BIO* bio, char* data, size_t size, size_t* read) {
  auto* s = static_cast<BioSocket*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  ssize_t n;
  do {
    n = ::recv(s->fd, data, size, 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    *read = static_cast<size_t>(n);
    return 1;
  }
  if (n == 0) {
    s->eof = true;
  } else {
    s->last_errno = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
  }
  return 0;
}

// Flush must report success, or OpenSSL would treat the handshake's flush as failed; there is
// nothing to do for it, since BioWrite buffers nothing. The EOF answer lets OpenSSL tell a closed
// socket from other read failures.
long BioControl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return static_cast<BioSocket*>(BIO_get_data(bio))->eof ? 1 : 0;
    default:
      return 0;
  }
}

int BioCreate(BIO* bio) {
  // OpenSSL refuses to read or write through a BIO that is not marked as initialized.
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* SocketBioMethod() {
  // Built once on first use, which C++ makes thread-safe for a local static, and then shared by
  // all connections until the process ends.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vellomir socket");
    BIO_meth_set_write_ex(m, BioWrite);
    BIO_meth_set_read_ex(m, BioRead);
    BIO_meth_set_ctrl(m, BioControl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

// What a failed TLS call waits for before it is tried again, if anything.
short WantedEvents(int ssl_error) {
  if (ssl_error == SSL_ERROR_WANT_READ) return POLLIN;
  if (ssl_error == SSL_ERROR_WANT_WRITE) return POLLOUT;
  // Zero means waiting will not help, so callers go on to their error handling.
  return 0;
}

}  // namespace

// The BIO's state lives in the connection so that it outlives the SSL object using it.
struct Http1Connection::SocketState : BioSocket {};

Http1Connection::Http1Connection(util::UniqueFd fd, std::string peer)
    : fd_(std::move(fd)), peer_(std::move(peer)), socket_(std::make_unique<SocketState>()) {
  socket_->fd = fd_.get();
}

// Defaulted here rather than in the header because unique_ptr needs the complete SocketState to
// delete it.
Http1Connection::~Http1Connection() = default;

std::unexpected<util::Error> Http1Connection::Lost(int error, std::string_view doing) const {
  return TransportFailure(Kind::kConnectionLost,
                          fmt::format("{} while {} {}", util::ErrnoText(error), doing, peer_));
}

// Drives SSL_connect until it completes. The session stays in a local until then, so a failed
// handshake frees it together with its BIO and tls() remains false.
util::Result<void> Http1Connection::StartTls(const TlsClientContext& tls, const HostPort& origin,
                                             const IoStep& connect_step) {
  IoStep step = connect_step;
  step.doing = "in the TLS handshake with";
  auto session = tls.NewSession(origin);
  if (!session) {
    return TransportFailure(
        Kind::kConnect, fmt::format("TLS handshake with {} failed: {}", peer_, session.error()));
  }
  SSL* ssl = session->get();
  BIO* bio = BIO_new(SocketBioMethod());
  if (bio == nullptr) {
    return TransportFailure(
        Kind::kConnect, fmt::format("TLS handshake with {} failed: {}", peer_, OpenSslErrorText()));
  }
  BIO_set_data(bio, static_cast<BioSocket*>(socket_.get()));
  // Passing the same BIO for both directions hands over just one reference.
  SSL_set_bio(ssl, bio, bio);  // the session owns the BIO from here on
  for (;;) {
    // SSL_get_error also looks at this thread's error queue, so entries left by earlier calls must
    // go first.
    ERR_clear_error();
    socket_->last_errno = 0;
    const int rc = SSL_connect(ssl);
    if (rc == 1) break;
    const int error = SSL_get_error(ssl, rc);
    if (const short events = WantedEvents(error)) {
      const WaitResult waited = WaitFor(fd_.get(), events, step);
      if (waited != WaitResult::kReady) return WaitFailure(waited, step, peer_);
      continue;
    }
    std::string reason;
    // Checked first because a rejected certificate otherwise shows up only as a general handshake
    // error.
    if (const long verify = SSL_get_verify_result(ssl); verify != X509_V_OK) {
      reason =
          fmt::format("certificate verification failed: {}", X509_verify_cert_error_string(verify));
      ERR_clear_error();
    } else if (error == SSL_ERROR_SYSCALL) {
      reason = socket_->last_errno != 0 ? util::ErrnoText(socket_->last_errno)
                                        : OpenSslErrorText("the server closed the connection");
    } else {
      reason = OpenSslErrorText();
    }
    return TransportFailure(Kind::kConnect,
                            fmt::format("TLS handshake with {} failed: {}", peer_, reason));
  }
  ssl_ = std::move(*session);
  return {};
}

util::Result<std::size_t> Http1Connection::Read(char* buffer, std::size_t size,
                                                const IoStep& step) {
  for (;;) {
    if (!ssl_) {
      const ssize_t n = ::recv(fd_.get(), buffer, size, 0);
      if (n >= 0) {
        // Plain TCP has no closing message beyond the end of the stream, so an end seen here
        // counts as orderly.
        closed_cleanly_ = true;
        return static_cast<std::size_t>(n);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Lost(errno, step.doing);
      const WaitResult waited = WaitFor(fd_.get(), POLLIN, step);
      if (waited != WaitResult::kReady) return WaitFailure(waited, step, peer_);
      continue;
    }
    ERR_clear_error();
    socket_->last_errno = 0;
    std::size_t n = 0;
    const int rc = SSL_read_ex(ssl_.get(), buffer, size, &n);
    if (rc == 1) return n;
    const int error = SSL_get_error(ssl_.get(), rc);
    // The direction comes from OpenSSL, not from the method: a TLS read may need to send and a
    // write may need to receive.
    if (const short events = WantedEvents(error)) {
      const WaitResult waited = WaitFor(fd_.get(), events, step);
      if (waited != WaitResult::kReady) return WaitFailure(waited, step, peer_);
      continue;
    }
    if (error == SSL_ERROR_ZERO_RETURN) {
      closed_cleanly_ = true;
      return 0;
    }
    // The peer closed the socket without ending TLS first.
    const bool unexpected_eof = (error == SSL_ERROR_SYSCALL && socket_->last_errno == 0) ||
                                (error == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) ==
                                                               SSL_R_UNEXPECTED_EOF_WHILE_READING);
    if (unexpected_eof) {
      // The condition above only peeked at the queued error, so it is removed here. The caller
      // gets 0 as for a normal end and must ask closed_cleanly() whether the data may be cut
      // short.
      ERR_clear_error();
      closed_cleanly_ = false;
      return 0;
    }
    if (error == SSL_ERROR_SYSCALL) return Lost(socket_->last_errno, step.doing);
    return TransportFailure(
        Kind::kConnectionLost,
        fmt::format("TLS error while {} {}: {}", step.doing, peer_, OpenSslErrorText()));
  }
}

// Cuts what was accepted off the front of `data` until nothing is left, so partial writes simply
// continue. Empty data succeeds without touching the socket. After a failure part of the data may
// already have been sent.
util::Result<void> Http1Connection::Write(std::string_view data, const IoStep& step) {
  while (!data.empty()) {
    if (!ssl_) {
      const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Lost(errno, step.doing);
      const WaitResult waited = WaitFor(fd_.get(), POLLOUT, step);
      if (waited != WaitResult::kReady) return WaitFailure(waited, step, peer_);
      continue;
    }
    ERR_clear_error();
    socket_->last_errno = 0;
    std::size_t n = 0;
    // A write that has to wait is repeated with the same arguments, as OpenSSL requires.
    const int rc = SSL_write_ex(ssl_.get(), data.data(), data.size(), &n);
    if (rc == 1) {
      data.remove_prefix(n);
      continue;
    }
    const int error = SSL_get_error(ssl_.get(), rc);
    if (const short events = WantedEvents(error)) {
      const WaitResult waited = WaitFor(fd_.get(), events, step);
      if (waited != WaitResult::kReady) return WaitFailure(waited, step, peer_);
      continue;
    }
    // With no socket error recorded, errno text would say nothing, so that case falls through to
    // OpenSSL's own error.
    if (error == SSL_ERROR_SYSCALL && socket_->last_errno != 0) {
      return Lost(socket_->last_errno, step.doing);
    }
    return TransportFailure(
        Kind::kConnectionLost,
        fmt::format("TLS error while {} {}: {}", step.doing, peer_, OpenSslErrorText()));
  }
  return {};
}

bool Http1Connection::Broken() {
  // The zero timeout makes this a check of the present state that does not block.
  pollfd p{.fd = fd_.get(), .events = POLLIN, .revents = 0};
  const int rc = ::poll(&p, 1, 0);
  if (rc == 0) return false;
  // On a plain idle connection any event is disqualifying, be it data, a hangup or an error.
  if (rc < 0 || !ssl_) return true;
  // Readable TLS may be a record without data (a session ticket sent late): let OpenSSL
  // take it; only data or an end of the connection make the connection unusable.
  ERR_clear_error();
  char byte;
  std::size_t n = 0;
  // Peeking processes waiting records without removing application data. After a lone session
  // ticket it ends in SSL_ERROR_WANT_READ, and the connection stays usable; one byte of data gives
  // SSL_ERROR_NONE, which counts as broken.
  const int peeked = SSL_peek_ex(ssl_.get(), &byte, 1, &n);
  const int error = peeked == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), peeked);
  ERR_clear_error();
  return error != SSL_ERROR_WANT_READ;
}

}  // namespace vellomir::http
