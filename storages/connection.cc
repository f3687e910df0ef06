// Connection: non-blocking sockets waited on with poll() until a deadline,
// and TLS through OpenSSL on a BIO of our own that sends with MSG_NOSIGNAL.
#include "storages/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace storages {

namespace {

// As redisEnableKeepAlive: the first probe after 15 s of silence, then
// every 5 s, and the connection is given up after 3 unanswered ones.
constexpr int kKeepAliveIdle = 15;
constexpr int kKeepAliveInterval = 5;
constexpr int kKeepAliveCount = 3;

Status SystemError(int err) { return Status::IoError(std::strerror(err)); }

// A wait that watches a stop flag polls in slices of this length, so that
// a signal handled on another thread ends it soon.
constexpr int kStopSliceMs = 200;

bool Stopped(const StopSignal* stop) { return stop != nullptr && stop->load() != 0; }

// Waits until fd is ready for events, the deadline passes (kTimeout) or
// *stop is set (kInterrupted).
Status Wait(int fd, short events, Deadline deadline, const StopSignal* stop) {
  while (true) {
    if (Stopped(stop)) return Status::Interrupted();
    int timeout_ms = -1;
    if (deadline != kNoDeadline) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Status::Timeout("timed out");
      timeout_ms = left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
    }
    if (stop != nullptr && (timeout_ms < 0 || timeout_ms > kStopSliceMs)) timeout_ms = kStopSliceMs;
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, timeout_ms);
    if (rc > 0) return Status::OK();  // errors and hang-ups show on the next call
    if (rc < 0 && errno != EINTR) return SystemError(errno);
  }
}

// A failure naming path when it is given (not empty) and is not a readable
// file, or folder.
Status Readable(const std::string& path, bool folder, std::string_view what) {
  if (path.empty()) return Status::OK();
  struct stat st {};
  std::string err;
  if (::stat(path.c_str(), &st) != 0) {
    err = std::strerror(errno);
  } else if (folder != S_ISDIR(st.st_mode)) {
    err = folder ? "not a folder" : "a folder, not a file";
  } else if (::access(path.c_str(), folder ? R_OK | X_OK : R_OK) != 0) {
    err = std::strerror(errno);
  }
  if (err.empty()) return Status::OK();
  return Status::InvalidArgument("cannot read " + std::string(what) + " " + path + ": " + err);
}

bool IsIpLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Starts a non-blocking connect to addr and waits for it. On success *fd is
// the connected socket.
Status ConnectOne(const sockaddr* addr, socklen_t len, Deadline deadline, const StopSignal* stop,
                  int* fd) {
  const int s = ::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return SystemError(errno);
  Status st;
  if (::connect(s, addr, len) != 0) {
    if (errno != EINPROGRESS) {
      st = SystemError(errno);
    } else if (st = Wait(s, POLLOUT, deadline, stop); st.ok()) {
      int err = 0;
      socklen_t err_len = sizeof err;
      if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) err = errno;
      if (err != 0) st = SystemError(err);
    }
  }
  if (!st.ok()) {
    ::close(s);
    return st;
  }
  *fd = s;
  return Status::OK();
}

Status TuneTcp(int fd) {
  const int on = 1;
  const int idle = kKeepAliveIdle, interval = kKeepAliveInterval, count = kKeepAliveCount;
  // Requests are written whole, so Nagle's algorithm would only add delay.
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0) {
    return SystemError(errno);
  }
  return Status::OK();
}

Status DialTcp(const Endpoint& endpoint, Deadline deadline, const StopSignal* stop, int* fd,
               sockaddr_storage* used, socklen_t* used_len) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(endpoint.port);
  const int rc = ::getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    // A name that does not exist stays so; a resolver that cannot be
    // reached now may answer later.
    if (rc == EAI_NONAME || rc == EAI_FAIL || rc == EAI_NODATA || rc == EAI_FAMILY) {
      return Status::Unresolved(::gai_strerror(rc));
    }
    return Status::IoError(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
  Status last = Status::IoError("no address to connect to");
  for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    last = ConnectOne(a->ai_addr, a->ai_addrlen, deadline, stop, fd);
    if (last.ok()) {
      std::memcpy(used, a->ai_addr, a->ai_addrlen);
      *used_len = a->ai_addrlen;
      last = TuneTcp(*fd);
      if (!last.ok()) ::close(*fd);
      return last;
    }
    // The deadline is for all of them.
    if (last.code() == Status::Code::kTimeout || last.code() == Status::Code::kInterrupted) {
      return last;
    }
  }
  return last;
}

