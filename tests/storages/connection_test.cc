// The transports under RedisClient against real redis-servers: TCP (IPv4,
// IPv6, a host name), a Unix socket and TLS; certificate checks and their
// failures, the wrong protocol at either end, a TLS stream cut mid-reply.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "storages/redis.h"
#include "tests/harness.h"

namespace {

using quarn_test::FaultProxy;
using quarn_test::RedisServer;
using quarn_test::RunQuarn;
using quarn_test::TempDir;
using quarn_test::TestCertificates;
using storages::ConnectOptions;
using storages::RedisClient;
using storages::Status;
using storages::TlsOptions;

// What a sweep learns of one key.
struct Facts {
  int64_t ttl = 0;
  uint64_t length = 0;
};

constexpr int kKeys = 3000;

// Walks database 0 as the sweep does: SCAN pages, and for each page every
// key's TTL and DEBUG OBJECT sent before any reply is read.
Status Walk(RedisClient* client, std::map<std::string, Facts>* facts) {
  facts->clear();
  if (Status s = client->Select(0); !s.ok()) return s;
  uint64_t cursor = 0;
  do {
    client->SendScan(cursor, "*[:]*", 1000);
    std::vector<std::string> keys;
    if (Status s = client->ReceiveScan(&cursor, &keys); !s.ok()) return s;
    for (const std::string& k : keys) {
      client->SendTtl(k);
      client->SendSerializedLength(k);
    }
    for (const std::string& k : keys) {
      Facts f;
      if (Status s = client->ReceiveTtl(&f.ttl); !s.ok()) return s;
      if (Status s = client->ReceiveSerializedLength(&f.length); !s.ok()) return s;
      (*facts)[k] = f;
    }
  } while (cursor != 0);
  return Status::OK();
}

class Transports : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new TestCertificates();
    sock_dir_ = new TempDir();
    std::vector<std::string> config =
        certs_->ServerConfig(certs_->server_cert(), certs_->server_key(), false);
    config.push_back("unixsocket " + SocketPath());
    config.push_back("unixsocketperm 700");
    config.push_back("user sweeper on >pass@word ~* +@all");
    server_ = new RedisServer(config, true);
    client_auth_ = new RedisServer(
        certs_->ServerConfig(certs_->server_cert(), certs_->server_key(), true), true);
    expired_ = new RedisServer(
        certs_->ServerConfig(certs_->expired_cert(), certs_->expired_key(), false), true);
    other_ = new RedisServer(certs_->ServerConfig(certs_->other_cert(), certs_->other_key(), false),
                             true);
    // Values of several sizes and types, a third with an expiry.
    for (int i = 0; i < kKeys; ++i) {
      const std::string key = "p" + std::to_string(i % 7) + ":" + std::to_string(i);
      if (i % 2 == 0) {
        server_->Command({"SET", key, std::string(static_cast<size_t>(i % 300), 'v')});
      } else {
        server_->Command({"RPUSH", key, "a", std::to_string(i)});
      }
      if (i % 3 == 0) server_->Command({"EXPIRE", key, "100000"});
    }
  }
  static void TearDownTestSuite() {
    delete other_;
    delete expired_;
    delete client_auth_;
    delete server_;
    delete sock_dir_;
    delete certs_;
  }

  static std::string SocketPath() { return sock_dir_->path() + "/redis.sock"; }

  static TlsOptions TrustingTestCa() {
    TlsOptions tls;
    tls.enabled = true;
    tls.ca_file = certs_->ca();
    return tls;
  }

  static ConnectOptions Options(const TlsOptions& tls = {}) {
    ConnectOptions options;
    options.timeout = std::chrono::milliseconds(5000);
    options.tls = tls;
    return options;
  }

  static TestCertificates* certs_;
  static TempDir* sock_dir_;
  static RedisServer* server_;
  static RedisServer* client_auth_;
  static RedisServer* expired_;
  static RedisServer* other_;
};

TestCertificates* Transports::certs_ = nullptr;
TempDir* Transports::sock_dir_ = nullptr;
RedisServer* Transports::server_ = nullptr;
RedisServer* Transports::client_auth_ = nullptr;
RedisServer* Transports::expired_ = nullptr;
RedisServer* Transports::other_ = nullptr;

