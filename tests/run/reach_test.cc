// The binary reaching a server every way an operator does: TCP, TLS (with
// and without a client certificate), a Unix socket and a URI give the same
// reports; certificate failures are clear; a user who may not run INFO
// still gets every database swept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/harness.h"

namespace {

using quarn_test::Exists;
using quarn_test::ReadFile;
using quarn_test::RedisServer;
using quarn_test::RunQuarn;
using quarn_test::TempDir;
using quarn_test::TestCertificates;

class Reach : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new TestCertificates();
    sock_dir_ = new TempDir();
    std::vector<std::string> config =
        certs_->ServerConfig(certs_->server_cert(), certs_->server_key(), false);
    config.push_back("unixsocket " + Socket());
    config.push_back("unixsocketperm 700");
    config.push_back("user sweeper on >p@ss:w%rd ~* +@all");
    config.push_back("user limited on >pw ~* +@all -@dangerous");
    server_ = new RedisServer(config, true);
    strict_ = new RedisServer(
        certs_->ServerConfig(certs_->server_cert(), certs_->server_key(), true), true);
    expired_ = new RedisServer(
        certs_->ServerConfig(certs_->expired_cert(), certs_->expired_key(), false), true);
    other_ = new RedisServer(certs_->ServerConfig(certs_->other_cert(), certs_->other_key(), false),
                             true);
    for (RedisServer* s : {server_, strict_}) {
      for (const int db : {0, 3}) {
        s->Command({"SELECT", std::to_string(db)});
        for (int i = 0; i < 2000; ++i) {
          const std::string key = "p" + std::to_string(i % 7) + ":" + std::to_string(i);
          s->Command({"SET", key, std::string(static_cast<size_t>(i % 200), 'v')});
        }
      }
      s->Command({"SELECT", "0"});
    }
  }
  static void TearDownTestSuite() {
    delete other_;
    delete expired_;
    delete strict_;
    delete server_;
    delete sock_dir_;
    delete certs_;
  }

  static std::string Socket() { return sock_dir_->path() + "/redis.sock"; }

  // The reports of one run: the database 0 and 3 files, named with id.
  static std::string Reports(const std::string& dir, const std::string& id) {
    std::string all;
    for (const char* db : {"0", "3"}) {
      std::string text;
      EXPECT_TRUE(ReadFile(dir + "/redis-analysis-" + id + "-" + db + ".csv", &text))
          << id << " " << db;
      all += text;
    }
    return all;
  }

  static TestCertificates* certs_;
  static TempDir* sock_dir_;
  static RedisServer* server_;
  static RedisServer* strict_;
  static RedisServer* expired_;
  static RedisServer* other_;
};

TestCertificates* Reach::certs_ = nullptr;
TempDir* Reach::sock_dir_ = nullptr;
RedisServer* Reach::server_ = nullptr;
RedisServer* Reach::strict_ = nullptr;
RedisServer* Reach::expired_ = nullptr;
RedisServer* Reach::other_ = nullptr;

TEST_F(Reach, EveryTransportGivesTheSameReports) {
  TempDir tcp;
  ASSERT_EQ(RunQuarn({"-port", server_->port_text(), "-reportPath", tcp.path()}).status, 0);
  const std::string want = Reports(tcp.path(), "127.0.0.1-" + server_->port_text());
  ASSERT_FALSE(want.empty());

  const std::string tls_port = std::to_string(server_->tls_port());
  const std::string strict_port = std::to_string(strict_->tls_port());
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string id;  // the reports' names
  };
  const std::vector<Case> cases = {
      {"TLS", {"-tls", "-cacert", certs_->ca(), "-port", tls_port}, "127.0.0.1-" + tls_port},
      {"TLS to localhost",
       {"-tls", "-cacert", certs_->ca(), "-ip", "localhost", "-p", tls_port},
       "localhost-" + tls_port},
      {"TLS, client certificate",
       {"--tls", "--cacert", certs_->ca(), "--cert", certs_->client_cert(), "--key",
        certs_->client_key(), "-port", strict_port},
       "127.0.0.1-" + strict_port},
      {"Unix socket", {"-socket", Socket()}, "redis.sock"},
      {"Unix socket, short", {"-s", Socket()}, "redis.sock"},
      // The password holds '@', ':' and '%', percent-encoded.
      {"URI",
       {"-uri", "redis://sweeper:p%40ss%3Aw%25rd@127.0.0.1:" + server_->port_text()},
       "127.0.0.1-" + server_->port_text()},
      {"TLS URI",
       {"-u", "rediss://127.0.0.1:" + tls_port, "-cacert", certs_->ca()},
       "127.0.0.1-" + tls_port},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-reportPath", dir.path()});
    const quarn_test::Run run = RunQuarn(args);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(Reports(dir.path(), c.id), want);
    EXPECT_EQ(run.err.find("p@ss"), std::string::npos);
  }
}