Status DialUnix(const std::string& path, Deadline deadline, const StopSignal* stop, int* fd) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return Status::InvalidArgument("unix socket path too long: " + path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return ConnectOne(reinterpret_cast<const sockaddr*>(&addr), sizeof addr, deadline, stop, fd);
}

// A socket BIO that sends with MSG_NOSIGNAL, so that a peer gone away can
// never raise SIGPIPE, whatever the process does with the signal.
int BioWrite(BIO* bio, const char* data, int len) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_write(bio);
  }
  return static_cast<int>(n);
}

int BioRead(BIO* bio, char* data, int len) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(fd, data, static_cast<size_t>(len), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_read(bio);
  }
  if (n == 0) errno = 0;  // an orderly EOF, not the errno of an earlier call
  return static_cast<int>(n);
}

long BioCtrl(BIO*, int cmd, long, void*) {
  // Writes go straight to the socket: there is nothing to flush.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quarn socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, BioWrite);
      BIO_meth_set_read(m, BioRead);
      BIO_meth_set_ctrl(m, BioCtrl);
      BIO_meth_set_create(m, BioCreate);
    }
    return m;
  }();
  return method;
}

// The text of OpenSSL's oldest queued error, for failures with no better
// words; empties the queue.
std::string OpenSslError(std::string_view fallback) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::string VerifyFailure(long result, const std::string& host) {
  std::string msg = "certificate verify failed: ";
  msg += X509_verify_cert_error_string(result);
  switch (result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      msg += " (the server's certificate is not signed by a CA this client trusts)";
      break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      msg += " (the server's certificate is not issued for " + host + ")";
      break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      msg += " (the server's certificate has expired)";
      break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      msg += " (the server's certificate is not valid yet)";
      break;
    default:
      break;
  }
  return msg;
}

}  // namespace

Deadline DeadlineAfter(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return kNoDeadline;
  return std::chrono::steady_clock::now() + timeout;
}

void Connection::SslDeleter::operator()(SSL* s) const { SSL_free(s); }
void Connection::SslCtxDeleter::operator()(SSL_CTX* c) const { SSL_CTX_free(c); }

Connection::~Connection() {
  // No close_notify: the server does not need one, and sending it could
  // block or fail on a stream already broken.
  ssl_.reset();
  ::close(fd_);
}

Status Connection::Open(const Endpoint& endpoint, const TlsOptions& tls, Deadline deadline,
                        std::unique_ptr<Connection>* conn, const StopSignal* stop) {
  conn->reset();
  int fd = -1;
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  Status s = endpoint.unix_path.empty() ? DialTcp(endpoint, deadline, stop, &fd, &addr, &addr_len)
                                        : DialUnix(endpoint.unix_path, deadline, stop, &fd);
  if (!s.ok()) return s;
  std::unique_ptr<Connection> c(new Connection(fd));
  c->stop_ = stop;
  c->addr_ = addr;
  c->addr_len_ = addr_len;
  c->host_ = endpoint.host;
  if (tls.enabled) {
    s = c->StartTls(endpoint, tls, deadline);
    if (!s.ok()) return s;
  }
  *conn = std::move(c);
  return Status::OK();
}