TEST_F(Transports, EveryTransportGivesTheSameAnswers) {
  std::unique_ptr<RedisClient> tcp;
  ASSERT_TRUE(RedisClient::NewRedisClient("127.0.0.1", server_->port(), "", &tcp, Options()).ok());
  std::map<std::string, Facts> expected;
  ASSERT_TRUE(Walk(tcp.get(), &expected).ok());
  ASSERT_EQ(expected.size(), static_cast<size_t>(kKeys));
  for (const auto& [key, f] : expected) {
    const int i = std::stoi(key.substr(key.find(':') + 1));
    if (i % 3 == 0) {
      EXPECT_GT(f.ttl, 99000) << key;
      EXPECT_LE(f.ttl, 100000) << key;
    } else {
      EXPECT_EQ(f.ttl, -1) << key;
    }
    EXPECT_GT(f.length, 0u) << key;
  }

  TlsOptions with_client_cert = TrustingTestCa();
  with_client_cert.cert_file = certs_->client_cert();
  with_client_cert.key_file = certs_->client_key();
  ConnectOptions unix_options = Options();
  unix_options.unix_path = SocketPath();
  struct Case {
    std::string name;
    std::string host;
    uint16_t port;
    ConnectOptions options;
  };
  const Case cases[] = {
      {"unix socket", "", 0, unix_options},
      {"TLS by IP", "127.0.0.1", server_->tls_port(), Options(TrustingTestCa())},
      {"TLS by name", "localhost", server_->tls_port(), Options(TrustingTestCa())},
      {"TLS with a client certificate", "localhost", server_->tls_port(),
       Options(with_client_cert)},
  };
  for (const Case& c : cases) {
    for (const bool auth : {false, true}) {
      SCOPED_TRACE(c.name + (auth ? ", AUTH" : ""));
      ConnectOptions options = c.options;
      if (auth) options.user = "sweeper";
      std::unique_ptr<RedisClient> client;
      Status s =
          RedisClient::NewRedisClient(c.host, c.port, auth ? "pass@word" : "", &client, options);
      ASSERT_TRUE(s.ok()) << s.ToString();
      std::map<std::string, Facts> got;
      s = Walk(client.get(), &got);
      ASSERT_TRUE(s.ok()) << s.ToString();
      ASSERT_EQ(got.size(), expected.size());
      for (const auto& [key, f] : expected) {
        ASSERT_TRUE(got.count(key)) << key;
        EXPECT_EQ(got[key].length, f.length) << key;
        EXPECT_LE(got[key].ttl, f.ttl) << key;  // time passed, never more
        EXPECT_GT(got[key].ttl, f.ttl - 100) << key;
      }
    }
  }
}

TEST_F(Transports, AWrongPasswordIsRefusedOverTls) {
  ConnectOptions options = Options(TrustingTestCa());
  options.user = "sweeper";
  std::unique_ptr<RedisClient> client;
  Status s =
      RedisClient::NewRedisClient("localhost", server_->tls_port(), "wrong", &client, options);
  EXPECT_TRUE(s.IsServerReply()) << s.ToString();
  EXPECT_NE(s.ToString().find("WRONGPASS"), std::string::npos) << s.ToString();
  EXPECT_EQ(client, nullptr);
}

