// Test helpers: a real redis-server on a free loopback port, a scripted fake
// server for replies a real one will not give on demand, and a way to run the
// quarn binary and collect what it printed.
#ifndef QUARN_TESTS_HARNESS_H_
#define QUARN_TESTS_HARNESS_H_

#include <hiredis/hiredis.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quarn_test {

// Whether this build runs under AddressSanitizer: every allocation carries
// red zones and freed memory is held back in quarantine, so resident sizes
// say nothing of quarn's own, and every round trip is slower and noisier.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// A temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

// A redis-server started for one test suite and stopped by its PID.
class RedisServer {
 public:
  // Starts redis-server with DEBUG allowed and no persistence, plus the
  // extra configuration lines (later lines win). With tls_port, it also
  // listens for TLS on a second free port (the config must name the
  // certificate files). Aborts the test program when no server comes up.
  // With sentinel, it runs as a Sentinel (redis-server --sentinel), whose
  // config must monitor a primary.
  explicit RedisServer(const std::vector<std::string>& config = {}, bool tls_port = false,
                       bool sentinel = false);
  ~RedisServer();

  uint16_t port() const { return port_; }
  uint16_t tls_port() const { return tls_port_; }
  std::string port_text() const { return std::to_string(port_); }

  // Sends a command on the server's own seeding connection (binary safe).
  // A transport failure aborts the test program.
  Reply Command(const std::vector<std::string>& args);

  // Kills the server at once (SIGKILL), as a crash would.
  void Kill();
  // Starts it again on the same port, from the same folder, so that it
  // loads the RDB file a SAVE left there.
  void Restart();

 private:
  bool Launch();

  TempDir dir_;
  std::vector<std::string> config_;
  uint16_t port_ = 0;
  bool with_tls_ = false;
  bool sentinel_ = false;
  uint16_t tls_port_ = 0;
  pid_t pid_ = -1;
  redisContext* conn_ = nullptr;
};

// Certificates made with the openssl command when constructed, in a
// temporary folder: a CA, and signed by it a server certificate for
// localhost and 127.0.0.1, a client certificate, an expired server
// certificate (same names), and one for other.example only. Aborts the test
// program when openssl fails.
class TestCertificates {
 public:
  TestCertificates();

  const std::string& dir() const { return dir_.path(); }
  // PEM file paths.
  std::string ca() const { return dir() + "/ca.crt"; }
  std::string server_cert() const { return dir() + "/server.crt"; }
  std::string server_key() const { return dir() + "/server.key"; }
  std::string client_cert() const { return dir() + "/client.crt"; }
  std::string client_key() const { return dir() + "/client.key"; }
  std::string expired_cert() const { return dir() + "/expired.crt"; }
  std::string expired_key() const { return dir() + "/expired.key"; }
  std::string other_cert() const { return dir() + "/other.crt"; }
  std::string other_key() const { return dir() + "/other.key"; }

  // redis-server configuration lines for a TLS port serving cert and key,
  // trusting the CA for client certificates, which it requires when
  // auth_clients.
  std::vector<std::string> ServerConfig(const std::string& cert, const std::string& key,
                                        bool auth_clients) const;

 private:
  TempDir dir_;
};

// The hash slot of a key as Redis Cluster computes it: CRC16 (XMODEM) of
// the key, or of the text inside its first non-empty {...}, modulo 16384.
uint16_t KeySlot(const std::string& key);

// A Redis Cluster of real redis-servers on free loopback ports, formed by
// the fixture itself: the primaries get the 16384 slots in even ranges
// (CLUSTER ADDSLOTSRANGE), all nodes are met (CLUSTER MEET) and each
// primary gets its replicas (CLUSTER REPLICATE). The constructor returns
// once every node reports cluster_state:ok and knows every replica. Aborts
// the test program when the cluster does not form in time.
class RedisCluster {
 public:
  // With tls, every node also listens for TLS on its tls_port(); the
  // config must then name the certificates (and tls-cluster for the bus).
  RedisCluster(int primaries, int replicas_each, const std::vector<std::string>& config = {},
               bool tls = false);

