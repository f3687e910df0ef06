#include "storages/redis.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace storages {

namespace {

// Each read asks the socket for this much, so that a page of pipelined
// replies takes a few system calls.
constexpr size_t kReadSize = 256 * 1024;
// ...but the reader gets it in slices: once it has consumed 1 KiB of its
// buffer it moves the rest to the front before each reply, so a large feed
// would be moved over and over.
constexpr size_t kFeedSize = 2048;

std::string_view Text(const redisReply* r) { return std::string_view(r->str, r->len); }

// What the reader's failure means. Out of memory is what it says when a
// reply's builder refuses an array past kMaxReplyElements (below): the
// peer's bytes are at fault, not this host's memory.
Status ReaderError(const redisReader* reader) {
  if (reader->err == REDIS_ERR_OOM) {
    return Status::Protocol("malformed reply: an array of more than 1048576 elements");
  }
  return Status::Protocol(reader->errstr);
}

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
  } else if (code == "NOPERM" && (msg.find("access one of the keys") != std::string_view::npos ||
                                   msg.find("access a key") != std::string_view::npos)) {
    // Redis 7.0 and 7.2 words: the command is allowed, the key is not.
    reason = Reason::kKeyRefused;
  } else if (code == "NOPERM" || msg.starts_with("ERR unknown command") ||
             msg.starts_with("ERR unknown subcommand") ||
             msg.starts_with("ERR Unknown subcommand") ||
             msg.find("not allowed") != std::string_view::npos) {
    // NOPERM: an ACL; unknown: renamed or absent (CLUSTER SHARDS before
    // Redis 7 is an unknown subcommand); not allowed: disabled by the
    // server's configuration, as DEBUG is by Redis 7's default.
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
  } else if (code == "CLUSTERDOWN") {
    reason = Reason::kClusterDown;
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

using RawReply = std::unique_ptr<redisReply, void (*)(void*)>;

// Reads raw protocol bytes as one reply, with the client's reply builders;
// an error reply comes back as the client would classify it.
Status ReadRaw(std::string_view raw, RawReply* reply) {
  std::unique_ptr<redisReader, void (*)(redisReader*)> reader(
      redisReaderCreateWithFunctions(&kReplyFunctions), redisReaderFree);
  if (reader == nullptr) return Status::IoError("cannot allocate a reader");
  if (redisReaderFeed(reader.get(), raw.data(), raw.size()) != REDIS_OK) {
    return ReaderError(reader.get());
  }
  void* raw_reply = nullptr;
  if (redisReaderGetReply(reader.get(), &raw_reply) != REDIS_OK) {
    return ReaderError(reader.get());
  }
  if (raw_reply == nullptr) return Status::Protocol("reply cut short");
  *reply = RawReply(static_cast<redisReply*>(raw_reply), freeReplyObject);
  if ((*reply)->type == REDIS_REPLY_ERROR) return ServerError(Text(reply->get()));
  return Status::OK();
}

bool IsString(const redisReply* r) {
  return r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS;
}

bool IntegerIn(const redisReply* r, long long low, long long high, long long* value) {
  if (r->type != REDIS_REPLY_INTEGER || r->integer < low || r->integer > high) return false;
  *value = r->integer;
  return true;
}

constexpr long long kLastSlot = 16383;

bool ReadSlotRange(const redisReply* first, const redisReply* last, SlotRange* range) {
  long long a = 0;
  long long b = 0;
  if (!IntegerIn(first, 0, kLastSlot, &a) || !IntegerIn(last, a, kLastSlot, &b)) return false;
  *range = SlotRange{static_cast<uint32_t>(a), static_cast<uint32_t>(b)};
  return true;
}

// A node of CLUSTER SHARDS: a map (a flat array of names and values in
// RESP2) of id, port, tls-port, ip, endpoint, hostname, role, health...
Status ReadShardNode(const redisReply* r, ClusterNode* node) {
  const Status bad = Status::Protocol("CLUSTER SHARDS reply holds an unreadable node");
  if (r->type != REDIS_REPLY_ARRAY || r->elements % 2 != 0) return bad;
  node->online = false;
  for (size_t i = 0; i < r->elements; i += 2) {
    const redisReply* name = r->element[i];
    const redisReply* value = r->element[i + 1];
    if (!IsString(name)) return bad;
    const std::string_view field = Text(name);
    long long port = 0;
    if (field == "port" || field == "tls-port") {
      if (!IntegerIn(value, 0, 65535, &port)) return bad;
      (field == "port" ? node->port : node->tls_port) = static_cast<uint16_t>(port);
      continue;
    }
    std::string* text = field == "id"         ? &node->id
                        : field == "ip"       ? &node->ip
                        : field == "endpoint" ? &node->endpoint
                        : field == "hostname" ? &node->hostname
                                              : nullptr;
    if (text == nullptr && field != "role" && field != "health") continue;  // a newer field
    if (!IsString(value)) return bad;
    if (text != nullptr) {
      text->assign(Text(value));
    } else if (field == "role") {
      node->primary = Text(value) == "master";
    } else {
      node->online = Text(value) == "online";
    }
  }
  return Status::OK();
}

Status ReadClusterShards(const redisReply* r, std::vector<ClusterShard>* shards) {
  shards->clear();
  if (r->type != REDIS_REPLY_ARRAY) return Unexpected("CLUSTER SHARDS", r);
  std::vector<ClusterShard> read;
  for (size_t s = 0; s < r->elements; ++s) {
    const redisReply* map = r->element[s];
    if (map->type != REDIS_REPLY_ARRAY || map->elements % 2 != 0) {
      return Status::Protocol("CLUSTER SHARDS reply holds a shard that is not a map");
    }
    ClusterShard& shard = read.emplace_back();
    for (size_t i = 0; i < map->elements; i += 2) {
      const redisReply* name = map->element[i];
      const redisReply* value = map->element[i + 1];
      if (!IsString(name)) return Status::Protocol("CLUSTER SHARDS reply holds a nameless field");
      if (Text(name) == "slots") {
        if (value->type != REDIS_REPLY_ARRAY || value->elements % 2 != 0) {
          return Status::Protocol("CLUSTER SHARDS reply holds an unreadable slot list");
        }
        for (size_t k = 0; k < value->elements; k += 2) {
          SlotRange range;
          if (!ReadSlotRange(value->element[k], value->element[k + 1], &range)) {
            return Status::Protocol("CLUSTER SHARDS reply holds an unreadable slot range");
          }
          shard.slots.push_back(range);
        }
      } else if (Text(name) == "nodes") {
        if (value->type != REDIS_REPLY_ARRAY) {
          return Status::Protocol("CLUSTER SHARDS reply holds an unreadable node list");
        }
        for (size_t k = 0; k < value->elements; ++k) {
          Status st = ReadShardNode(value->element[k], &shard.nodes.emplace_back());
          if (!st.ok()) return st;
        }
      }
    }
  }
  *shards = std::move(read);
  return Status::OK();
}

// A node of CLUSTER SLOTS: [endpoint, port, id (Redis 4), metadata
// (Redis 7: a flat map of ip and hostname)]. A nil endpoint is unknown.
Status ReadSlotsNode(const redisReply* r, ClusterNode* node) {
  const Status bad = Status::Protocol("CLUSTER SLOTS reply holds an unreadable node");
  if (r->type != REDIS_REPLY_ARRAY || r->elements < 2) return bad;
  const redisReply* endpoint = r->element[0];
  long long port = 0;
  if (endpoint->type == REDIS_REPLY_NIL) {
    node->endpoint = "?";
  } else if (IsString(endpoint)) {
    node->endpoint.assign(Text(endpoint));
  } else {
    return bad;
  }
  if (!IntegerIn(r->element[1], 0, 65535, &port)) return bad;
  node->port = node->tls_port = static_cast<uint16_t>(port);
  if (r->elements >= 3) {
    if (!IsString(r->element[2])) return bad;
    node->id.assign(Text(r->element[2]));
  }
  if (r->elements >= 4) {
    const redisReply* meta = r->element[3];
    if (meta->type != REDIS_REPLY_ARRAY || meta->elements % 2 != 0) return bad;
    for (size_t i = 0; i < meta->elements; i += 2) {
      if (!IsString(meta->element[i]) || !IsString(meta->element[i + 1])) return bad;
      const std::string_view field = Text(meta->element[i]);
      if (field == "ip") node->ip.assign(Text(meta->element[i + 1]));
      if (field == "hostname") node->hostname.assign(Text(meta->element[i + 1]));
    }
  }
  return Status::OK();
}

// CLUSTER SLOTS lists each slot range with its primary first and then its
// replicas; the ranges of one primary (by name, or by address before
// Redis 4) are gathered into one shard.
Status ReadClusterSlots(const redisReply* r, std::vector<ClusterShard>* shards) {
  shards->clear();
  if (r->type != REDIS_REPLY_ARRAY) return Unexpected("CLUSTER SLOTS", r);
  std::vector<ClusterShard> read;
  std::map<std::string, size_t> by_primary;
  for (size_t e = 0; e < r->elements; ++e) {
    const redisReply* entry = r->element[e];
    SlotRange range;
    if (entry->type != REDIS_REPLY_ARRAY || entry->elements < 3 ||
        !ReadSlotRange(entry->element[0], entry->element[1], &range)) {
      return Status::Protocol("CLUSTER SLOTS reply holds an unreadable slot range");
    }
    std::vector<ClusterNode> nodes(entry->elements - 2);
    for (size_t n = 0; n < nodes.size(); ++n) {
      Status st = ReadSlotsNode(entry->element[n + 2], &nodes[n]);
      if (!st.ok()) return st;
    }
    nodes[0].primary = true;
    const std::string key = !nodes[0].id.empty()
                                ? nodes[0].id
                                : nodes[0].endpoint + ":" + std::to_string(nodes[0].port);
    auto [it, added] = by_primary.try_emplace(key, read.size());
    if (added) read.push_back(ClusterShard{{}, std::move(nodes)});
    read[it->second].slots.push_back(range);
  }
  *shards = std::move(read);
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

void RedisClient::ReaderDeleter::operator()(redisReader* r) const { redisReaderFree(r); }
void RedisClient::ReplyDeleter::operator()(redisReply* r) const { freeReplyObject(r); }

Status ParseScanReply(std::string_view raw, uint64_t* cursor, std::vector<std::string>* keys) {
  keys->clear();
  RawReply reply(nullptr, freeReplyObject);
  Status s = ReadRaw(raw, &reply);
  if (!s.ok()) return s;
  return ReadScanReply(reply.get(), cursor, keys);
}

Status ParseClusterShardsReply(std::string_view raw, std::vector<ClusterShard>* shards) {
  shards->clear();
  RawReply reply(nullptr, freeReplyObject);
  Status s = ReadRaw(raw, &reply);
  if (!s.ok()) return s;
  return ReadClusterShards(reply.get(), shards);
}

Status ParseClusterSlotsReply(std::string_view raw, std::vector<ClusterShard>* shards) {
  shards->clear();
  RawReply reply(nullptr, freeReplyObject);
  Status s = ReadRaw(raw, &reply);
  if (!s.ok()) return s;
  return ReadClusterSlots(reply.get(), shards);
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

Status RedisClient::ConnectPeer(const std::string& host, uint16_t port,
                                std::unique_ptr<RedisClient>* client) const {
  return NewRedisClient(host, port, password_, client, options_);
}

Status RedisClient::Reconnect() {
  conn_.reset();
  reader_.reset();
  in_pos_ = in_end_ = 0;
  out_.clear();
  broken_ = Status::OK();
  return Dial();
}

Status RedisClient::Dial() {
  const Deadline deadline = DeadlineAfter(options_.timeout);
  Endpoint endpoint;
  endpoint.host = host_;
  endpoint.port = port_;
  endpoint.unix_path = options_.unix_path;
  std::unique_ptr<Connection> conn;
  Status s = Connection::Open(endpoint, options_.tls, deadline, &conn);
  if (!s.ok()) return Break(s);
  ReaderPtr reader(redisReaderCreateWithFunctions(&kReplyFunctions));
  if (reader == nullptr) return Break(Status::IoError("cannot allocate a reader"));
  if (in_ == nullptr) in_ = std::make_unique<char[]>(kReadSize);
  in_pos_ = in_end_ = 0;
  conn_ = std::move(conn);
  reader_ = std::move(reader);
  broken_ = Status::OK();
  dial_deadline_ = deadline;
  const bool auth = !password_.empty() || !options_.user.empty();
  if (auth || options_.tls.enabled) {
    ReplyPtr reply;
    if (!auth) {
      // Any answer, an error reply too (NOAUTH), shows the server took the
      // TLS session; what it means is for the first real request.
      s = Request({"PING"}, &reply);
      if (s.IsServerReply()) s = Status::OK();
    } else if (options_.user.empty()) {
      s = Request({"AUTH", password_}, &reply);
    } else {
      s = Request({"AUTH", options_.user, password_}, &reply);
    }
    if (!s.ok()) {
      dial_deadline_.reset();
      // Refused: this connection is not used again.
      if (s.IsServerReply()) (void)Break(Status::Closed("authentication refused"));
      return s;
    }
  }
  if (read_only_) {
    ReplyPtr reply;
    Status s = Request({"READONLY"}, &reply);
    if (!s.ok()) {
      dial_deadline_.reset();
      return s.Prefixed("READONLY failed");
    }
  }
  dial_deadline_.reset();
  return Status::OK();
}

Status RedisClient::Break(const Status& s) {
  if (broken_.ok()) broken_ = s;
  return s;
}

void RedisClient::Flush() {
  if (out_.empty() || conn_ == nullptr || !broken_.ok()) return;
  Status s = conn_->Write(out_, DeadlineAfter(options_.timeout));
  out_.clear();
  if (!s.ok()) (void)Break(s);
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
  // The wait for each reply has its own deadline, except while dialling.
  const Deadline deadline = dial_deadline_ ? *dial_deadline_ : DeadlineAfter(options_.timeout);
  ReplyPtr r;
  if (Status s = ReadReply(deadline, &r); !s.ok()) return Break(s);
  answered_ = true;
  if (r->type == REDIS_REPLY_ERROR) return ServerError(Text(r.get()));
  *reply = std::move(r);
  return Status::OK();
}

Status RedisClient::ReadReply(Deadline deadline, ReplyPtr* reply) {
  while (true) {
    void* raw = nullptr;
    if (redisReaderGetReply(reader_.get(), &raw) != REDIS_OK) {
      return ReaderError(reader_.get());
    }
    if (raw != nullptr) {
      reply->reset(static_cast<redisReply*>(raw));
      return Status::OK();
    }
    if (in_pos_ == in_end_) {
      // Queued requests go out only now that a reply must be waited for:
      // while replies are at hand they gather, and leave in one write
      // (one TLS record) instead of one per reply.
      if (!out_.empty()) {
        Status s = conn_->Write(out_, deadline);
        out_.clear();
        if (!s.ok()) return s;
      }
      size_t n = 0;
      if (Status s = conn_->Read(in_.get(), kReadSize, &n, deadline); !s.ok()) return s;
      in_pos_ = 0;
      in_end_ = n;
    }
    const size_t feed = std::min(kFeedSize, in_end_ - in_pos_);
    if (redisReaderFeed(reader_.get(), in_.get() + in_pos_, feed) != REDIS_OK) {
      return ReaderError(reader_.get());
    }
    in_pos_ += feed;
  }
}

Status RedisClient::Request(std::initializer_list<std::string_view> args, ReplyPtr* reply) {
  Send(args);
  return Receive(reply);
}

Status RedisClient::Select(uint64_t db) {
  ReplyPtr reply;
  return Request({"SELECT", std::to_string(db)}, &reply);
}

Status RedisClient::Info(std::string_view section, std::string* text) {
  text->clear();
  ReplyPtr reply;
  Status s = Request({"INFO", section}, &reply);
  if (!s.ok()) return s;
  if (!IsString(reply.get())) return Break(Unexpected("INFO", reply.get()));
  text->assign(Text(reply.get()));
  return Status::OK();
}

Status RedisClient::ServerVersion(std::string* version) {
  std::string info;
  Status s = Info("server", &info);
  *version = ParseInfoField(info, "redis_version").value_or("");
  return s;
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
  std::string info;
  Status s = Info("Keyspace", &info);
  *databases = ParseKeyspace(info);
  return s;
}

Status RedisClient::ClusterEnabled(bool* enabled) {
  std::string info;
  Status s = Info("cluster", &info);
  *enabled = ParseInfoField(info, "cluster_enabled") == "1";
  return s;
}

Status RedisClient::ReadOnly() {
  ReplyPtr reply;
  Status s = Request({"READONLY"}, &reply);
  if (s.ok()) read_only_ = true;
  return s;
}

Status RedisClient::ClusterTopology(std::vector<ClusterShard>* shards) {
  Status s = ClusterShards(shards);
  if (s.reason() == Status::Reason::kRefused) s = ClusterSlots(shards);
  return s;
}

Status RedisClient::ClusterShards(std::vector<ClusterShard>* shards) {
  shards->clear();
  ReplyPtr reply;
  Status s = Request({"CLUSTER", "SHARDS"}, &reply);
  if (!s.ok()) return s;
  s = ReadClusterShards(reply.get(), shards);
  return s.ok() ? s : Break(s);
}

Status RedisClient::ClusterSlots(std::vector<ClusterShard>* shards) {
  shards->clear();
  ReplyPtr reply;
  Status s = Request({"CLUSTER", "SLOTS"}, &reply);
  if (!s.ok()) return s;
  s = ReadClusterSlots(reply.get(), shards);
  return s.ok() ? s : Break(s);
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
  reader_.reset();
  in_pos_ = in_end_ = 0;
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

void RedisClient::SendSampledMemoryUsage(std::string_view key) { Send({"MEMORY", "USAGE", key}); }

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

void RedisClient::SendStreamRange(std::string_view key, std::string_view start, uint64_t count) {
  Send({"XRANGE", key, start, "+", "COUNT", std::to_string(count)});
}

void RedisClient::SendStreamLast(std::string_view key) {
  Send({"XREVRANGE", key, "+", "-", "COUNT", "1"});
}

Status RedisClient::ReceiveStreamEntries(std::vector<StreamEntry>* entries) {
  entries->clear();
  ReplyPtr reply;
  Status s = Receive(&reply);
  if (!s.ok()) return s;
  const redisReply* r = reply.get();
  if (r->type == REDIS_REPLY_NIL) return Status::OK();
  if (r->type != REDIS_REPLY_ARRAY) return Break(Unexpected("a stream range", r));
  auto bad = [&](const char* what) {
    entries->clear();
    return Break(Status::Protocol(std::string("a stream range holds ") + what));
  };
  for (size_t i = 0; i < r->elements; ++i) {
    const redisReply* e = r->element[i];
    if (e->type != REDIS_REPLY_ARRAY || e->elements != 2 ||
        e->element[0]->type != REDIS_REPLY_STRING || e->element[1]->type != REDIS_REPLY_ARRAY) {
      return bad("an entry that is not an ID and its fields");
    }
    const std::string_view id(e->element[0]->str, e->element[0]->len);
    const size_t dash = id.find('-');
    StreamEntry& entry = entries->emplace_back();
    if (dash == std::string_view::npos || !ParseUint64(id.substr(0, dash), &entry.ms) ||
        !ParseUint64(id.substr(dash + 1), &entry.seq)) {
      return bad("an unreadable entry ID");
    }
    const redisReply* fields = e->element[1];
    if (fields->elements % 2 != 0) return bad("a field without a value");
    for (size_t f = 0; f < fields->elements; ++f) {
      if (fields->element[f]->type != REDIS_REPLY_STRING) return bad("a field that is not a string");
      entry.fields.emplace_back(fields->element[f]->str, fields->element[f]->len);
    }
  }
  return Status::OK();
}

}  // namespace storages
