/*
 * Starts the processes and loopback peers that tests run against: redis servers and clusters, the
 * quarn binary, and in-process TCP servers that stay silent, answer from a script, or relay and
 * cut traffic. Children go through Spawn, except the one on a pseudo-terminal, and their output
 * lands in files inside a temporary directory that are read back afterwards. Failed setup steps
 * end in Die, so callers have no error path to handle. The in-process servers run an accept loop
 * on their own thread, which polls in 50 ms steps so that a destructor can set stop_ and join it
 * before closing the listening socket. The RESP builders near the end produce the bytes that
 * FakeRedis returns as replies.
 */
#include "tests/harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

extern char** environ;

namespace quarn_test {

namespace {

// Aborts the whole test program rather than failing one test, which lets constructors and helpers
// that return values use it. No destructors run after it, so temporary directories stay on disk
// for inspection.
[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "test harness: %s\n", msg.c_str());
  std::abort();
}

// The port field stays 0 from the zeroed address, which makes the kernel choose a free port;
// getsockname then reads the choice back into port. The caller owns the returned descriptor.
int ListenLoopback(uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("bind");
  // From here on the kernel completes handshakes by itself, so a client that connects before the
  // serving thread reaches accept waits in the backlog instead of being refused.
  if (::listen(fd, 16) != 0) Die("listen");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// One send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
// peer into an error return; without it SIGPIPE would end the test program. A size of 0 succeeds
// without a call.
bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A port the kernel just handed out for loopback and took back; another
// process could still take it first, which RedisServer handles by retrying.
uint16_t FreePort() {
  uint16_t port = 0;
  ::close(ListenLoopback(&port));
  return port;
}

// How a child is started. kSpawn: posix_spawn, which runs the child on the
// test's own memory until it execs, so that the kernel's peak resident
// size of the child (wait4's ru_maxrss) starts from the test's peak, which
// can be far above the child's. kFork: a copy of the test's memory as it is
// now (a few MB), so that ru_maxrss is at most the larger of that and the
// child's own peak.
enum class Start { kSpawn, kFork };

// Starts args[0] (searched in PATH, a path with kFork) with stdin from in
// and stdout and stderr into the files out and err. With address_space
// (kFork only), its address space is limited to that many bytes
// (RLIMIT_AS).
pid_t Spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err,
            const std::vector<std::string>& env = {}, const std::string& in = "/dev/null",
            Start start = Start::kSpawn, uint64_t address_space = 0) {
  // The child's environment is the test's own, minus the variables that env sets again, plus env.
  // The pointers refer to strings in environ and env, both of which outlive this call.
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // The name keeps its '='. Without it an inherited HO=1 would be dropped when env holds
    // HOME=/x, because "HO" is a prefix of that entry.
    const std::string_view name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string& add : env) replaced = replaced || add.rfind(name, 0) == 0;
    if (!replaced) envp.push_back(*e);
  }
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // Both arrays are complete before the fork below, because the child of a threaded process must
  // not allocate memory.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // A memory limit forces the fork path whatever start says, since posix_spawn has no step that
  // sets a resource limit in the child.
  if (start == Start::kFork || address_space > 0) {
    // Only async-signal-safe calls after fork: the test may run threads.
    if (args[0].find('/') == std::string::npos) Die("kFork needs a path: " + args[0]);
    // What the test freed (the commands that seeded a server) goes back
    // to the system first, so that the copy is small.
    ::malloc_trim(0);
    const pid_t pid = ::fork();
    if (pid < 0) Die("fork");
    if (pid == 0) {
      const int fds[3] = {::open(in.c_str(), O_RDONLY),
                          ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
                          ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)};
      // Moves the three files onto descriptors 0, 1 and 2. A file that opened above 2 is closed
      // after the copy so that the program does not inherit it twice.
      for (int i = 0; i < 3; ++i) {
        // Nothing can be reported from here except an exit status. 127 is what shells use for a
        // command that cannot be run, and the parent sees it through waitpid.
        if (fds[i] < 0 || ::dup2(fds[i], i) < 0) ::_exit(127);
        if (fds[i] > 2) ::close(fds[i]);
      }
      // Set last, after the files are open, and kept across execve, so the limit holds for the new
      // program from its first instruction.
      if (address_space > 0) {
        const rlimit limit{address_space, address_space};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(127);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    return pid;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Each file is opened directly at its target descriptor number, so no dup2 or close is needed on
  // this path.
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  // Returns the error number itself and does not set errno, which is why strerror gets rc below.
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) Die("cannot start " + args[0] + ": " + std::strerror(rc));
  return pid;
}

}  // namespace

TempDir::TempDir() {
  // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
  // place.
  char tmpl[] = "/tmp/quarn-test-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Each attempt picks new ports, since losing a port to another process is a failure that a retry
// can cure. A bad line in config fails all five attempts and ends in Die with the log.
RedisServer::RedisServer(const std::vector<std::string>& config, bool tls_port, bool sentinel)
    : config_(config), with_tls_(tls_port), sentinel_(sentinel) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort();
    if (with_tls_) tls_port_ = FreePort();
    if (Launch()) return;
  }
  std::string log;
  // Spawn truncates out.log on each start, so this is the output of the last attempt only.
  ReadFile(dir_.path() + "/out.log", &log);
  Die("redis-server did not start: " + log);
}