  // The nodes as started: primary(i) served range i of the slots, replica(i, j)
  // followed it. Roles change with failovers; the indexes do not.
  RedisServer& primary(size_t i) { return *primaries_[i]; }
  RedisServer& replica(size_t i, size_t j) { return *replicas_[i][j]; }
  size_t primaries() const { return primaries_.size(); }
  // The index of the primary that was given slot at the start.
  size_t ShardOf(uint16_t slot) const;
  // The first slot of range i: i * 16384 / primaries.
  uint32_t FirstSlot(size_t i) const {
    return static_cast<uint32_t>(i * 16384 / primaries_.size());
  }
  // The node of shard i that is primary now, after failovers too.
  RedisServer& CurrentPrimary(size_t i);
  // Sends a command about key (args[1]) to the primary of its slot now.
  Reply KeyCommand(const std::vector<std::string>& args);

  // Waits until every primary's writes reached its replicas (WAIT), and
  // until every node reports cluster_state:ok and every replica online in
  // CLUSTER SHARDS (the health gossiped lags the data).
  void Settle();

 private:
  std::vector<std::unique_ptr<RedisServer>> primaries_;
  std::vector<std::vector<std::unique_ptr<RedisServer>>> replicas_;
};

// What one run of the quarn binary left.
struct Run {
  int status = -1;  // exit status, or -1 when killed by a signal
  int signal = 0;   // the signal that killed it, if one did
  std::string out;
  std::string err;
  // The peak resident set (wait4's ru_maxrss) in KiB: of quarn, or of the
  // test process when it was started, whichever is larger.
  long max_rss_kb = 0;
};

// The path of the quarn binary under test.
std::string QuarnBinary();

// Runs the quarn binary with args (and NAME=VALUE entries added to its
// environment) and waits for it. A non-zero address_space limits the
// process's address space (RLIMIT_AS) to that many bytes.
Run RunQuarn(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
             uint64_t address_space = 0);

// The quarn binary running in the background.
class QuarnProcess {
 public:
  explicit QuarnProcess(const std::vector<std::string>& args,
                        const std::vector<std::string>& env = {}, uint64_t address_space = 0);
  ~QuarnProcess();
  // Sends signo to the process (before Wait).
  void Signal(int signo);
  pid_t pid() const { return pid_; }
  Run Wait();

 private:
  TempDir dir_;
  pid_t pid_ = -1;
};

// Runs the quarn binary with its stderr on a pseudo-terminal of the given
// width in columns (0: the default size) and stdout on /dev/null, or with
// stdout_on_terminal the other way round; returns the exit status (-1 when
// killed by a signal) and stores what the terminal showed.
int RunOnTerminal(const std::vector<std::string>& args, int columns, std::string* terminal,
                  bool stdout_on_terminal = false);

// A loopback port that refuses every connection for as long as this
// lives: bound and never listening, so that no other process (another
// test's server) can take it meanwhile, as it could a port just freed.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A listener on a free loopback port that accepts every connection and
// never writes a byte: a peer that is no Redis server, or one that hangs.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();

  uint16_t port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }
  // Connections accepted so far.
  int connections() const { return connections_; }

 private:
  void Serve();

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A TCP proxy on a free loopback port in front of a server, which breaks
// connections on purpose. Connections are numbered from 0 as accepted, and
// served one at a time, or side by side when made concurrent (a client
// with two connections open at once).
class FaultProxy {
 public:
  struct Plan {
    // Close both sides as soon as the client's bytes hold this text, before
    // forwarding them; empty for never.
    std::string drop_when_client_sends;
    int occurrence = 1;  // ...for the occurrence-th time
    // Close both sides after forwarding this many bytes of the server's
    // replies, cutting a reply short; -1 for never.
    long long drop_after_server_bytes = -1;
  };
  using Planner = std::function<Plan(int connection)>;

