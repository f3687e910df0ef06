#include "storages/redis.h"

#include <hiredis/hiredis.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace storages {

namespace {

// The one place where hiredis's err/errstr become a Status.
Status FromContext(const redisContext* c) {
  const std::string_view msg = c->errstr[0] != '\0' ? c->errstr : "unknown connection error";
  switch (c->err) {
    case REDIS_ERR_EOF:
      return Status::Closed(msg);
    case REDIS_ERR_PROTOCOL:
      return Status::Protocol(msg);
    case REDIS_ERR_IO:
      // SO_RCVTIMEO/SO_SNDTIMEO expiring, or a connect that timed out.
      if (msg == "Resource temporarily unavailable" || msg == "Connection timed out") {
        return Status::Timeout("timed out");
      }
      return Status::IoError(msg);
    case REDIS_ERR_OTHER:
      // What a failed getaddrinfo gives: the host name does not resolve.
      return Status::IoError(msg, Status::Reason::kUnresolved);
    default:
      return Status::IoError(msg);
  }
}

std::string_view Text(const redisReply* r) { return std::string_view(r->str, r->len); }

// The one place where a server's error reply gets its meaning. The first
// word of the message is the error's code by Redis's convention; the texts
// of plain ERR replies are matched where Redis has no code for them.
Status ServerError(std::string_view msg) {
  using Reason = Status::Reason;
  const std::string_view code = msg.substr(0, msg.find(' '));
  Reason reason = Reason::kNone;
  if (code == "BUSY") {
    reason = Reason::kBusy;
  } else if (code == "LOADING") {
    reason = Reason::kLoading;
  } else if (code == "NOPERM" || msg.starts_with("ERR unknown command") ||
             msg.find("not allowed") != std::string_view::npos) {
    // NOPERM: an ACL; unknown: renamed or absent; not allowed: disabled by
    // the server's configuration, as DEBUG is by Redis 7's default.
    reason = Reason::kRefused;
  } else if (msg == "ERR no such key") {
    reason = Reason::kNoSuchKey;
  } else if (code == "WRONGPASS" || code == "NOAUTH" || msg.starts_with("ERR invalid password") ||
             msg.starts_with("ERR AUTH")) {
    reason = Reason::kAuth;
  } else if (code == "MOVED") {
    reason = Reason::kMoved;
  } else if (code == "ASK") {
    reason = Reason::kAsk;
  }
  return Status::ServerReply(msg, reason);
}

// hiredis allocates an array's element table as soon as it reads the
// array's header, so a corrupt header ("*288888888") would make the client
// allocate gigabytes. These are hiredis's own reply builders with a bound on
// the element count; past it the reader fails ("Out of memory") and the
// connection is broken like for any unreadable reply. Objects are built with
// malloc/calloc exactly as hiredis does, so freeReplyObject frees them.
constexpr int kMaxReplyElements = 1 << 20;

redisReply* NewReply(const redisReadTask* task, int type) {
  auto* r = static_cast<redisReply*>(std::calloc(1, sizeof(redisReply)));
  if (r == nullptr) return nullptr;
  r->type = type;
  if (task->parent != nullptr) {
    auto* parent = static_cast<redisReply*>(task->parent->obj);
    parent->element[task->idx] = r;
  }
  return r;
}

void* CreateString(const redisReadTask* task, char* str, size_t len) {
  char* buf = static_cast<char*>(std::malloc(len + 1));
  if (buf == nullptr) return nullptr;
  redisReply* r = NewReply(task, task->type);
  if (r == nullptr) {
    std::free(buf);
    return nullptr;
  }
  std::memcpy(buf, str, len);
  buf[len] = '\0';
  r->str = buf;
  r->len = len;
  return r;
}

void* CreateArray(const redisReadTask* task, int elements) {
  if (elements < 0 || elements > kMaxReplyElements) return nullptr;
  redisReply** table = nullptr;
  if (elements > 0) {
    table =
        static_cast<redisReply**>(std::calloc(static_cast<size_t>(elements), sizeof(redisReply*)));
    if (table == nullptr) return nullptr;
  }
  redisReply* r = NewReply(task, REDIS_REPLY_ARRAY);
  if (r == nullptr) {
    std::free(table);
    return nullptr;
  }
  r->element = table;
  r->elements = static_cast<size_t>(elements);
  return r;
}

void* CreateInteger(const redisReadTask* task, long long value) {
  redisReply* r = NewReply(task, REDIS_REPLY_INTEGER);
  if (r != nullptr) r->integer = value;
  return r;
}

void* CreateNil(const redisReadTask* task) { return NewReply(task, REDIS_REPLY_NIL); }

redisReplyObjectFunctions kReplyFunctions = {CreateString, CreateArray, CreateInteger, CreateNil,
                                             freeReplyObject};

const char* TypeName(int type) {
  switch (type) {
    case REDIS_REPLY_STRING:
      return "bulk string";
    case REDIS_REPLY_ARRAY:
      return "array";
    case REDIS_REPLY_INTEGER:
      return "integer";
    case REDIS_REPLY_NIL:
      return "nil";
    case REDIS_REPLY_STATUS:
      return "status";
    case REDIS_REPLY_ERROR:
      return "error";
    default:
      return "unknown";
  }
}

// A reply of a type the command never gives: the peer and the client no
// longer agree on which reply answers which request.
Status Unexpected(std::string_view command, const redisReply* r) {
  std::string msg = "unexpected ";
  msg += TypeName(r->type);
  msg += " reply to ";
  msg += command;
  return Status::Protocol(msg);
}

// The shape of a SCAN reply, checked in a fixed order: an array of two, a
// cursor, a list of keys, every key a string.
Status ReadScanReply(const redisReply* r, uint64_t* cursor, std::vector<std::string>* keys) {
  keys->clear();
  if (r->type != REDIS_REPLY_ARRAY) return Unexpected("SCAN", r);
  if (r->elements != 2) return Status::Protocol("SCAN reply does not hold two elements");
  const redisReply* next = r->element[0];
  const redisReply* page = r->element[1];
  uint64_t next_cursor = 0;
  if (next->type != REDIS_REPLY_STRING || !ParseUint64(Text(next), &next_cursor)) {
    return Status::Protocol("SCAN reply holds no readable cursor");
  }
  if (page->type != REDIS_REPLY_ARRAY) return Status::Protocol("SCAN reply holds no key list");
  for (size_t i = 0; i < page->elements; ++i) {
    if (page->element[i]->type != REDIS_REPLY_STRING) {
      return Status::Protocol("SCAN reply holds a key that is not a string");
    }
  }
  keys->reserve(page->elements);
  for (size_t i = 0; i < page->elements; ++i) {
    keys->emplace_back(page->element[i]->str, page->element[i]->len);
  }
  *cursor = next_cursor;
  return Status::OK();
}

}  // namespace