// The TLS set-up in the order OpenSSL needs it: context, trust, client
// certificate, name checks, SNI, then the handshake within the deadline.
// Kept whole so that no step can be taken out of that order.
Status Connection::StartTls(const Endpoint& endpoint, const TlsOptions& tls, Deadline deadline) {
  ERR_clear_error();
  ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (ctx_ == nullptr) return Status::IoError(OpenSslError("cannot create a TLS context"));
  SSL_CTX* ctx = ctx_.get();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Each file named is looked at first, so that a missing one is named
  // rather than failing later as a certificate no CA signed.
  if (!tls.insecure) {
    if (Status s = Readable(tls.ca_file, false, "the CA file"); !s.ok()) return s;
    if (Status s = Readable(tls.ca_dir, true, "the CA folder"); !s.ok()) return s;
  }
  if (Status s = Readable(tls.cert_file, false, "the client certificate"); !s.ok()) return s;
  if (Status s = Readable(tls.key_file, false, "the client key"); !s.ok()) return s;
  if (tls.cert_file.empty() && !tls.key_file.empty()) {
    return Status::InvalidArgument("a client key " + tls.key_file +
                                   " without its certificate (-cert)");
  }
  if (!tls.insecure) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    const bool own_cas = !tls.ca_file.empty() || !tls.ca_dir.empty();
    const int ok = own_cas ? SSL_CTX_load_verify_locations(
                                 ctx, tls.ca_file.empty() ? nullptr : tls.ca_file.c_str(),
                                 tls.ca_dir.empty() ? nullptr : tls.ca_dir.c_str())
                           : SSL_CTX_set_default_verify_paths(ctx);
    if (ok != 1) {
      return Status::InvalidArgument("cannot load the trusted CAs: " + OpenSslError("unknown"));
    }
  }
  if (!tls.cert_file.empty() || !tls.key_file.empty()) {
    const std::string& key = tls.key_file.empty() ? tls.cert_file : tls.key_file;
    if (SSL_CTX_use_certificate_chain_file(ctx, tls.cert_file.c_str()) != 1) {
      return Status::InvalidArgument("cannot load the client certificate " + tls.cert_file + ": " +
                                     OpenSslError("unknown"));
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (tls.key_file.empty()) {
        ERR_clear_error();
        return Status::InvalidArgument("the key of the client certificate " + tls.cert_file +
                                       " is missing: the file holds none, and no key file is "
                                       "given (-key)");
      }
      if (ERR_GET_REASON(ERR_peek_error()) == X509_R_KEY_VALUES_MISMATCH) {
        return Status::InvalidArgument("the client key " + key +
                                       " is not the key of the certificate " + tls.cert_file +
                                       ": " + OpenSslError("unknown"));
      }
      return Status::InvalidArgument("cannot load the client key " + key + ": " +
                                     OpenSslError("unknown"));
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
      return Status::InvalidArgument("the client key " + key +
                                     " is not the key of the certificate " + tls.cert_file + ": " +
                                     OpenSslError("unknown"));
    }
    sent_cert_ = true;
  }

  ssl_.reset(SSL_new(ctx));
  if (ssl_ == nullptr) return Status::IoError(OpenSslError("cannot create a TLS session"));
  SSL* ssl = ssl_.get();
  const BIO_METHOD* method = SocketMethod();
  BIO* bio = method == nullptr ? nullptr : BIO_new(method);
  if (bio == nullptr) return Status::IoError(OpenSslError("cannot create a TLS transport"));
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
  SSL_set_bio(ssl, bio, bio);  // the session owns the BIO from here
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE);

  const bool ip = IsIpLiteral(endpoint.host);
  const std::string& sni = !tls.sni.empty() ? tls.sni : (ip ? std::string() : endpoint.host);
  if (!sni.empty() && SSL_set_tlsext_host_name(ssl, sni.c_str()) != 1) {
    return Status::InvalidArgument("cannot use the TLS server name " + sni);
  }
  if (!tls.insecure) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, endpoint.host.c_str())
                      : X509_VERIFY_PARAM_set1_host(param, endpoint.host.c_str(), 0);
    if (ok != 1) return Status::InvalidArgument("cannot check certificates for " + endpoint.host);
  }

  while (true) {
    const int ret = SSL_connect(ssl);
    if (ret == 1) break;
    const int err = SSL_get_error(ssl, ret);
    Status s;
    if (err == SSL_ERROR_WANT_READ) {
      s = Wait(fd_, POLLIN, deadline, stop_);
    } else if (err == SSL_ERROR_WANT_WRITE) {
      s = Wait(fd_, POLLOUT, deadline, stop_);
    } else {
      return TlsFailure(ret, "the TLS handshake");
    }
    if (s.code() == Status::Code::kTimeout) {
      // What a TLS client meets at a plain Redis port: the server reads the
      // ClientHello as the start of an inline command and waits for its
      // newline, which never comes.
      return Status::Timeout(
          "timed out in the TLS handshake: the server sent nothing back (does it speak TLS, or "
          "is this a plain port?)");
    }
    if (!s.ok()) return s;
  }
  handshake_done_ = true;
  return Status::OK();
}