// Writes the configuration, starts the server and returns true once it answers a PING. On success
// pid_ and conn_ are set; on failure the child has been reaped and pid_ is -1. The ports are the
// caller's choice, which lets Restart come back on the same ones.
bool RedisServer::Launch() {
  const std::string conf = dir_.path() + "/redis.conf";
  std::ofstream f(conf);
  f << "port " << port_ << "\nbind 127.0.0.1\nsave \"\"\nappendonly no\n"
    << "dir " << dir_.path() << "\nenable-debug-command yes\n";
  if (with_tls_) f << "tls-port " << tls_port_ << "\n";
  // The caller's lines follow the defaults, so a simple directive given again here overrides the
  // one above.
  for (const std::string& line : config_) f << line << "\n";
  // Flushes the file before the server is started; otherwise it could read a truncated
  // configuration.
  f.close();
  std::vector<std::string> argv = {"redis-server", conf};
  if (sentinel_) argv.push_back("--sentinel");
  pid_ = Spawn(argv, dir_.path() + "/out.log", dir_.path() + "/err.log");

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int wstatus;
    // Looked at before connecting: if the port belongs to another process, our server exits, and a
    // PING could otherwise reach that process and pass for success.
    if (::waitpid(pid_, &wstatus, WNOHANG) == pid_) {
      pid_ = -1;  // exited: most likely the port was taken meanwhile
      return false;
    }
    redisContext* c = redisConnect("127.0.0.1", port_);
    if (c != nullptr && c->err == 0) {
      // A null reply means that the connection broke before an answer came. It counts as not
      // ready, and the loop tries again with a new connection.
      Reply r(static_cast<redisReply*>(redisCommand(c, "PING")));
      // NOAUTH (requirepass) also means it is up; LOADING does not.
      if (r != nullptr &&
          !(r->type == REDIS_REPLY_ERROR && std::string(r->str).rfind("LOADING", 0) == 0)) {
        // The connection that got the answer is kept for Command and is freed by Kill or the
        // destructor.
        conn_ = c;
        return true;
      }
    }
    // Reached after a failed connect and after a LOADING reply. A context with err set is still
    // allocated and has to be freed.
    if (c != nullptr) redisFree(c);
    ::usleep(20000);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // The process has been reaped and the kernel may reuse its number, so no later kill may see it.
  pid_ = -1;
  return false;
}

// Simulates a crash: SIGKILL leaves the server no chance to save or to close its clients properly.
// The port numbers and the directory are kept for Restart.
void RedisServer::Kill() {
  if (conn_ != nullptr) redisFree(conn_);
  conn_ = nullptr;
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

// Meant to follow Kill, because Launch overwrites pid_ and conn_ and a server still running would
// be lost. The port does not change, so clients can reconnect to the address they already know.
void RedisServer::Restart() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (Launch()) return;
    ::usleep(50000);  // the old socket may linger a moment
  }
  Die("redis-server did not start again");
}