// Redis writes numbers without leading zeros; neither is anything accepted
// with one, so that each number has one spelling.
bool HasLeadingZero(std::string_view digits) { return digits.size() > 1 && digits[0] == '0'; }

bool ParseUint64(std::string_view text, uint64_t* value) {
  if (HasLeadingZero(text)) return false;
  uint64_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end) return false;
  *value = v;
  return true;
}

bool ParseInt64(std::string_view text, int64_t* value) {
  if (HasLeadingZero(text.starts_with('-') ? text.substr(1) : text) || text == "-0") return false;
  int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end) return false;
  *value = v;
  return true;
}

std::map<uint64_t, std::string> ParseKeyspace(std::string_view info) {
  std::map<uint64_t, std::string> databases;
  while (!info.empty()) {
    const size_t eol = info.find('\n');
    std::string_view line = info.substr(0, eol);
    info = eol == std::string_view::npos ? std::string_view() : info.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with("db")) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    uint64_t db = 0;
    if (!ParseUint64(line.substr(2, colon - 2), &db)) continue;
    databases[db] = std::string(line.substr(colon + 1));
  }
  return databases;
}

std::optional<std::string> ParseInfoField(std::string_view info, std::string_view field) {
  while (!info.empty()) {
    const size_t eol = info.find('\n');
    std::string_view line = info.substr(0, eol);
    info = eol == std::string_view::npos ? std::string_view() : info.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':') {
      return std::string(line.substr(field.size() + 1));
    }
  }
  return std::nullopt;
}