  FaultProxy(uint16_t upstream_port, Planner planner, bool concurrent = false);
  ~FaultProxy();

  uint16_t port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }
  int connections() const { return connections_; }

 private:
  void Serve();
  void Relay(int client, const Plan& plan);

  uint16_t upstream_port_;
  Planner planner_;
  bool concurrent_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::vector<std::thread> relays_;  // when concurrent, one a connection
};

// A reply's text: a string, status or error's bytes, nothing otherwise.
std::string ReplyText(const Reply& r);

// Sends cmd to s, failing the test (fatally, within the caller's scope)
// when the reply is an error.
void Ok(RedisServer& s, const std::vector<std::string>& cmd);

// Sends commands (the Redis protocol's bytes, as many as wanted) to the
// server on port through `redis-cli --pipe`, the fast way to seed millions
// of keys. Aborts the test program when redis-cli fails or a command got
// an error reply.
void PipeCommands(uint16_t port, const std::string& resp);

// Appends one command, in the Redis protocol, to *resp.
void AppendCommand(const std::vector<std::string_view>& args, std::string* resp);

// The content of a file, or nothing when it cannot be read.
bool ReadFile(const std::string& path, std::string* content);
void WriteFile(const std::string& path, const std::string& content);
bool Exists(const std::string& path);
std::vector<std::string> ListDir(const std::string& path);
// The reports a run left in folder, by file name; the JSON one without the
// fields that differ between any two runs (when it started, how long it
// took).
std::map<std::string, std::string> ReportsOf(const std::string& folder);

// A server on a free loopback port that reads commands as the Redis protocol
// frames them and answers each through a script. The script gets the command
// and returns the raw bytes to send; it may set *close to drop the
// connection after sending them.
class FakeServer {
 public:
  using Script = std::function<std::string(const std::vector<std::string>& command, bool* close)>;

  explicit FakeServer(Script script);
  ~FakeServer();

  uint16_t port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }

  // Every command received so far, in order.
  std::vector<std::vector<std::string>> Commands();

 private:
  void Serve();
  void ServeConnection(int fd);

  Script script_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::vector<std::string>> commands_;
  std::thread thread_;
};

// Replies in the Redis protocol, for fake scripts.
std::string Bulk(const std::string& s);
std::string Int(long long v);
std::string Error(const std::string& msg);
std::string Array(const std::vector<std::string>& encoded_elements);
std::string ScanReply(const std::string& cursor, const std::vector<std::string>& keys);
std::string DebugReply(unsigned long long serialized_length);
std::string KeyspaceReply(const std::vector<int>& dbs);

// The run_id a FakeRedis gives in INFO server: it never restarts.
inline constexpr char kFakeRunId[] = "fa4e00000000000000000000000000000000fa4e";

// A keyspace a FakeServer script serves like Redis would: pages by database
// and cursor, a TTL of -1 and a serialized length (DEBUG OBJECT) or memory
// usage (MEMORY USAGE) of 10 for every key unless told otherwise, and
// kFakeRunId in INFO server. `hook`
// sees every command first and may answer it.
struct FakeRedis {
  struct Page {
    std::string next;  // the cursor the page's reply gives
    std::vector<std::string> keys;
  };
  using Hook = std::function<std::optional<std::string>(const std::vector<std::string>&, bool*)>;

  std::map<int, std::map<std::string, Page>> pages;
  std::map<std::string, long long> ttl;
  Hook hook;
  int selected = 0;

  std::string Handle(const std::vector<std::string>& cmd, bool* close);
};

// A parsed CSV file, RFC 4180 quoting.
std::vector<std::vector<std::string>> ParseCsv(const std::string& text);

}  // namespace quarn_test

#endif  // QUARN_TESTS_HARNESS_H_