Status Connection::TlsFailure(int ret, std::string_view during) {
  const int saved_errno = errno;
  const int err = SSL_get_error(ssl_.get(), ret);
  const unsigned long e = ERR_peek_error();
  const int reason = e == 0 ? 0 : ERR_GET_REASON(e);
  if (err == SSL_ERROR_ZERO_RETURN) {
    ERR_clear_error();
    return Status::Closed("connection closed");
  }
  if (err == SSL_ERROR_SYSCALL && e == 0) {
    if (saved_errno == 0) return Status::Closed("connection closed");
    if ((saved_errno == ECONNRESET || saved_errno == EPIPE) && handshake_done_ &&
        bytes_read_ == 0) {
      // With TLS 1.3 the server checks the client's certificate after the
      // client's handshake is done; when it refuses, its alert can be lost
      // to the reset that our first request draws.
      return Status::Tls(sent_cert_ ? "the server dropped the connection right after the TLS "
                                      "handshake (did it refuse the client certificate?)"
                                    : "the server dropped the connection right after the TLS "
                                      "handshake (does it require a client certificate?)");
    }
    return SystemError(saved_errno);
  }
  std::string what;
  switch (reason) {
    case SSL_R_CERTIFICATE_VERIFY_FAILED:
      ERR_clear_error();
      return Status::Tls(VerifyFailure(SSL_get_verify_result(ssl_.get()), host_));
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
      what = "the server requires a client certificate";
      break;
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
      what = sent_cert_ ? "the server refused the TLS handshake"
                        : "the server refused the TLS handshake (does it require a client "
                          "certificate?)";
      break;
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
    case SSL_R_TLSV1_ALERT_DECRYPT_ERROR:
      what = "the server refused the client certificate";
      break;
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
      what =
          "the server offers no TLS version this client accepts (TLS 1.2 or later); older "
          "ones are refused";
      break;
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_UNKNOWN_PROTOCOL:
      if (!handshake_done_) what = "the server does not speak TLS (is this a plain port?)";
      break;
    case SSL_R_UNEXPECTED_EOF_WHILE_READING:
      ERR_clear_error();
      return Status::Closed("connection closed");
    default:
      break;
  }
  const std::string detail = OpenSslError("unknown TLS failure");
  if (!what.empty()) return Status::Tls(what + " (" + detail + ")");
  if (!handshake_done_) return Status::Tls(std::string(during) + " failed: " + detail);
  return Status::Protocol(detail);
}

Status Connection::Write(std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    if (ssl_ != nullptr) {
      ERR_clear_error();
      const int len = data.size() > INT_MAX ? INT_MAX : static_cast<int>(data.size());
      const int ret = SSL_write(ssl_.get(), data.data(), len);
      if (ret > 0) {
        data.remove_prefix(static_cast<size_t>(ret));
        continue;
      }
      const int err = SSL_get_error(ssl_.get(), ret);
      Status s;
      if (err == SSL_ERROR_WANT_WRITE) {
        s = Wait(fd_, POLLOUT, deadline, stop_);
      } else if (err == SSL_ERROR_WANT_READ) {
        s = Wait(fd_, POLLIN, deadline, stop_);
      } else {
        return TlsFailure(ret, "a TLS write");
      }
      if (!s.ok()) return s;
      continue;
    }
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      wrote_ = true;
      data.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Status s = Wait(fd_, POLLOUT, deadline, stop_); !s.ok()) return s;
    } else if (n < 0 && errno != EINTR) {
      return SystemError(errno);
    }
  }
  wrote_ = true;
  return Status::OK();
}

Status Connection::Read(char* buf, size_t size, size_t* n, Deadline deadline) {
  *n = 0;
  Status s = ssl_ != nullptr ? ReadTls(buf, size, n, deadline) : ReadPlain(buf, size, n, deadline);
  if (!s.ok()) *n = 0;
  bytes_read_ += *n;
  return s;
}

