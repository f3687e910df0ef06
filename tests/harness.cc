#include "tests/harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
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

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace quarn_test {

namespace {

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "test harness: %s\n", msg.c_str());
  std::abort();
}

int ListenLoopback(uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("bind");
  if (::listen(fd, 16) != 0) Die("listen");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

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

pid_t Spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err,
            const std::vector<std::string>& env = {}, const std::string& in = "/dev/null",
            Start start = Start::kSpawn) {
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string& add : env) replaced = replaced || add.rfind(name, 0) == 0;
    if (!replaced) envp.push_back(*e);
  }
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (start == Start::kFork) {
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
      for (int i = 0; i < 3; ++i) {
        if (fds[i] < 0 || ::dup2(fds[i], i) < 0) ::_exit(127);
        if (fds[i] > 2) ::close(fds[i]);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    return pid;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) Die("cannot start " + args[0] + ": " + std::strerror(rc));
  return pid;
}

}  // namespace

TempDir::TempDir() {
  char tmpl[] = "/tmp/quarn-test-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

RedisServer::RedisServer(const std::vector<std::string>& config) : config_(config) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort();
    if (Launch()) return;
  }
  std::string log;
  ReadFile(dir_.path() + "/out.log", &log);
  Die("redis-server did not start: " + log);
}

bool RedisServer::Launch() {
  const std::string conf = dir_.path() + "/redis.conf";
  std::ofstream f(conf);
  f << "port " << port_ << "\nbind 127.0.0.1\nsave \"\"\nappendonly no\n"
    << "dir " << dir_.path() << "\nenable-debug-command yes\n";
  for (const std::string& line : config_) f << line << "\n";
  f.close();
  pid_ = Spawn({"redis-server", conf}, dir_.path() + "/out.log", dir_.path() + "/err.log");

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int wstatus;
    if (::waitpid(pid_, &wstatus, WNOHANG) == pid_) {
      pid_ = -1;  // exited: most likely the port was taken meanwhile
      return false;
    }
    redisContext* c = redisConnect("127.0.0.1", port_);
    if (c != nullptr && c->err == 0) {
      Reply r(static_cast<redisReply*>(redisCommand(c, "PING")));
      // NOAUTH (requirepass) also means it is up; LOADING does not.
      if (r != nullptr &&
          !(r->type == REDIS_REPLY_ERROR && std::string(r->str).rfind("LOADING", 0) == 0)) {
        conn_ = c;
        return true;
      }
    }
    if (c != nullptr) redisFree(c);
    ::usleep(20000);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  return false;
}

void RedisServer::Kill() {
  if (conn_ != nullptr) redisFree(conn_);
  conn_ = nullptr;
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

void RedisServer::Restart() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (Launch()) return;
    ::usleep(50000);  // the old socket may linger a moment
  }
  Die("redis-server did not start again");
}