// Waits for the process to end before the members are destroyed, so the server no longer writes
// into dir_ while that is being removed.
RedisServer::~RedisServer() {
  if (conn_ != nullptr) redisFree(conn_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Lengths are passed along with the pointers, so arguments may hold zero bytes and spaces. An
// error reply from the server is returned to the caller; only a broken connection is fatal. It
// needs a live server, as conn_ is null between Kill and a successful Restart.
Reply RedisServer::Command(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (const std::string& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  Reply r(static_cast<redisReply*>(
      redisCommandArgv(conn_, static_cast<int>(argv.size()), argv.data(), lens.data())));
  if (r == nullptr) Die(std::string("seeding connection failed: ") + conn_->errstr);
  return r;
}

namespace {

// Runs one openssl command to its end. Its output files are overwritten by the next command, so
// the error text must be read here, at the point of failure.
void RunOpenssl(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = Spawn(argv, dir + "/openssl.out", dir + "/openssl.err");
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
    std::string err;
    ReadFile(dir + "/openssl.err", &err);
    std::string cmd;
    for (const std::string& a : argv) cmd += a + " ";
    Die("failed: " + cmd + "\n" + err);
  }
}

}  // namespace

TestCertificates::TestCertificates() {
  const std::string& d = dir();
  // EC keys: made in milliseconds, where RSA ones take a while.
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes"};
  auto request = [&](const std::string& name, const std::string& cn) {
    std::vector<std::string> args = {"req"};
    args.insert(args.end(), ec.begin(), ec.end());
    args.insert(args.end(), {"-keyout", d + "/" + name + ".key", "-out", d + "/" + name + ".csr",
                             "-subj", "/CN=" + cn});
    RunOpenssl(d, args);
  };
  std::vector<std::string> ca = {"req", "-x509"};
  ca.insert(ca.end(), ec.begin(), ec.end());
  ca.insert(ca.end(), {"-keyout", d + "/ca.key", "-out", d + "/ca.crt", "-days", "30", "-subj",
                       "/CN=quarn test CA"});
  RunOpenssl(d, ca);
  // The extensions are given at signing time, because x509 -req does not copy them from the
  // request by default.
  WriteFile(d + "/server.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  WriteFile(d + "/other.ext", "subjectAltName=DNS:other.example\n");
  WriteFile(d + "/client.ext", "extendedKeyUsage=clientAuth\n");
  auto sign = [&](const std::string& name, const std::string& ext) {
    RunOpenssl(d, {"x509", "-req", "-in", d + "/" + name + ".csr", "-CA", d + "/ca.crt", "-CAkey",
                   d + "/ca.key", "-CAcreateserial", "-out", d + "/" + name + ".crt", "-days", "30",
                   "-extfile", d + "/" + ext});
  };
  request("server", "localhost");
  sign("server", "server.ext");
  request("other", "other.example");
  sign("other", "other.ext");
  request("client", "quarn client");
  sign("client", "client.ext");
  // x509 -req only signs from now on; "openssl ca" takes any window.
  request("expired", "localhost");
  ::mkdir((d + "/ca-db").c_str(), 0700);
  // "openssl ca" keeps a database of what it issued and needs these files beforehand: an index,
  // which may be empty, and the next serial number in hexadecimal.
  WriteFile(d + "/ca-db/index.txt", "");
  WriteFile(d + "/ca-db/serial", "1000\n");
  // The $dir references are expanded by openssl, not here. The policy asks for a common name only,
  // and the names in [ext] equal those in server.ext, so the dates are what sets this certificate
  // apart from the server's.
  WriteFile(d + "/ca.cnf", "[ca]\ndefault_ca = d\n[d]\ndir = " + d +
                               "/ca-db\ndatabase = $dir/index.txt\nnew_certs_dir = $dir\n"
                               "serial = $dir/serial\ndefault_md = sha256\npolicy = p\n"
                               "x509_extensions = ext\n[p]\ncommonName = supplied\n"
                               "[ext]\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n");
  // With -batch openssl asks for no confirmation, which it could not get because stdin is
  // /dev/null.
  RunOpenssl(d, {"ca", "-batch", "-config", d + "/ca.cnf", "-cert", d + "/ca.crt", "-keyfile",
                 d + "/ca.key", "-in", d + "/expired.csr", "-out", d + "/expired.crt", "-startdate",
                 "20200101000000Z", "-enddate", "20200201000000Z"});
}

// Returns configuration lines for a RedisServer created with tls_port set; cert and key are file
// paths. With auth_clients the server demands a client certificate signed by the same CA.
std::vector<std::string> TestCertificates::ServerConfig(const std::string& cert,
                                                        const std::string& key,
                                                        bool auth_clients) const {
  return {"tls-cert-file " + cert, "tls-key-file " + key, "tls-ca-cert-file " + ca(),
          std::string("tls-auth-clients ") + (auth_clients ? "yes" : "no")};
}

// Computes the Redis Cluster slot of a key: CRC16 modulo 16384. If the key has a non-empty part in
// braces, only that part is hashed, so "{u1}.a" and "{u1}.b" share a slot.
uint16_t KeySlot(const std::string& key) {
  std::string_view hashed = key;
  if (const size_t open = key.find('{'); open != std::string::npos) {
    // The first '}' after the first '{' counts: "x{a}{b}" hashes "a". With "x{}y" or with no
    // closing brace the whole key is hashed.
    const size_t close = key.find('}', open + 1);
    if (close != std::string::npos && close > open + 1) {
      hashed = std::string_view(key).substr(open + 1, close - open - 1);
    }
  }
  // CRC16 with polynomial 0x1021, start value 0 and the highest bit first. For the key "a" it ends
  // at 0x7C87, which is 31879, and 31879 % 16384 gives slot 15495.
  uint16_t crc = 0;
  for (const char c : hashed) {
    crc ^= static_cast<uint16_t>(static_cast<uint8_t>(c) << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  }
  return crc % 16384;
}

namespace {

// A reply without text, such as nil or an integer, gives an empty string.
std::string Text(const Reply& r) { return r->str == nullptr ? "" : std::string(r->str, r->len); }

// Polls until done() holds, for at most 30 s.
void WaitFor(const std::string& what, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    // Checked only after done() has failed, so the condition is tried at least once. The text in
    // what completes this sentence, as in "the cluster did not meet".
    if (std::chrono::steady_clock::now() > deadline) Die("the cluster did not " + what);
    ::usleep(50000);
  }
}

// Whether every "health" field in a CLUSTER SHARDS reply says online.
bool AllOnline(const redisReply* r) {
  // Ends the recursion: a value that is not an array has no fields of its own and so cannot
  // contradict the result.
  if (r->type != REDIS_REPLY_ARRAY) return true;
  for (size_t i = 0; i < r->elements; ++i) {
    const redisReply* e = r->element[i];
    // Field names and values alternate in a flat array, so the value of "health" is the next
    // element. The bound check covers an array that ends with the name.
    if (e->type == REDIS_REPLY_STRING && std::string_view(e->str, e->len) == "health" &&
        i + 1 < r->elements) {
      const redisReply* v = r->element[i + 1];
      if (std::string_view(v->str, v->len) != "online") return false;
    }
    if (!AllOnline(e)) return false;
  }
  return true;
}

}  // namespace

// Forms a cluster step by step: start all nodes, give each primary its slots, introduce the nodes,
// attach the replicas, then Settle. The waits in between matter, because CLUSTER REPLICATE fails
// on a node that has not yet heard of the primary it names.
RedisCluster::RedisCluster(int primaries, int replicas_each, const std::vector<std::string>& config,
                           bool tls) {
  // Borrowed pointers; primaries_ and replicas_ own the servers. Entries match bus_ports by index.
  // Two primaries with one replica each give primary 0, its replica, primary 1, its replica.
  std::vector<RedisServer*> all;
  std::vector<uint16_t> bus_ports;
  auto start = [&] {
    // The bus port is chosen too: the default, the port + 10000, may be
    // taken or beyond 65535.
    const uint16_t bus = FreePort();
    // No wait before a replica's first sync, and pings among the nodes
    // at least every second, which carry the replicas' health.
    std::vector<std::string> lines = {"cluster-enabled yes", "cluster-config-file nodes.conf",
                                      "cluster-port " + std::to_string(bus),
                                      "repl-diskless-sync-delay 0", "cluster-node-timeout 2000"};
    lines.insert(lines.end(), config.begin(), config.end());
    auto server = std::make_unique<RedisServer>(lines, tls);
    all.push_back(server.get());
    bus_ports.push_back(bus);
    return server;
  };
  for (int i = 0; i < primaries; ++i) {
    primaries_.push_back(start());
    replicas_.emplace_back();
    for (int j = 0; j < replicas_each; ++j) replicas_.back().push_back(start());
  }
  for (int i = 0; i < primaries; ++i) {
    const int first = static_cast<int>(FirstSlot(i));
    // Each range ends just before the next primary's first slot, and the last one runs to 16383,
    // the highest slot, so no gap is left at the end.
    const int last = i + 1 < primaries ? static_cast<int>(FirstSlot(i + 1)) - 1 : 16383;
    Reply r = primaries_[i]->Command(
        {"CLUSTER", "ADDSLOTSRANGE", std::to_string(first), std::to_string(last)});
    if (r->type == REDIS_REPLY_ERROR) Die("CLUSTER ADDSLOTSRANGE: " + Text(r));
  }
  // Only the first node is told about the others; gossip on the bus spreads the rest. The bus port
  // is passed explicitly because it does not follow from the client port here.
  for (size_t k = 1; k < all.size(); ++k) {
    Reply r = all[0]->Command(
        {"CLUSTER", "MEET", "127.0.0.1", all[k]->port_text(), std::to_string(bus_ports[k])});
    if (r->type == REDIS_REPLY_ERROR) Die("CLUSTER MEET: " + Text(r));
  }
  WaitFor("meet", [&] {
    for (RedisServer* node : all) {
      const std::string nodes = Text(node->Command({"CLUSTER", "NODES"}));
      // CLUSTER NODES prints one line for each known node, including the one asked, so a node that
      // knows everybody prints at least all.size() lines.
      if (static_cast<size_t>(std::count(nodes.begin(), nodes.end(), '\n')) < all.size()) {
        return false;
      }
    }
    return true;
  });
  for (int i = 0; i < primaries; ++i) {
    const std::string id = Text(primaries_[i]->Command({"CLUSTER", "MYID"}));
    for (auto& replica : replicas_[i]) {
      Reply r = replica->Command({"CLUSTER", "REPLICATE", id});
      if (r->type == REDIS_REPLY_ERROR) Die("CLUSTER REPLICATE: " + Text(r));
    }
  }
  WaitFor("sync its replicas", [&] {
    for (auto& group : replicas_) {
      for (auto& replica : group) {
        const std::string info = Text(replica->Command({"INFO", "replication"}));
        // The link is reported as up only once the replica has finished its first sync with the
        // primary.
        if (info.find("master_link_status:up") == std::string::npos) return false;
      }
    }
    return true;
  });
  Settle();
}

// Advances while the next shard starts at or before slot, so a slot equal to FirstSlot(1) belongs
// to shard 1. The last shard takes whatever remains.
size_t RedisCluster::ShardOf(uint16_t slot) const {
  size_t i = 0;
  while (i + 1 < primaries_.size() && FirstSlot(i + 1) <= slot) ++i;
  return i;
}

// After a failover one of the original replicas reports itself as master, so they are asked first.
// The original primary is returned without being asked, which lets this work while it is down; the
// replicas queried must be running, since Command aborts on a lost connection.
RedisServer& RedisCluster::CurrentPrimary(size_t i) {
  for (auto& replica : replicas_[i]) {
    const std::string info = Text(replica->Command({"INFO", "replication"}));
    if (info.find("role:master") != std::string::npos) return *replica;
  }
  return *primaries_[i];
}

// Takes args[1] as the key, so it suits commands such as GET or SET whose key comes right after
// the name. A command without it makes at() throw.
Reply RedisCluster::KeyCommand(const std::vector<std::string>& args) {
  return CurrentPrimary(ShardOf(KeySlot(args.at(1)))).Command(args);
}

// Waits until all nodes agree on the cluster's state and see its replicas online. It talks to each
// node through Command, so all of them must be running.
void RedisCluster::Settle() {
  std::vector<RedisServer*> all;
  size_t replicas = 0;
  for (size_t i = 0; i < primaries_.size(); ++i) {
    all.push_back(primaries_[i].get());
    for (auto& replica : replicas_[i]) all.push_back(replica.get());
    replicas += replicas_[i].size();
  }
  auto each_node = [&](const std::function<bool(RedisServer*)>& ok) {
    for (RedisServer* node : all) {
      if (!ok(node)) return false;
    }
    return true;
  };
  // A cluster that is down refuses writes, so the state comes first.
  WaitFor("reach cluster_state:ok", [&] {
    return each_node([](RedisServer* node) {
      return Text(node->Command({"CLUSTER", "INFO"})).find("cluster_state:ok") != std::string::npos;
    });
  });
  for (size_t i = 0; i < primaries_.size(); ++i) {
    if (replicas_[i].empty()) continue;
    // A write that leaves no key moves the replication offset, which is
    // what makes a replica's health "online" rather than "loading".
    std::string key;
    // Tries settle-0, settle-1 and so on until the name hashes into shard i, because a primary
    // answers a write for another shard's slot with an error instead of doing it.
    for (int n = 0; key.empty() || ShardOf(KeySlot(key)) != i; ++n)
      key = "settle-" + std::to_string(n);
    for (const char* command : {"SET", "DEL"}) {
      // The comparison goes through std::string because command is a plain pointer, and == between
      // two pointers would compare addresses.
      const std::vector<std::string> args = command == std::string("SET")
                                                ? std::vector<std::string>{command, key, "1"}
                                                : std::vector<std::string>{command, key};
      Reply r = CurrentPrimary(i).Command(args);
      if (r->type == REDIS_REPLY_ERROR) Die(std::string(command) + " on a primary: " + Text(r));
    }
    // Blocks until the replicas acknowledge the writes, for at most 10 s. The count it returns is
    // not needed, as the wait below checks the outcome itself.
    CurrentPrimary(i).Command({"WAIT", std::to_string(replicas_[i].size()), "10000"});
  }
  WaitFor("settle", [&] {
    return each_node([&](RedisServer* node) {
      // Every node knows every replica as one (" slave " in its flags),
      // and sees each of them online.
      const std::string nodes = Text(node->Command({"CLUSTER", "NODES"}));
      size_t known = 0;
      // The trailing space ties the match to the end of the flags field: "slave " and
      // "myself,slave " count, while "slave,fail " does not. So a replica marked as failed keeps
      // the cluster from counting as settled.
      for (size_t at = 0; (at = nodes.find("slave ", at)) != std::string::npos; ++at) ++known;
      return known == replicas && AllOnline(node->Command({"CLUSTER", "SHARDS"}).get());
    });
  });
}

std::string QuarnBinary() { return QUARN_BINARY; }

Run RunQuarn(const std::vector<std::string>& args, const std::vector<std::string>& env,
             uint64_t address_space) {
  // The temporary process object, and with it the output directory, lives until the Run has been
  // filled from the files.
  return QuarnProcess(args, env, address_space).Wait();
}

// Starts by fork so that the peak memory reported by Wait reflects this program rather than the
// test's own peak. An address_space of 0 means no limit.
QuarnProcess::QuarnProcess(const std::vector<std::string>& args,
                           const std::vector<std::string>& env, uint64_t address_space) {
  std::vector<std::string> argv = {QUARN_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = Spawn(argv, dir_.path() + "/out", dir_.path() + "/err", env, "/dev/null", Start::kFork,
               address_space);
}

// Only a process that was never waited for still has a positive pid_; it is killed and reaped here
// so that it cannot outlive the test.
QuarnProcess::~QuarnProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void QuarnProcess::Signal(int signo) {
  // Does nothing after Wait, when the number may already belong to another process.
  if (pid_ > 0) ::kill(pid_, signo);
}

// Blocks until the process exits and may be called once, as it gives up pid_. wait4 is used
// because it reports the resource usage of this child alone.
Run QuarnProcess::Wait() {
  int wstatus = 0;
  rusage usage{};
  ::wait4(pid_, &wstatus, 0, &usage);
  pid_ = -1;
  Run run;
  // A normal exit with code 3 gives status 3 and signal 0; death by SIGKILL gives status -1 and
  // signal 9.
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  run.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  run.max_rss_kb = usage.ru_maxrss;
  // The files are read only after the exit, so they hold everything the program wrote.
  ReadFile(dir_.path() + "/out", &run.out);
  ReadFile(dir_.path() + "/err", &run.err);
  return run;
}

// Runs the binary on a pseudo-terminal and appends what it prints there to *terminal. Returns the
// exit code, or -1 if a signal ended it. With columns at 0 or below no window size is set, so the
// program cannot learn a width from the terminal.
int RunOnTerminal(const std::vector<std::string>& args, int columns, std::string* terminal,
                  bool stdout_on_terminal) {
  std::vector<std::string> argv = {QUARN_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  winsize size{};
  size.ws_row = 24;
  size.ws_col = static_cast<unsigned short>(columns);
  int master = -1;
  // The child gets the terminal as stdin, stdout and stderr and as its controlling terminal; one
  // of the two outputs is redirected below.
  const pid_t pid = forkpty(&master, nullptr, nullptr, columns > 0 ? &size : nullptr);
  if (pid < 0) Die("forkpty");
  if (pid == 0) {
    // The child: one of stdout and stderr away from the terminal, so only
    // the other is on it.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, stdout_on_terminal ? STDERR_FILENO : STDOUT_FILENO);
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  char buf[4096];
  // Reads until the terminal closes before waiting for the child. In the opposite order a child
  // that fills the terminal's buffer would block, and neither side would go on.
  while (true) {
    pollfd p{master, POLLIN, 0};
    // The 30 s count from the last output, not from the start, so a slow program that keeps
    // printing is not cut off.
    if (::poll(&p, 1, 30000) <= 0) break;
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has closed the terminal
    terminal->append(buf, static_cast<size_t>(n));
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  ::close(master);
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

// Binds a port but never listens on it. Connections are therefore refused, and while fd_ stays
// open no other process can take the port and start answering.
RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("bind");
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() { ::close(fd_); }

SilentServer::SilentServer() {
  listen_fd_ = ListenLoopback(&port_);
  // Started last, since Serve uses listen_fd_ from its first step.
  thread_ = std::thread([this] { Serve(); });
}

SilentServer::~SilentServer() {
  // The loop sees the flag within about 50 ms. The socket is closed only after the join, so the
  // thread never polls a descriptor that has been closed or reused.
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

void SilentServer::Serve() {
  std::vector<int> accepted;  // held open, never written to
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    accepted.push_back(fd);
    ++connections_;
  }
  for (int fd : accepted) ::close(fd);
}

// Gives the text of string, status and error replies; integers, arrays and nil give an empty
// string.
std::string ReplyText(const Reply& r) {
  return r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS ||
                 r->type == REDIS_REPLY_ERROR
             ? std::string(r->str, r->len)
             : std::string();
}

// ASSERT_NE leaves only this function, so the test is marked as failed but continues after the
// call.
void Ok(RedisServer& s, const std::vector<std::string>& cmd) {
  const Reply r = s.Command(cmd);
  ASSERT_NE(r->type, REDIS_REPLY_ERROR) << cmd[0] << ": " << ReplyText(r);
}

void AppendCommand(const std::vector<std::string_view>& args, std::string* resp) {
  *resp += '*';
  *resp += std::to_string(args.size());
  *resp += "\r\n";
  // Lengths count bytes, so arguments may hold any data. {"DEL", "k"} appends
  // "*2\r\n$3\r\nDEL\r\n$1\r\nk\r\n". Nothing is cleared first, so repeated calls gather many
  // commands for one PipeCommands.
  for (std::string_view a : args) {
    *resp += '$';
    *resp += std::to_string(a.size());
    *resp += "\r\n";
    *resp += a;
    *resp += "\r\n";
  }
}

// Sends many commands in one stream, without a round trip for each. They pass through a file
// because Spawn takes the child's stdin as a path.
void PipeCommands(uint16_t port, const std::string& resp) {
  TempDir dir;
  WriteFile(dir.path() + "/in", resp);
  const pid_t pid = Spawn({"redis-cli", "-p", std::to_string(port), "--pipe"}, dir.path() + "/out",
                          dir.path() + "/err", {}, dir.path() + "/in");
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  std::string out;
  ReadFile(dir.path() + "/out", &out);
  // redis-cli --pipe ends with "errors: N, replies: M".
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0 ||
      out.find("errors: 0,") == std::string::npos) {
    Die("redis-cli --pipe failed: " + out);
  }
}

// Returns false and leaves content alone if the file cannot be opened. An empty file is a success
// and gives an empty string.
bool ReadFile(const std::string& path, std::string* content) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream s;
  s << f.rdbuf();
  *content = s.str();
  return true;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  // A failed open also sets the stream's error state, so this one check covers opening as well as
  // writing.
  if (!f) Die("cannot write " + path);
}

// Uses lstat, which does not follow links, so a symbolic link whose target is gone still counts as
// existing.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Returns bare names, subdirectories included but not entered. They are sorted because the order
// of a directory is unspecified. A folder that cannot be read gives an empty list.
std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(path, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Maps each file name in folder to its text, with the fields that vary from run to run cut out of
// JSON files, so that the reports of two runs can be compared directly.
std::map<std::string, std::string> ReportsOf(const std::string& folder) {
  std::map<std::string, std::string> reports;
  for (const std::string& name : ListDir(folder)) {
    std::string text;
    EXPECT_TRUE(ReadFile(folder + "/" + name, &text)) << name;
    if (name.ends_with(".json")) {
      for (const std::string field : {"\"started\":", "\"seconds\":"}) {
        // Neither value holds a comma: a time of RFC 3339 and a number.
        const size_t at = text.find(field);
        // If the field is missing, at is npos and this search finds nothing either, so the check
        // below can come after both.
        const size_t comma = text.find(',', at);
        if (at == std::string::npos || comma == std::string::npos) {
          ADD_FAILURE() << "no " << field << " in " << name;
          continue;
        }
        // Removes the name, the value and the comma: "seconds":1.5,"keys":3 becomes "keys":3.
        text.erase(at, comma + 1 - at);
      }
    }
    reports[name] = text;
  }
  return reports;
}

// The script runs on the server's thread, so data it shares with the test needs its own
// synchronization.
FakeServer::FakeServer(Script script) : script_(std::move(script)) {
  listen_fd_ = ListenLoopback(&port_);
  thread_ = std::thread([this] { Serve(); });
}

FakeServer::~FakeServer() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

// Returns a copy made under the lock, so a test may call it while the server is still recording.
std::vector<std::vector<std::string>> FakeServer::Commands() {
  std::lock_guard<std::mutex> lock(mu_);
  return commands_;
}

// Serves one connection at a time; a second client waits in the backlog until the first connection
// ends.
void FakeServer::Serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    ServeConnection(fd);
    ::close(fd);
  }
}

namespace {

// Takes one complete command off the front of buf, or returns false when buf
// holds less than one.
bool TakeCommand(std::string* buf, std::vector<std::string>* command) {
  // buf is changed only when a whole command has been found; otherwise parsing starts again from
  // the front once more bytes are there. After a false return, command may hold some of the
  // arguments and must not be used.
  command->clear();
  if (buf->empty() || (*buf)[0] != '*') return false;
  size_t pos = 0;
  auto line = [&](std::string* out) {
    const size_t eol = buf->find("\r\n", pos);
    if (eol == std::string::npos) return false;
    *out = buf->substr(pos, eol - pos);
    pos = eol + 2;
    return true;
  };
  std::string header;
  if (!line(&header)) return false;
  const long n = std::strtol(header.c_str() + 1, nullptr, 10);
  for (long i = 0; i < n; ++i) {
    std::string len_line;
    if (!line(&len_line)) return false;
    const size_t len = std::strtoul(len_line.c_str() + 1, nullptr, 10);
    // The 2 stands for the line break after the data. An argument of length 3 needs 5 bytes from
    // pos on.
    if (buf->size() < pos + len + 2) return false;
    command->push_back(buf->substr(pos, len));
    pos += len + 2;
  }
  buf->erase(0, pos);
  return true;
}

}  // namespace

void FakeServer::ServeConnection(int fd) {
  std::string buf;
  char chunk[65536];
  while (!stop_) {
    std::vector<std::string> command;
    // Answers all complete commands in the buffer, in order, before reading again, which is what a
    // client that sends several at once expects.
    while (TakeCommand(&buf, &command)) {
      {
        // The lock is released before the script runs; a script that calls Commands() would
        // otherwise deadlock on mu_.
        std::lock_guard<std::mutex> lock(mu_);
        commands_.push_back(command);
      }
      bool close = false;
      const std::string reply = script_(command, &close);
      // The reply goes out before close takes effect, so a script can answer and then hang up. An
      // empty reply sends nothing and leaves the client waiting.
      if (!SendAll(fd, reply.data(), reply.size()) || close) return;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

FaultProxy::FaultProxy(uint16_t upstream_port, Planner planner, bool concurrent)
    : upstream_port_(upstream_port), planner_(std::move(planner)), concurrent_(concurrent) {
  listen_fd_ = ListenLoopback(&port_);
  thread_ = std::thread([this] { Serve(); });
}

FaultProxy::~FaultProxy() {
  stop_ = true;
  // The accept thread is joined first because it adds to relays_; only then is the list complete
  // and safe to walk.
  thread_.join();
  for (std::thread& relay : relays_) relay.join();
  ::close(listen_fd_);
}

void FaultProxy::Serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int client = ::accept(listen_fd_, nullptr, nullptr);
    if (client < 0) continue;
    const int n = connections_++;
    if (concurrent_) {
      // The plan is computed in the capture, on the accept thread, so planner_ is never called
      // from two threads at once.
      relays_.emplace_back([this, client, plan = planner_(n)] {
        Relay(client, plan);
        ::close(client);
      });
      continue;
    }
    Relay(client, planner_(n));
    ::close(client);
  }
}

// Copies bytes both ways until one side closes, the plan calls for a cut, or the proxy stops. The
// upstream socket is closed here, while the caller closes client.
void FaultProxy::Relay(int client, const Plan& plan) {
  const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(upstream_port_);
  if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(upstream);
    return;  // the server is down: the client sees its connection closed
  }
  std::string seen;  // the client's bytes, for drop_when_client_sends
  size_t searched = 0;
  int found = 0;
  long long from_server = 0;
  char buf[65536];
  while (!stop_) {
    pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    if (::poll(p, 2, 50) <= 0) continue;
    // Any event counts, including a hang-up or an error; recv then returns 0 or less and ends the
    // relay.
    if (p[0].revents != 0) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (!plan.drop_when_client_sends.empty()) {
        seen.append(buf, static_cast<size_t>(n));
        const std::string& needle = plan.drop_when_client_sends;
        size_t at;
        bool drop = false;
        // Searches all bytes kept so far, so a needle split over two reads is found once its
        // second half arrives. Continuing after each match counts occurrences without overlap.
        while ((at = seen.find(needle, searched)) != std::string::npos) {
          searched = at + needle.size();
          if (++found == plan.occurrence) drop = true;
        }
        // Cuts before forwarding, so the bytes that complete the chosen occurrence never reach the
        // server.
        if (drop) break;
        if (seen.size() > 65536) {
          // Keeps at most the last needle.size() bytes, and none from before searched. A needle
          // still in the middle of arriving survives the trim, while one already counted cannot be
          // counted again.
          const size_t keep = std::min(seen.size() - searched, needle.size());
          seen.erase(0, seen.size() - keep);
          searched = 0;
        }
      }
      if (!SendAll(upstream, buf, static_cast<size_t>(n))) break;
    }
    if (p[1].revents != 0) {
      ssize_t n = ::recv(upstream, buf, sizeof buf, 0);
      if (n <= 0) break;
      // A negative value means no limit. Otherwise exactly that many bytes get through: with a
      // limit of 100, 80 already sent and 50 just read, 20 are sent and the connection is cut.
      // Reaching 100 exactly cuts nothing until more data arrives.
      if (plan.drop_after_server_bytes >= 0 && from_server + n > plan.drop_after_server_bytes) {
        SendAll(client, buf, static_cast<size_t>(plan.drop_after_server_bytes - from_server));
        break;
      }
      from_server += n;
      if (!SendAll(client, buf, static_cast<size_t>(n))) break;
    }
  }
  ::close(upstream);
}

// Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) about
// chains of std::string operator+.
std::string Bulk(const std::string& s) {
  // The length prefix lets s hold line breaks and any other bytes. "foo" becomes "$3\r\nfoo\r\n".
  std::string out = "$";
  out += std::to_string(s.size());
  out += "\r\n";
  out += s;
  out += "\r\n";
  return out;
}
std::string Int(long long v) {
  std::string out = ":";
  out += std::to_string(v);
  out += "\r\n";
  return out;
}
// The reply ends at its first line break, so msg must not contain one.
std::string Error(const std::string& msg) {
  std::string out = "-";
  out += msg;
  out += "\r\n";
  return out;
}
// The elements must already be encoded, for example by Bulk or by another Array. An empty list
// gives "*0\r\n".
std::string Array(const std::vector<std::string>& encoded_elements) {
  std::string out = "*";
  out += std::to_string(encoded_elements.size());
  out += "\r\n";
  for (const std::string& e : encoded_elements) out += e;
  return out;
}
// A SCAN reply is a pair: the next cursor as a string, then the array of keys. Cursor "0" tells
// the client that the scan is complete.
std::string ScanReply(const std::string& cursor, const std::vector<std::string>& keys) {
  std::vector<std::string> encoded;
  for (const std::string& k : keys) encoded.push_back(Bulk(k));
  return Array({Bulk(cursor), Array(encoded)});
}
std::string DebugReply(unsigned long long serialized_length) {
  return "+Value at:0x7f0000000000 refcount:1 encoding:embstr serializedlength:" +
         std::to_string(serialized_length) + " lru:1 lru_seconds_idle:0\r\n";
}
// Lists the given databases with one key each, whatever they really hold. With no databases only
// the heading remains.
std::string KeyspaceReply(const std::vector<int>& dbs) {
  std::string body = "# Keyspace\r\n";
  for (int db : dbs) body += "db" + std::to_string(db) + ":keys=1,expires=0,avg_ttl=0\r\n";
  return Bulk(body);
}

// The hook sees each command first and can replace the reply or ask for the connection to be
// closed; a result without a value falls through to the defaults below. Names are matched in upper
// case only.
std::string FakeRedis::Handle(const std::vector<std::string>& cmd, bool* close) {
  if (hook) {
    if (std::optional<std::string> r = hook(cmd, close)) return *r;
  }
  const std::string& name = cmd[0];
  if (name == "AUTH") return "+OK\r\n";
  if (name == "INFO" && cmd.size() > 1 && cmd[1] == "server") {
    return Bulk("# Server\r\nrun_id:" + std::string(kFakeRunId) + "\r\n");
  }
  if (name == "INFO") {
    std::vector<int> dbs;
    for (const auto& [db, p] : pages) dbs.push_back(db);
    return KeyspaceReply(dbs);
  }
  if (name == "SELECT") {
    selected = std::stoi(cmd[1]);
    return "+OK\r\n";
  }
  if (name == "SCAN") {
    const auto& db = pages[selected];
    // Pages are looked up by the cursor text the client sent, and each names the cursor of the
    // next. An unknown cursor gives an empty final page, so a scan of an empty database ends at
    // once.
    auto it = db.find(cmd[1]);
    if (it == db.end()) return ScanReply("0", {});
    return ScanReply(it->second.next, it->second.keys);
  }
  if (name == "TTL") {
    auto it = ttl.find(cmd[1]);
    // A key without an entry answers -1, which in Redis means that it exists but never expires.
    return Int(it == ttl.end() ? -1 : it->second);
  }
  if (name == "DEBUG") return DebugReply(10);
  if (name == "MEMORY") return Int(10);
  return Error("ERR unknown command");
}

// Splits CSV text into rows of unquoted fields. Commas and line breaks inside quotes belong to the
// field, and a doubled quote stands for one: a,"b ""c""" gives the fields a and b "c".
std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  // Tells whether anything has been read since the last row ended. Thus "a\n" and "a" both give
  // one row, and a final line break adds no empty one.
  bool in_row = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    in_row = true;
    if (quoted) {
      // Must be tested before the single quote below, which would otherwise end the field at the
      // first half of a doubled quote.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(field);
      field.clear();
    } else if (c == '\n') {
      row.push_back(field);
      field.clear();
      rows.push_back(row);
      row.clear();
      in_row = false;
    } else {
      field += c;
    }
  }
  if (in_row) {
    row.push_back(field);
    rows.push_back(row);
  }
  return rows;
}

}  // namespace quarn_test
