// Connection: carries bytes to and from one server over TCP, a Unix socket or
// TLS over TCP, with every wait bounded by a deadline. It knows nothing of
// the Redis protocol.
#ifndef QUARN_STORAGES_CONNECTION_H_
#define QUARN_STORAGES_CONNECTION_H_

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "storages/status.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace storages {

// A point in time after which a wait gives up with kTimeout; kNoDeadline
// waits for ever.
using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// Set (not 0) when the operator asks the run to stop, by a signal handler
// or another thread: every wait on a connection watching it then ends
// within 200 ms with kInterrupted.
using StopSignal = std::atomic<int>;

// now + timeout, or kNoDeadline for a timeout of 0.
Deadline DeadlineAfter(std::chrono::milliseconds timeout);

// Where the server listens: a Unix socket when unix_path is not empty,
// otherwise host (a name, an IPv4 or an IPv6 literal) and port over TCP.
struct Endpoint {
  std::string host = "127.0.0.1";
  uint16_t port = 6379;
  std::string unix_path;
};

struct TlsOptions {
  bool enabled = false;
  // The CAs that may sign the server's certificate: a PEM file and/or a
  // hashed folder (c_rehash). With neither, the system's store.
  std::string ca_file;
  std::string ca_dir;
  // A client certificate (PEM, may hold its chain) and its key, for servers
  // that require one (tls-auth-clients yes).
  std::string cert_file;
  std::string key_file;
  // The name sent in SNI; empty sends the dialled host when it is a name,
  // and none for an IP literal.
  std::string sni;
  // Accepts any certificate: no chain, name or date check.
  bool insecure = false;
};

class Connection {
 public:
  // Resolves the endpoint, tries each of its addresses in turn until one
  // accepts, turns TCP keep-alive on and, with tls.enabled, completes the
  // TLS handshake and checks the server's certificate, all before deadline.
  // Failures: kUnresolved (no such host), kTimeout ("timed out"), kTls (the
  // certificate was refused or the peer does not speak TLS, with the reason
  // in plain words), kInvalidArgument (an unreadable certificate or key
  // file), kIoError with the system's text ("Connection refused"),
  // kInterrupted once *stop is set (when stop is not null; it must outlive
  // the connection, which watches it in every later wait too). On failure
  // *conn is empty.
  [[nodiscard]] static Status Open(const Endpoint& endpoint, const TlsOptions& tls,
                                   Deadline deadline, std::unique_ptr<Connection>* conn,
                                   const StopSignal* stop = nullptr);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Sends all of data, waiting until deadline for room in the socket. Never
  // raises SIGPIPE. A failure leaves the stream in an unknown state: the
  // connection must not be used again.
  [[nodiscard]] Status Write(std::string_view data, Deadline deadline);

  // Reads at least one and at most size bytes into buf, waiting until
  // deadline; *n is the count. kClosed when the peer closed the stream. On
  // failure *n is 0 and the connection must not be used again.
  [[nodiscard]] Status Read(char* buf, size_t size, size_t* n, Deadline deadline);

  // The flag later waits watch instead of the one given to Open; null for
  // none.
  void set_stop(const StopSignal* stop) { stop_ = stop; }

  // True for a TLS connection.
  bool tls() const { return ssl_ != nullptr; }

 private:
  struct SslDeleter {
    void operator()(SSL* s) const;
  };
  struct SslCtxDeleter {
    void operator()(SSL_CTX* c) const;
  };

  explicit Connection(int fd) : fd_(fd) {}

  Status StartTls(const Endpoint& endpoint, const TlsOptions& tls, Deadline deadline);
  // The meaning of a failed TLS operation, from OpenSSL's error queue and
  // the certificate check.
  Status TlsFailure(int ret, std::string_view during);
  Status ReadPlain(char* buf, size_t size, size_t* n, Deadline deadline);
  Status ReadTls(char* buf, size_t size, size_t* n, Deadline deadline);
  // Whether the address dialled resets a fresh plain PING or answers it
  // with a TLS record, as a TLS port does.
  bool ExpectsTls(Deadline deadline);

  int fd_;
  const StopSignal* stop_ = nullptr;
  std::string host_;         // as dialled, for the certificate's name check
  sockaddr_storage addr_{};  // the TCP address connected to; addr_len_ 0 for Unix sockets
  socklen_t addr_len_ = 0;
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx_;
  std::unique_ptr<SSL, SslDeleter> ssl_;
  bool sent_cert_ = false;  // a client certificate was offered
  bool handshake_done_ = false;
  bool wrote_ = false;  // any byte was sent on the stream
  uint64_t bytes_read_ = 0;
};

}  // namespace storages

#endif  // QUARN_STORAGES_CONNECTION_H_