RedisServer::~RedisServer() {
  if (conn_ != nullptr) redisFree(conn_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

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

std::string QuarnBinary() { return QUARN_BINARY; }

Run RunQuarn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  return QuarnProcess(args, env).Wait();
}

QuarnProcess::QuarnProcess(const std::vector<std::string>& args,
                           const std::vector<std::string>& env) {
  std::vector<std::string> argv = {QUARN_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = Spawn(argv, dir_.path() + "/out", dir_.path() + "/err", env, "/dev/null", Start::kFork);
}

QuarnProcess::~QuarnProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void QuarnProcess::Signal(int signo) {
  if (pid_ > 0) ::kill(pid_, signo);
}

Run QuarnProcess::Wait() {
  int wstatus = 0;
  rusage usage{};
  ::wait4(pid_, &wstatus, 0, &usage);
  pid_ = -1;
  Run run;
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  run.max_rss_kb = usage.ru_maxrss;
  ReadFile(dir_.path() + "/out", &run.out);
  ReadFile(dir_.path() + "/err", &run.err);
  return run;
}

int RunOnTerminal(const std::vector<std::string>& args, int columns, std::string* terminal) {
  std::vector<std::string> argv = {QUARN_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  winsize size{};
  size.ws_row = 24;
  size.ws_col = static_cast<unsigned short>(columns);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, columns > 0 ? &size : nullptr);
  if (pid < 0) Die("forkpty");
  if (pid == 0) {
    // The child: stdout away from the terminal, so only stderr is on it.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  char buf[4096];
  while (true) {
    pollfd p{master, POLLIN, 0};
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

SilentServer::SilentServer() {
  listen_fd_ = ListenLoopback(&port_);
  thread_ = std::thread([this] { Serve(); });
}

SilentServer::~SilentServer() {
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

void AppendCommand(const std::vector<std::string_view>& args, std::string* resp) {
  *resp += '*';
  *resp += std::to_string(args.size());
  *resp += "\r\n";
  for (std::string_view a : args) {
    *resp += '$';
    *resp += std::to_string(a.size());
    *resp += "\r\n";
    *resp += a;
    *resp += "\r\n";
  }
}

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
  if (!f) Die("cannot write " + path);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(path, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

FakeServer::FakeServer(Script script) : script_(std::move(script)) {
  listen_fd_ = ListenLoopback(&port_);
  thread_ = std::thread([this] { Serve(); });
}

FakeServer::~FakeServer() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::vector<std::vector<std::string>> FakeServer::Commands() {
  std::lock_guard<std::mutex> lock(mu_);
  return commands_;
}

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
    while (TakeCommand(&buf, &command)) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        commands_.push_back(command);
      }
      bool close = false;
      const std::string reply = script_(command, &close);
      if (!SendAll(fd, reply.data(), reply.size()) || close) return;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

FaultProxy::FaultProxy(uint16_t upstream_port, Planner planner)
    : upstream_port_(upstream_port), planner_(std::move(planner)) {
  listen_fd_ = ListenLoopback(&port_);
  thread_ = std::thread([this] { Serve(); });
}

FaultProxy::~FaultProxy() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

void FaultProxy::Serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int client = ::accept(listen_fd_, nullptr, nullptr);
    if (client < 0) continue;
    const int n = connections_++;
    Relay(client, planner_(n));
    ::close(client);
  }
}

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
    if (p[0].revents != 0) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (!plan.drop_when_client_sends.empty()) {
        seen.append(buf, static_cast<size_t>(n));
        const std::string& needle = plan.drop_when_client_sends;
        size_t at;
        bool drop = false;
        while ((at = seen.find(needle, searched)) != std::string::npos) {
          searched = at + needle.size();
          if (++found == plan.occurrence) drop = true;
        }
        if (drop) break;
        if (seen.size() > 65536) {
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
std::string Error(const std::string& msg) {
  std::string out = "-";
  out += msg;
  out += "\r\n";
  return out;
}
std::string Array(const std::vector<std::string>& encoded_elements) {
  std::string out = "*";
  out += std::to_string(encoded_elements.size());
  out += "\r\n";
  for (const std::string& e : encoded_elements) out += e;
  return out;
}
std::string ScanReply(const std::string& cursor, const std::vector<std::string>& keys) {
  std::vector<std::string> encoded;
  for (const std::string& k : keys) encoded.push_back(Bulk(k));
  return Array({Bulk(cursor), Array(encoded)});
}
std::string DebugReply(unsigned long long serialized_length) {
  return "+Value at:0x7f0000000000 refcount:1 encoding:embstr serializedlength:" +
         std::to_string(serialized_length) + " lru:1 lru_seconds_idle:0\r\n";
}
std::string KeyspaceReply(const std::vector<int>& dbs) {
  std::string body = "# Keyspace\r\n";
  for (int db : dbs) body += "db" + std::to_string(db) + ":keys=1,expires=0,avg_ttl=0\r\n";
  return Bulk(body);
}

std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  bool in_row = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    in_row = true;
    if (quoted) {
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