bool ParseKeyCount(std::string_view summary, uint64_t* keys) {
  while (!summary.empty()) {
    const size_t comma = summary.find(',');
    const std::string_view field = summary.substr(0, comma);
    if (field.starts_with("keys=")) return ParseUint64(field.substr(5), keys);
    if (comma == std::string_view::npos) break;
    summary.remove_prefix(comma + 1);
  }
  return false;
}

Status ParseSerializedLength(std::string_view text, uint64_t* length) {
  *length = 0;
  // "Value at:0x7f.. refcount:1 encoding:embstr serializedlength:6 lru:..."
  constexpr std::string_view kField = "serializedlength:";
  size_t pos = 0;
  while ((pos = text.find(kField, pos)) != std::string_view::npos) {
    if (pos == 0 || text[pos - 1] == ' ') break;
    pos += kField.size();
  }
  if (pos == std::string_view::npos) {
    return Status::BadReply("DEBUG OBJECT reply holds no serializedlength");
  }
  std::string_view value = text.substr(pos + kField.size());
  value = value.substr(0, value.find(' '));
  uint64_t n = 0;
  if (!ParseUint64(value, &n)) {
    return Status::BadReply("DEBUG OBJECT reply holds an unreadable serializedlength");
  }
  *length = n;
  return Status::OK();
}

void RedisClient::ContextDeleter::operator()(redisContext* c) const { redisFree(c); }
void RedisClient::ReplyDeleter::operator()(redisReply* r) const { freeReplyObject(r); }

Status ParseScanReply(std::string_view raw, uint64_t* cursor, std::vector<std::string>* keys) {
  keys->clear();
  std::unique_ptr<redisReader, void (*)(redisReader*)> reader(
      redisReaderCreateWithFunctions(&kReplyFunctions), redisReaderFree);
  if (reader == nullptr) return Status::IoError("cannot allocate a reader");
  if (redisReaderFeed(reader.get(), raw.data(), raw.size()) != REDIS_OK) {
    return Status::Protocol(reader->errstr);
  }
  void* raw_reply = nullptr;
  if (redisReaderGetReply(reader.get(), &raw_reply) != REDIS_OK) {
    return Status::Protocol(reader->errstr);
  }
  if (raw_reply == nullptr) return Status::Protocol("reply cut short");
  std::unique_ptr<redisReply, void (*)(void*)> reply(static_cast<redisReply*>(raw_reply),
                                                     freeReplyObject);
  if (reply->type == REDIS_REPLY_ERROR) return ServerError(Text(reply.get()));
  return ReadScanReply(reply.get(), cursor, keys);
}

RedisClient::~RedisClient() = default;

RedisClient::RedisClient(std::string host, uint16_t port, std::string password,
                         const ConnectOptions& options)
    : id_(host + ":" + std::to_string(port)),
      host_(std::move(host)),
      port_(port),
      password_(std::move(password)),
      options_(options) {}

Status RedisClient::NewRedisClient(const std::string& host, uint16_t port,
                                   const std::string& password,
                                   std::unique_ptr<RedisClient>* client,
                                   const ConnectOptions& options) {
  client->reset();
  std::unique_ptr<RedisClient> c(new RedisClient(host, port, password, options));
  Status s = c->Dial();
  if (!s.ok()) return s;
  *client = std::move(c);
  return Status::OK();
}

Status RedisClient::Reconnect() {
  conn_.reset();
  out_.clear();
  broken_ = Status::OK();
  return Dial();
}