// Each refused certificate names its reason, and is not a transport fault:
// the sweep does not dial again for it. Skipping the checks lets each
// through, but a server that requires a client certificate still refuses.
TEST_F(Transports, CertificateFailuresSayWhyAndAreNotRetried) {
  TlsOptions system_store;  // the system's CAs, which do not know the test CA
  system_store.enabled = true;
  TlsOptions with_client_cert = TrustingTestCa();
  with_client_cert.cert_file = certs_->client_cert();
  with_client_cert.key_file = certs_->client_key();
  struct Case {
    std::string name;
    std::string host;
    uint16_t port;
    TlsOptions tls;
    std::string reason;  // empty: connects
    bool insecure_passes;
  };
  const Case cases[] = {
      {"unknown CA", "localhost", server_->tls_port(), system_store,
       "not signed by a CA this client trusts", true},
      {"name mismatch", "localhost", other_->tls_port(), TrustingTestCa(),
       "not issued for localhost", true},
      {"IP mismatch", "127.0.0.1", other_->tls_port(), TrustingTestCa(), "not issued for 127.0.0.1",
       true},
      {"expired", "localhost", expired_->tls_port(), TrustingTestCa(), "has expired", true},
      {"no client certificate", "localhost", client_auth_->tls_port(), TrustingTestCa(),
       "client certificate", false},  // the alert, or the reset that hides it
      {"client certificate given", "localhost", client_auth_->tls_port(), with_client_cert, "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<RedisClient> client;
    Status s = RedisClient::NewRedisClient(c.host, c.port, "", &client, Options(c.tls));
    std::map<uint64_t, std::string> dbs;
    if (c.reason.empty()) {
      ASSERT_TRUE(s.ok()) << s.ToString();
      EXPECT_TRUE(client->GetDatabases(&dbs).ok());
    } else {
      EXPECT_EQ(s.code(), Status::Code::kTls) << s.ToString();
      EXPECT_FALSE(s.IsTransport()) << s.ToString();
      EXPECT_NE(s.ToString().find(c.reason), std::string::npos) << s.ToString();
      EXPECT_EQ(client, nullptr);
    }
    TlsOptions insecure = c.tls;
    insecure.insecure = true;
    s = RedisClient::NewRedisClient(c.host, c.port, "", &client, Options(insecure));
    EXPECT_EQ(s.ok(), c.insecure_passes) << s.ToString();
  }
}

// A client certificate the server's CA did not sign: the server refuses
// it after the handshake (TLS 1.3), and the client says so.
TEST_F(Transports, AClientCertificateFromAnotherCaIsRefused) {
  TestCertificates foreign;
  TlsOptions tls = TrustingTestCa();
  tls.cert_file = foreign.client_cert();
  tls.key_file = foreign.client_key();
  std::unique_ptr<RedisClient> client;
  Status s =
      RedisClient::NewRedisClient("localhost", client_auth_->tls_port(), "", &client, Options(tls));
  EXPECT_EQ(s.code(), Status::Code::kTls) << s.ToString();
  EXPECT_NE(s.ToString().find("client certificate"), std::string::npos) << s.ToString();
}

TEST_F(Transports, UnreadableCertificateFilesAreNamed) {
  TlsOptions tls = TrustingTestCa();
  tls.cert_file = certs_->dir() + "/missing.crt";
  tls.key_file = certs_->client_key();
  std::unique_ptr<RedisClient> client;
  Status s =
      RedisClient::NewRedisClient("localhost", server_->tls_port(), "", &client, Options(tls));
  EXPECT_EQ(s.code(), Status::Code::kInvalidArgument) << s.ToString();
  EXPECT_NE(s.ToString().find("missing.crt"), std::string::npos) << s.ToString();
}

// Each file option is looked at before the handshake: a missing one is
// named, a certificate without its key says so, one that holds its key
// needs no key file.
TEST_F(Transports, FileProblemsAreToldBeforeTheHandshake) {
  TempDir files;
  std::string cert;
  std::string key;
  ASSERT_TRUE(quarn_test::ReadFile(certs_->client_cert(), &cert));
  ASSERT_TRUE(quarn_test::ReadFile(certs_->client_key(), &key));
  const std::string both = files.path() + "/client.pem";
  quarn_test::WriteFile(both, cert + key);
  const std::string missing = files.path() + "/missing.crt";
  struct Case {
    std::string name;
    std::function<void(TlsOptions*)> change;
    std::string error;  // empty: connects
  };
  const std::vector<Case> cases = {
      {"a missing CA file", [&](TlsOptions* t) { t->ca_file = missing; },
       "cannot read the CA file " + missing + ": No such file or directory"},
      {"a missing CA folder",
       [&](TlsOptions* t) {
         t->ca_file.clear();
         t->ca_dir = files.path() + "/no-such-folder";
       },
       "cannot read the CA folder " + files.path() + "/no-such-folder: No such file or directory"},
      {"a CA folder that is a file", [&](TlsOptions* t) { t->ca_dir = both; },
       "cannot read the CA folder " + both + ": not a folder"},
      {"a certificate without a key", [&](TlsOptions* t) { t->cert_file = certs_->client_cert(); },
       "the key of the client certificate " + certs_->client_cert() + " is missing"},
      {"a key without a certificate", [&](TlsOptions* t) { t->key_file = certs_->client_key(); },
       "a client key " + certs_->client_key() + " without its certificate"},
      {"a key of another certificate",
       [&](TlsOptions* t) {
         t->cert_file = certs_->client_cert();
         t->key_file = certs_->server_key();
       },
       "the client key " + certs_->server_key() + " is not the key of the certificate"},
      {"a missing key file",
       [&](TlsOptions* t) {
         t->cert_file = certs_->client_cert();
         t->key_file = missing;
       },
       "cannot read the client key " + missing},
      {"a certificate file that holds its key", [&](TlsOptions* t) { t->cert_file = both; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsOptions tls = TrustingTestCa();
    c.change(&tls);
    std::unique_ptr<RedisClient> client;
    const Status s = RedisClient::NewRedisClient("localhost", client_auth_->tls_port(), "", &client,
                                                 Options(tls));
    if (c.error.empty()) {
      ASSERT_TRUE(s.ok()) << s.ToString();
      EXPECT_TRUE(client->Ping().ok());
    } else {
      EXPECT_EQ(s.code(), Status::Code::kInvalidArgument) << s.ToString();
      EXPECT_NE(s.ToString().find(c.error), std::string::npos) << s.ToString();
    }
  }
}

TEST_F(Transports, InsecureSaysOnceThatCertificatesAreNotChecked) {
  TempDir reports;
  const auto run = RunQuarn({"-ip", "localhost", "-port", std::to_string(other_->tls_port()),
                             "-tls", "-insecure", "-reportPath", reports.path()});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::string line = "warning: -insecure: the server's certificate is not checked\n";
  EXPECT_EQ(run.err.find(line), 0u) << run.err;
  EXPECT_EQ(run.err.find(line, 1), std::string::npos) << run.err;
}

// A server that offers TLS 1.1 alone (openssl s_server, which allows it
// at security level 0) is refused with the reason.
TEST_F(Transports, AServerOfferingOnlyTls11IsRefused) {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(probe);
  const uint16_t port = ntohs(addr.sin_port);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    const std::string accept = "127.0.0.1:" + std::to_string(port);
    const std::string cert = certs_->server_cert();
    const std::string key = certs_->server_key();
    ::execlp("openssl", "openssl", "s_server", "-quiet", "-accept", accept.c_str(), "-cert",
             cert.c_str(), "-key", key.c_str(), "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Up when it accepts a connection.
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (up) {
    std::unique_ptr<RedisClient> client;
    const Status s =
        RedisClient::NewRedisClient("localhost", port, "", &client, Options(TrustingTestCa()));
    EXPECT_EQ(s.code(), Status::Code::kTls) << s.ToString();
    EXPECT_NE(s.ToString().find("the server offers no TLS version this client accepts (TLS 1.2 "
                                "or later)"),
              std::string::npos)
        << s.ToString();
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!up) GTEST_SKIP() << "openssl s_server did not start with -tls1_1 on this OpenSSL";
}

// A plain client at a TLS port is told so at once (not retried), with or
// without AUTH on the way.
TEST_F(Transports, APlainClientAtATlsPortIsToldToUseTls) {
  for (const std::string password : {"", "pw"}) {
    SCOPED_TRACE(password.empty() ? "no AUTH" : "AUTH");
    ConnectOptions options = Options();
    options.timeout = std::chrono::milliseconds(20000);
    std::unique_ptr<RedisClient> client;
    Status s =
        RedisClient::NewRedisClient("127.0.0.1", server_->tls_port(), password, &client, options);
    if (s.ok()) {
      // Without AUTH a plain client sends nothing while connecting; the
      // first request meets the TLS server.
      std::map<uint64_t, std::string> dbs;
      s = client->GetDatabases(&dbs);
    }
    EXPECT_EQ(s.code(), Status::Code::kTls) << s.ToString();
    EXPECT_FALSE(s.IsTransport());
    EXPECT_EQ(s.ToString().rfind("the server expects TLS (try -tls)", 0), 0u) << s.ToString();
  }
}

// A plain Redis port never answers a ClientHello (it waits for the end of
// an inline command), so the handshake ends at the time-out, with a line
// that says what is likely wrong.
TEST_F(Transports, ATlsClientAtAPlainPortFailsAtTheTimeOut) {
  ConnectOptions options = Options(TrustingTestCa());
  options.timeout = std::chrono::milliseconds(300);
  std::unique_ptr<RedisClient> client;
  Status s = RedisClient::NewRedisClient("127.0.0.1", server_->port(), "", &client, options);
  EXPECT_EQ(s.code(), Status::Code::kTimeout) << s.ToString();
  EXPECT_NE(s.ToString().find("TLS handshake"), std::string::npos) << s.ToString();
  EXPECT_NE(s.ToString().find("plain port"), std::string::npos) << s.ToString();
  // The server itself is fine for a plain client.
  options.tls = {};
  EXPECT_TRUE(RedisClient::NewRedisClient("127.0.0.1", server_->port(), "", &client, options).ok());
}

// A TLS stream cut in the middle of a reply breaks the client with a
// transport failure; a new connection carries on.
TEST_F(Transports, ATlsStreamCutMidReplyBreaksAndReconnects) {
  // Past the handshake's few kilobytes, inside the first SCAN page of ~100 KB.
  FaultProxy proxy(server_->tls_port(), [](int connection) {
    FaultProxy::Plan plan;
    if (connection == 0) plan.drop_after_server_bytes = 20000;
    return plan;
  });
  std::unique_ptr<RedisClient> client;
  Status s = RedisClient::NewRedisClient("127.0.0.1", proxy.port(), "", &client,
                                         Options(TrustingTestCa()));
  ASSERT_TRUE(s.ok()) << s.ToString();
  ASSERT_TRUE(client->Select(0).ok());
  client->SendScan(0, "*", 5000);
  uint64_t cursor = 0;
  std::vector<std::string> keys;
  s = client->ReceiveScan(&cursor, &keys);
  EXPECT_TRUE(s.IsTransport()) << s.ToString();
  EXPECT_EQ(s.code(), Status::Code::kClosed) << s.ToString();
  EXPECT_TRUE(keys.empty());
  // Broken: later requests give the same failure.
  EXPECT_EQ(client->Select(0).ToString(), s.ToString());

  ASSERT_TRUE(client->Reconnect().ok());
  std::map<std::string, Facts> facts;
  s = Walk(client.get(), &facts);
  ASSERT_TRUE(s.ok()) << s.ToString();
  EXPECT_EQ(facts.size(), static_cast<size_t>(kKeys));
  EXPECT_EQ(proxy.connections(), 2);
}

// Writing to a connection the server has closed must fail with a status,
// not kill the process with SIGPIPE (this test program does not ignore it).
TEST_F(Transports, WritingToAClosedConnectionRaisesNoSigpipe) {
  ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL);
  ConnectOptions unix_options = Options();
  unix_options.unix_path = SocketPath();
  struct Case {
    std::string name;
    std::string host;
    uint16_t port;
    ConnectOptions options;
  };
  const Case cases[] = {
      {"TCP", "127.0.0.1", server_->port(), Options()},
      {"unix socket", "", 0, unix_options},
      {"TLS", "127.0.0.1", server_->tls_port(), Options(TrustingTestCa())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<RedisClient> client;
    ASSERT_TRUE(RedisClient::NewRedisClient(c.host, c.port, "", &client, c.options).ok());
    // Answered, so the server has taken the connection in and kills it.
    ASSERT_TRUE(client->Select(0).ok());
    server_->Command({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
    // Megabytes of requests: the first bytes draw a reset, the rest meet it.
    for (int i = 0; i < 200000; ++i) client->SendTtl("some:key:of:a:certain:length");
    int64_t ttl = 0;
    Status s = client->ReceiveTtl(&ttl);
    EXPECT_TRUE(s.IsTransport()) << s.ToString();
  }
}

TEST_F(Transports, HostNamesAndIpv6) {
  RedisServer dual({"bind 127.0.0.1 ::1"});
  dual.Command({"SET", "a:1", "x"});
  for (const std::string host : {"localhost", "::1", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    std::unique_ptr<RedisClient> client;
    Status s = RedisClient::NewRedisClient(host, dual.port(), "", &client, Options());
    ASSERT_TRUE(s.ok()) << s.ToString();
    std::map<uint64_t, std::string> dbs;
    ASSERT_TRUE(client->GetDatabases(&dbs).ok());
    EXPECT_EQ(dbs.count(0), 1u);
  }
  // The binary goes through the same layer.
  TempDir reports;
  const auto run =
      RunQuarn({"-ip", "::1", "-port", dual.port_text(), "-reportPath", reports.path()});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  std::string report;
  EXPECT_TRUE(quarn_test::ReadFile(
      reports.path() + "/redis-analysis--:1:" + dual.port_text() + "-0.csv", &report));
  EXPECT_NE(report.find("a:*,1,"), std::string::npos) << report;
}

// A name that does not resolve is its own kind of failure, which the
// sweep does not dial again for; a refused connection is a transport
// fault, which it does.
TEST_F(Transports, UnknownHostsAndRefusedConnectionsAreTold) {
  std::unique_ptr<RedisClient> client;
  Status s = RedisClient::NewRedisClient("no-such-host.invalid", 6379, "", &client, Options());
  EXPECT_EQ(s.code(), Status::Code::kUnresolved) << s.ToString();
  EXPECT_FALSE(s.IsTransport());

  const quarn_test::RefusingPort refusing;
  s = RedisClient::NewRedisClient("127.0.0.1", refusing.port(), "", &client, Options());
  EXPECT_EQ(s.ToString(), "Connection refused");
  EXPECT_TRUE(s.IsTransport());

  const auto run = RunQuarn({"-ip", "no-such-host.invalid"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out.rfind("something wrong: ", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("Name or service not known"), std::string::npos) << run.out;
}

}  // namespace