Status Connection::ReadPlain(char* buf, size_t size, size_t* n, Deadline deadline) {
  while (true) {
    const ssize_t got = ::recv(fd_, buf, size, 0);
    if (got > 0) {
      // A Redis reply never starts with these bytes; a TLS record (an
      // alert or a handshake) does.
      if (bytes_read_ == 0 && (buf[0] == 0x15 || buf[0] == 0x16) && (got == 1 || buf[1] == 0x03)) {
        return Status::Tls("the server expects TLS (try -tls)");
      }
      *n = static_cast<size_t>(got);
      return Status::OK();
    }
    if (got == 0) return Status::Closed("connection closed");
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Status s = Wait(fd_, POLLIN, deadline, stop_); !s.ok()) return s;
    } else if (errno == ECONNRESET && bytes_read_ == 0 && wrote_) {
      // What a TLS port (redis-server's among them) does with the first
      // plain request: it reads the start of a record that is not TLS and
      // drops the connection without a word. A server killed with our
      // first request unread looks the same, so ask the address once more.
      if (ExpectsTls(deadline)) {
        return Status::Tls("the server expects TLS (try -tls): connection reset by peer");
      }
      return SystemError(ECONNRESET);
    } else if (errno != EINTR) {
      return SystemError(errno);
    }
  }
}

bool Connection::ExpectsTls(Deadline deadline) {
  if (addr_len_ == 0) return false;
  // Bounded apart from the caller's deadline: this is a question on the way
  // to a failure, which should not wait the whole time-out.
  const Deadline probe_deadline =
      std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  int fd = -1;
  if (!ConnectOne(reinterpret_cast<const sockaddr*>(&addr_), addr_len_, probe_deadline, stop_, &fd)
           .ok()) {
    return false;
  }
  // A ClientHello, which a TLS port answers with a handshake record. A
  // proxy in front of a server that is down resets it just as it reset the
  // plain request, and a plain Redis port waits: neither is TLS.
  bool tls = false;
  std::unique_ptr<SSL_CTX, SslCtxDeleter> ctx(SSL_CTX_new(TLS_client_method()));
  std::unique_ptr<SSL, SslDeleter> ssl(ctx == nullptr ? nullptr : SSL_new(ctx.get()));
  BIO* bio = ssl == nullptr || SocketMethod() == nullptr ? nullptr : BIO_new(SocketMethod());
  if (bio != nullptr) {
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    SSL_set_bio(ssl.get(), bio, bio);
    ERR_clear_error();  // SSL_get_error reads the thread's queue, stale entries too
    const int rc = SSL_connect(ssl.get());
    // Over loopback the whole handshake can be done before SSL_connect
    // returns.
    tls = rc == 1;
    if (rc < 0 && SSL_get_error(ssl.get(), rc) == SSL_ERROR_WANT_READ) {
      unsigned char head[2];
      while (Wait(fd, POLLIN, probe_deadline, stop_).ok()) {
        const ssize_t n = ::recv(fd, head, sizeof head, MSG_PEEK);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // A Redis reply never starts with a TLS record's first byte.
        tls = n >= 1 && (head[0] == 0x16 || head[0] == 0x15) && (n == 1 || head[1] == 0x03);
        break;
      }
    }
  }
  ERR_clear_error();
  ssl.reset();
  ::close(fd);
  return tls;
}

Status Connection::ReadTls(char* buf, size_t size, size_t* n, Deadline deadline) {
  const int len = size > INT_MAX ? INT_MAX : static_cast<int>(size);
  while (true) {
    ERR_clear_error();
    const int ret = SSL_read(ssl_.get(), buf, len);
    if (ret > 0) {
      *n = static_cast<size_t>(ret);
      return Status::OK();
    }
    const int err = SSL_get_error(ssl_.get(), ret);
    Status s;
    if (err == SSL_ERROR_WANT_READ) {
      s = Wait(fd_, POLLIN, deadline, stop_);
    } else if (err == SSL_ERROR_WANT_WRITE) {
      s = Wait(fd_, POLLOUT, deadline, stop_);
    } else {
      return TlsFailure(ret, "a TLS read");
    }
    if (!s.ok()) return s;
  }
}

}  // namespace storages