Status RedisClient::Dial() {
  const auto ms = options_.timeout.count();
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
  ContextPtr conn(ms > 0 ? redisConnectWithTimeout(host_.c_str(), port_, tv)
                         : redisConnect(host_.c_str(), port_));
  if (conn == nullptr) return Break(Status::IoError("cannot allocate a connection"));
  if (conn->err != 0) return Break(FromContext(conn.get()));
  // A dead peer is noticed by keep-alive probes; a peer that stops
  // answering by the reply time-out.
  if (redisEnableKeepAlive(conn.get()) != REDIS_OK ||
      (ms > 0 && redisSetTimeout(conn.get(), tv) != REDIS_OK)) {
    return Break(FromContext(conn.get()));
  }
  conn->reader->fn = &kReplyFunctions;
  conn_ = std::move(conn);
  broken_ = Status::OK();
  if (!password_.empty() || !options_.user.empty()) {
    ReplyPtr reply;
    Status s = options_.user.empty() ? Request({"AUTH", password_}, &reply)
                                     : Request({"AUTH", options_.user, password_}, &reply);
    if (!s.ok()) {
      // Refused: this connection is not used again.
      if (s.IsServerReply()) (void)Break(Status::Closed("authentication refused"));
      return s;
    }
  }
  return Status::OK();
}

Status RedisClient::Break(const Status& s) {
  if (broken_.ok()) broken_ = s;
  return s;
}

void RedisClient::Send(std::initializer_list<std::string_view> args) {
  // Formatted here, into one buffer that goes to hiredis as a whole when a
  // reply is awaited: formatting each argument through hiredis costs more
  // than the rest of the client together.
  auto append_number = [this](char kind, size_t n) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    (void)ec;
    out_ += kind;
    out_.append(digits, end);
    out_ += "\r\n";
  };
  append_number('*', args.size());
  for (std::string_view a : args) {
    append_number('$', a.size());
    out_ += a;
    out_ += "\r\n";
  }
}

Status RedisClient::Receive(ReplyPtr* reply) {
  reply->reset();
  if (!broken_.ok()) return broken_;
  if (conn_ == nullptr) return Status::Closed("connection closed");
  if (!out_.empty()) {
    if (redisAppendFormattedCommand(conn_.get(), out_.data(), out_.size()) != REDIS_OK) {
      return Break(FromContext(conn_.get()));
    }
    out_.clear();
  }
  void* raw = nullptr;
  if (redisGetReply(conn_.get(), &raw) != REDIS_OK || raw == nullptr) {
    if (raw != nullptr) freeReplyObject(raw);
    return Break(FromContext(conn_.get()));
  }
  ReplyPtr r(static_cast<redisReply*>(raw));
  answered_ = true;
  if (r->type == REDIS_REPLY_ERROR) return ServerError(Text(r.get()));
  *reply = std::move(r);
  return Status::OK();
}

Status RedisClient::Request(std::initializer_list<std::string_view> args, ReplyPtr* reply) {
  Send(args);
  return Receive(reply);
}

Status RedisClient::Select(uint64_t db) {
  ReplyPtr reply;
  return Request({"SELECT", std::to_string(db)}, &reply);
}

Status RedisClient::ServerVersion(std::string* version) {
  version->clear();
  ReplyPtr reply;
  Status s = Request({"INFO", "server"}, &reply);
  if (!s.ok()) return s;
  if (reply->type != REDIS_REPLY_STRING && reply->type != REDIS_REPLY_STATUS) {
    return Break(Unexpected("INFO", reply.get()));
  }
  *version = ParseInfoField(Text(reply.get()), "redis_version").value_or("");
  return Status::OK();
}

Status RedisClient::DbSize(uint64_t* keys) {
  *keys = 0;
  ReplyPtr reply;
  Status s = Request({"DBSIZE"}, &reply);
  if (!s.ok()) return s;
  if (reply->type != REDIS_REPLY_INTEGER || reply->integer < 0) {
    return Break(Unexpected("DBSIZE", reply.get()));
  }
  *keys = static_cast<uint64_t>(reply->integer);
  return Status::OK();
}

Status RedisClient::GetDatabases(std::map<uint64_t, std::string>* databases) {
  databases->clear();
  ReplyPtr reply;
  Status s = Request({"INFO", "Keyspace"}, &reply);
  if (!s.ok()) return s;
  if (reply->type != REDIS_REPLY_STRING && reply->type != REDIS_REPLY_STATUS) {
    return Break(Unexpected("INFO", reply.get()));
  }
  *databases = ParseKeyspace(Text(reply.get()));
  return Status::OK();
}