TEST_F(Reach, AUriDatabaseAndOptionsBesideIt) {
  TempDir dir;
  // The URI names database 3 and a wrong port; -port beside it wins.
  const quarn_test::Run run = RunQuarn(
      {"-uri", "redis://127.0.0.1:1/3", "-port", server_->port_text(), "-reportPath", dir.path()});
  ASSERT_EQ(run.status, 0) << run.out;
  const std::vector<std::string> files = quarn_test::ListDir(dir.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], "redis-analysis-127.0.0.1-" + server_->port_text() + "-3.csv");

  // A malformed URI does not repeat the password it may hold.
  const quarn_test::Run bad = RunQuarn({"-uri", "redis://u:secret@host:99999"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err.find("secret"), std::string::npos) << bad.err;
  EXPECT_EQ(RunQuarn({"-socket", Socket(), "-port", "1"}).status, 2);
  EXPECT_EQ(RunQuarn({"-socket", Socket(), "-tls"}).status, 2);
}

TEST_F(Reach, CertificateFailuresSayWhyWithoutAReportFolder) {
  struct Case {
    std::string name;
    RedisServer* server;
    std::vector<std::string> extra;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"unknown CA", server_, {}, "not signed by a CA this client trusts"},
      {"expired", expired_, {"-cacert", certs_->ca()}, "expired"},
      {"another name", other_, {"-cacert", certs_->ca()}, "not issued for 127.0.0.1"},
      {"no client certificate", strict_, {"-cacert", certs_->ca()}, "client certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> args = {
        "-tls",     "-port", std::to_string(c.server->tls_port()), "-reportPath", dir.path() + "/r",
        "-timeout", "5"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const quarn_test::Run run = RunQuarn(args);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_TRUE(run.out.starts_with("something wrong: cannot connect to 127.0.0.1:")) << run.out;
    EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
    EXPECT_FALSE(Exists(dir.path() + "/r"));
    if (c.name != "no client certificate") {
      // -insecure skips the checks of the server's certificate.
      args.push_back("-insecure");
      const quarn_test::Run insecure = RunQuarn(args);
      EXPECT_EQ(insecure.status, 0) << insecure.out;
    }
  }
}

TEST_F(Reach, AUserWithoutInfoGetsEveryDatabaseSwept) {
  TempDir with_info, without;
  // Without @dangerous there is no DEBUG either: sizes are MEMORY USAGE.
  ASSERT_EQ(
      RunQuarn({"-port", server_->port_text(), "-reportPath", with_info.path(), "-size", "memory"})
          .status,
      0);
  const quarn_test::Run run = RunQuarn({"-port", server_->port_text(), "-user", "limited", "-a",
                                        "pw", "-reportPath", without.path()});
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.err.find("INFO is refused"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("SELECT and DBSIZE"), std::string::npos) << run.err;
  const std::string id = "127.0.0.1-" + server_->port_text();
  EXPECT_EQ(Reports(without.path(), id), Reports(with_info.path(), id));
  EXPECT_EQ(quarn_test::ListDir(without.path()).size(), 2u);
}

}  // namespace