void RedisClient::SendScan(uint64_t cursor, std::string_view match, uint64_t limit) {
  Send({"SCAN", std::to_string(cursor), "MATCH", match, "COUNT", std::to_string(limit)});
}

Status RedisClient::ReceiveScan(uint64_t* cursor, std::vector<std::string>* keys) {
  keys->clear();
  ReplyPtr reply;
  Status s = Receive(&reply);
  if (!s.ok()) return s;
  uint64_t next = 0;
  s = ReadScanReply(reply.get(), &next, keys);
  if (!s.ok()) return Break(s);
  *cursor = next;
  return Status::OK();
}

void RedisClient::SendTtl(std::string_view key) { Send({"TTL", key}); }

Status RedisClient::ReceiveTtl(int64_t* ttl) {
  *ttl = 0;
  ReplyPtr reply;
  Status s = Receive(&reply);
  if (!s.ok()) return s;
  const redisReply* r = reply.get();
  if (r->type == REDIS_REPLY_INTEGER) {
    *ttl = r->integer;
    return Status::OK();
  }
  if (r->type == REDIS_REPLY_STRING) {
    int64_t v = 0;
    if (!ParseInt64(Text(r), &v)) return Break(Status::Protocol("TTL reply is not a number"));
    *ttl = v;
    return Status::OK();
  }
  return Break(Unexpected("TTL", r));
}

Status RedisClient::SerializedLength(std::string_view key, uint64_t* length) {
  SendSerializedLength(key);
  return ReceiveSerializedLength(length);
}

void RedisClient::SendSerializedLength(std::string_view key) { Send({"DEBUG", "OBJECT", key}); }

Status RedisClient::ReceiveSerializedLength(uint64_t* length) {
  *length = 0;
  ReplyPtr reply;
  Status s = Receive(&reply);
  if (!s.ok()) return s;
  const redisReply* r = reply.get();
  if (r->type != REDIS_REPLY_STRING && r->type != REDIS_REPLY_STATUS) {
    return Break(Unexpected("DEBUG OBJECT", r));
  }
  return ParseSerializedLength(Text(r), length);
}

void RedisClient::SendMemoryUsage(std::string_view key) {
  Send({"MEMORY", "USAGE", key, "SAMPLES", "0"});
}

Status RedisClient::ReceiveMemoryUsage(uint64_t* bytes, bool* missing) {
  *bytes = 0;
  *missing = false;
  ReplyPtr reply;
  Status s = Receive(&reply);
  if (!s.ok()) return s;
  const redisReply* r = reply.get();
  if (r->type == REDIS_REPLY_NIL) {
    *missing = true;
    return Status::OK();
  }
  if (r->type != REDIS_REPLY_INTEGER || r->integer < 0) {
    return Break(Unexpected("MEMORY USAGE", r));
  }
  *bytes = static_cast<uint64_t>(r->integer);
  return Status::OK();
}

void RedisClient::SendType(std::string_view key) { Send({"TYPE", key}); }

Status RedisClient::ReceiveType(std::string* type) {
  type->clear();
  ReplyPtr reply;
  Status s = Receive(&reply);
  if (!s.ok()) return s;
  const redisReply* r = reply.get();
  if (r->type != REDIS_REPLY_STATUS && r->type != REDIS_REPLY_STRING) {
    return Break(Unexpected("TYPE", r));
  }
  type->assign(Text(r));
  return Status::OK();
}

Status RedisClient::Close() {
  conn_.reset();
  out_.clear();
  broken_ = Status::Closed("connection closed");
  return Status::OK();
}

Status RedisClient::NewConnection(std::unique_ptr<RedisClient>* client) const {
  return NewRedisClient(host_, port_, password_, client, options_);
}

Status RedisClient::Ping() {
  ReplyPtr reply;
  Status s = Request({"PING"}, &reply);
  if (!s.ok()) return s;
  if (reply->type != REDIS_REPLY_STATUS && reply->type != REDIS_REPLY_STRING) {
    return Break(Unexpected("PING", reply.get()));
  }
  return Status::OK();
}

Status RedisClient::ConfigGet(std::string_view name, std::string* value, bool* found) {
  value->clear();
  *found = false;
  ReplyPtr reply;
  Status s = Request({"CONFIG", "GET", name}, &reply);
  if (!s.ok()) return s;
  const redisReply* r = reply.get();
  if (r->type != REDIS_REPLY_ARRAY) return Break(Unexpected("CONFIG GET", r));
  // Pairs of name and value; no pair when the name is unknown.
  if (r->elements < 2) return Status::OK();
  if (r->element[1]->type != REDIS_REPLY_STRING) return Break(Unexpected("CONFIG GET", r));
  value->assign(Text(r->element[1]));
  *found = true;
  return Status::OK();
}

void RedisClient::SendMemoryUsage(std::string_view key, uint64_t samples) {
  Send({"MEMORY", "USAGE", key, "SAMPLES", std::to_string(samples)});
}

void RedisClient::SendEncoding(std::string_view key) { Send({"OBJECT", "ENCODING", key}); }

Status RedisClient::ReceiveEncoding(std::string* encoding, bool* missing) {
  encoding->clear();
  *missing = false;
  ReplyPtr reply;
  Status s = Receive(&reply);
  if (!s.ok()) return s;
  const redisReply* r = reply.get();
  if (r->type == REDIS_REPLY_NIL) {
    *missing = true;
    return Status::OK();
  }
  if (r->type != REDIS_REPLY_STRING && r->type != REDIS_REPLY_STATUS) {
    return Break(Unexpected("OBJECT ENCODING", r));
  }
  encoding->assign(Text(r));
  return Status::OK();
}

void RedisClient::SendCount(std::string_view command, std::string_view key) {
  Send({command, key});
}

Status RedisClient::ReceiveCount(uint64_t* count) {
  *count = 0;
  ReplyPtr reply;
  Status s = Receive(&reply);
  if (!s.ok()) return s;
  const redisReply* r = reply.get();
  if (r->type != REDIS_REPLY_INTEGER || r->integer < 0) return Break(Unexpected("a count", r));
  *count = static_cast<uint64_t>(r->integer);
  return Status::OK();
}

void RedisClient::SendRandomFields(std::string_view key, uint64_t count) {
  Send({"HRANDFIELD", key, "-" + std::to_string(count), "WITHVALUES"});
}

void RedisClient::SendRandomScored(std::string_view key, uint64_t count) {
  Send({"ZRANDMEMBER", key, "-" + std::to_string(count), "WITHSCORES"});
}

void RedisClient::SendRandomMembers(std::string_view key, uint64_t count) {
  Send({"SRANDMEMBER", key, "-" + std::to_string(count)});
}

void RedisClient::SendRange(std::string_view key, uint64_t start, uint64_t count) {
  Send({"LRANGE", key, std::to_string(start), std::to_string(start + count - 1)});
}

void RedisClient::SendStringRange(std::string_view key, uint64_t start, uint64_t count) {
  Send({"GETRANGE", key, std::to_string(start), std::to_string(start + count - 1)});
}

Status RedisClient::ReceiveStrings(std::vector<std::string>* elements) {
  elements->clear();
  ReplyPtr reply;
  Status s = Receive(&reply);
  if (!s.ok()) return s;
  const redisReply* r = reply.get();
  if (r->type == REDIS_REPLY_STRING) {
    elements->emplace_back(r->str, r->len);
    return Status::OK();
  }
  if (r->type == REDIS_REPLY_NIL) return Status::OK();
  if (r->type != REDIS_REPLY_ARRAY) return Break(Unexpected("a sample", r));
  for (size_t i = 0; i < r->elements; ++i) {
    if (r->element[i]->type != REDIS_REPLY_STRING) {
      elements->clear();
      return Break(Status::Protocol("a sample holds an element that is not a string"));
    }
    elements->emplace_back(r->element[i]->str, r->element[i]->len);
  }
  return Status::OK();
}

}  // namespace storages
