#include "storages/redis.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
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

// What the reader's failure means. Every header is checked before the
// reader sees it (ReplyFrame), so out of memory is this host's.
Status ReaderError(const redisReader* reader) {
  if (reader->err == REDIS_ERR_OOM) return Status::Protocol("out of memory reading a reply");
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
  } else if (code == "MASTERDOWN") {
    // Said of every key alike, it tells nothing of the key asked about.
    reason = Reason::kMasterDown;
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
  } else if (msg.starts_with("ERR max number of clients reached")) {
    reason = Reason::kMaxClients;
  } else if (msg.starts_with("ERR An LFU maxmemory policy is selected")) {
    reason = Reason::kIdleNotTracked;
  } else if (msg.starts_with("ERR An LFU maxmemory policy is not selected")) {
    reason = Reason::kFreqNotTracked;
  } else if (msg.starts_with("ERR This instance has cluster support disabled")) {
    reason = Reason::kNoCluster;
  }
  return Status::ServerReply(msg, reason);
}

// hiredis allocates an array's element table as soon as it reads the
// array's header, so a corrupt header ("*288888888") would make the client
// allocate gigabytes. These are hiredis's own reply builders with a bound on
// the element count, behind the same bound in ReplyFrame. Objects are built
// with malloc/calloc exactly as hiredis does, so freeReplyObject frees them.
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

// The bounds of one reply. The reader waits for a bulk string's whole
// announced length and reads numbers without an overflow check, so a
// header of 2^40 bytes followed by a stream would grow the client until the
// host runs out of memory; every header is read here first, strictly.
//
// A bulk string: at most what a server accepts (proto-max-bulk-len's
// default, 512 MB).
constexpr uint64_t kMaxBulkBytes = uint64_t{512} << 20;
// A whole reply, all its parts together: 1 GiB, twice the largest bulk
// string, so that a reply holding one of the largest size among others
// reads. No request of this client is answered with more (a page of keys
// of ordinary names is some kilobytes), and the memory it takes to hold one
// reply stays about that much.
constexpr uint64_t kMaxReplyBytes = uint64_t{1} << 30;
// The items of one reply at all depths (each a reply object of some 64
// bytes, from 4 bytes on the wire): twice the bound of one array, so that an
// array of the largest size with its header and neighbours reads.
constexpr uint64_t kMaxReplyItems = uint64_t{2} * kMaxReplyElements;
// A status or error line: Redis's own bound on an inline request, 64 KiB,
// many times over; no reply it writes comes close.
constexpr uint64_t kMaxLineBytes = uint64_t{1} << 20;
// The most digits a header's number holds: 2^64 - 1 has 20.
constexpr size_t kMaxNumberLength = 20;

std::string ByteText(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f && c != '"' && c != '\\') return std::string(1, c);
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("\\x") + kHex[u >> 4] + kHex[u & 15];
}

Status Malformed(std::string_view what) {
  std::string msg = "malformed reply: ";
  msg += what;
  return Status::Protocol(msg);
}

// A header's number when it and its CR LF are whole in [p, end): at most
// 20 digits with no leading zero, a '-' first perhaps, within 64 bits;
// *after is past its LF. Anything else, every malformed number among it,
// is left to the slow path, which reads the same bytes with the same rules.
bool FastNumber(const char* p, const char* end, bool* negative, uint64_t* magnitude,
                const char** after) {
  *negative = p < end && *p == '-';
  if (*negative) ++p;
  const char* digits = p;
  uint64_t v = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    if (p - digits == static_cast<ptrdiff_t>(kMaxNumberLength) ||
        __builtin_mul_overflow(v, 10, &v) ||
        __builtin_add_overflow(v, static_cast<uint64_t>(*p - '0'), &v)) {
      return false;
    }
    ++p;
  }
  const ptrdiff_t count = p - digits;
  if (count == 0 || (count > 1 && *digits == '0') || end - p < 2 || p[0] != '\r' || p[1] != '\n') {
    return false;
  }
  *magnitude = v;
  *after = p + 2;
  return true;
}

}  // namespace

void ReplyFrame::Reset() { *this = ReplyFrame(); }

Status ReplyFrame::Scan(const char* p, size_t n) {
  const char* const end = p + n;
  while (p < end) {
    if (part_ == Part::kBody) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(body_, end - p));
      body_ -= take;
      bytes_ += take;
      p += take;
      if (body_ == 0) EndItem();
      continue;
    }
    if (part_ == Part::kType) {
      if (left_ == 0) {
        // A new reply.
        left_ = 1;
        items_ = 1;
        bytes_ = 0;
      }
      type_ = *p;
      // The common case first: a line whole in these bytes.
      if (type_ == ':' || type_ == '$' || type_ == '*') {
        bool negative = false;
        uint64_t magnitude = 0;
        const char* after = nullptr;
        if (FastNumber(p + 1, end, &negative, &magnitude, &after)) {
          bytes_ += static_cast<uint64_t>(after - p);
          p = after;
          if (Status s = Header(negative, magnitude); !s.ok()) return s;
          continue;
        }
      } else if (type_ == '+' || type_ == '-') {
        const char* nl = static_cast<const char*>(std::memchr(p + 1, '\n', end - p - 1));
        if (nl != nullptr && nl > p + 1 && nl[-1] == '\r' &&
            static_cast<uint64_t>(nl - p) <= kMaxLineBytes) {
          bytes_ += static_cast<uint64_t>(nl + 1 - p);
          p = nl + 1;
          EndItem();
          continue;
        }
      } else {
        return BadType(std::string_view(p, end - p));
      }
      ++p;
      ++bytes_;
      part_ = Part::kLine;
      line_ = 0;
      cr_ = false;
      continue;
    }
    // A line cut by the end of these bytes, or an odd one: up to the first
    // CR LF, as the reader reads it.
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
    const char* stop = nl == nullptr ? end : nl;
    const size_t len = static_cast<size_t>(stop - p);
    const bool number = type_ == ':' || type_ == '$' || type_ == '*';
    if (number) {
      // The sign, the digits, and the CR that may follow them.
      if (line_ + len > kMaxNumberLength + 2) {
        return Malformed("a number of more than 20 digits after \"" + ByteText(type_) + "\"");
      }
      std::memcpy(number_ + line_, p, len);
    }
    line_ += len;
    bytes_ += len;
    if (line_ > kMaxLineBytes) return Malformed("a line of more than 1048576 bytes");
    if (nl == nullptr) {
      if (len > 0) cr_ = stop[-1] == '\r';
      p = end;
      continue;
    }
    const bool crlf = len > 0 ? stop[-1] == '\r' : cr_;
    p = nl + 1;
    ++bytes_;
    if (!crlf) {
      // A LF alone belongs to the line.
      if (number) return Malformed("a number that does not end with CR LF");
      ++line_;
      cr_ = false;
      continue;
    }
    if (Status s = EndLine(); !s.ok()) return s;
  }
  if (bytes_ > kMaxReplyBytes) return Malformed("more than 1073741824 bytes in one reply");
  return Status::OK();
}

Status ReplyFrame::EndLine() {
  if (type_ != ':' && type_ != '$' && type_ != '*') {
    EndItem();
    return Status::OK();
  }
  const std::string_view text(number_, line_ - 1);  // without its CR
  const bool negative = text.starts_with('-');
  uint64_t magnitude = 0;
  if (!ParseUint64(negative ? text.substr(1) : text, &magnitude)) {
    if (type_ == ':') {
      return Malformed("an integer that is unreadable or out of range: \"" + std::string(text) +
                       "\"");
    }
    return Malformed(std::string("an unreadable ") + (type_ == '$' ? "bulk string" : "array") +
                     " length: \"" + std::string(text) + "\"");
  }
  return Header(negative, magnitude);
}

Status ReplyFrame::Header(bool negative, uint64_t magnitude) {
  constexpr uint64_t kTop = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const auto text = [&] { return (negative ? "-" : "") + std::to_string(magnitude); };
  if (type_ == ':') {
    if (negative ? magnitude == 0 || magnitude > kTop + 1 : magnitude > kTop) {
      return Malformed("an integer that is unreadable or out of range: \"" + text() + "\"");
    }
    EndItem();
    return Status::OK();
  }
  if (negative) {
    if (magnitude != 1) {
      return Malformed(std::string("an unreadable ") + (type_ == '$' ? "bulk string" : "array") +
                       " length: \"" + text() + "\"");
    }
    EndItem();  // nil
    return Status::OK();
  }
  if (type_ == '$') {
    if (magnitude > kMaxBulkBytes) {
      return Malformed("a bulk string of " + std::to_string(magnitude) +
                       " bytes, more than the 536870912 a server sends");
    }
    if (bytes_ + magnitude + 2 > kMaxReplyBytes) {
      return Malformed("more than 1073741824 bytes in one reply");
    }
    body_ = magnitude + 2;  // and its CR LF
    part_ = Part::kBody;
    return Status::OK();
  }
  if (magnitude > static_cast<uint64_t>(kMaxReplyElements)) {
    return Malformed("an array of more than 1048576 elements");
  }
  if (items_ + magnitude > kMaxReplyItems) {
    return Malformed("more than 2097152 elements in one reply");
  }
  items_ += magnitude;
  left_ += magnitude;
  EndItem();
  return Status::OK();
}

void ReplyFrame::EndItem() {
  part_ = Part::kType;
  --left_;
}

Status ReplyFrame::BadType(std::string_view rest) {
  // What a web server answers the first request with.
  constexpr std::string_view kHttp = "HTTP/";
  if (rest.substr(0, kHttp.size()) == kHttp.substr(0, std::min(rest.size(), kHttp.size()))) {
    return Status::Protocol(
        "the server does not speak the Redis protocol (it answered in HTTP: is this a web "
        "server's port?)",
        Status::Reason::kNotRedis);
  }
  return Status::Protocol("Protocol error, got \"" + ByteText(rest[0]) + "\" as reply type byte");
}

namespace {

using RawReply = std::unique_ptr<redisReply, void (*)(void*)>;

// Reads raw protocol bytes as one reply, with the client's reply builders;
// an error reply comes back as the client would classify it.
Status ReadRaw(std::string_view raw, RawReply* reply) {
  std::unique_ptr<redisReader, void (*)(redisReader*)> reader(
      redisReaderCreateWithFunctions(&kReplyFunctions), redisReaderFree);
  if (reader == nullptr) return Status::IoError("cannot allocate a reader");
  ReplyFrame frame;
  if (Status s = frame.Scan(raw.data(), raw.size()); !s.ok()) return s;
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

// More bytes or elements than any key of any server holds (256 TiB): a
// size or a count beyond is the reply of a broken or hostile peer, and is
// refused rather than summed.
constexpr uint64_t kMaxKeyBytes = uint64_t{1} << 48;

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

namespace {

// The value of name (given with its '=') in an INFO summary
// ("keys=3,expires=1,..."); nothing when the summary has no such field.
std::optional<std::string_view> SummaryField(std::string_view summary, std::string_view name) {
  while (!summary.empty()) {
    const size_t comma = summary.find(',');
    const std::string_view field = summary.substr(0, comma);
    if (field.starts_with(name)) return field.substr(name.size());
    if (comma == std::string_view::npos) break;
    summary.remove_prefix(comma + 1);
  }
  return std::nullopt;
}

}  // namespace

bool ParseKeyCount(std::string_view summary, uint64_t* keys) {
  const std::optional<std::string_view> count = SummaryField(summary, "keys=");
  return count.has_value() && ParseUint64(*count, keys);
}

bool ParseCommandCalls(std::string_view commandstats, std::string_view command, uint64_t* calls) {
  *calls = 0;
  const std::optional<std::string> line =
      ParseInfoField(commandstats, "cmdstat_" + std::string(command));
  if (!line.has_value()) return true;
  uint64_t ran = 0, failed = 0;
  const std::optional<std::string_view> calls_text = SummaryField(*line, "calls=");
  if (!calls_text.has_value() || !ParseUint64(*calls_text, &ran)) return false;
  // Servers before Redis 7 count no failed calls.
  const std::optional<std::string_view> failed_text = SummaryField(*line, "failed_calls=");
  if (failed_text.has_value() && (!ParseUint64(*failed_text, &failed) || failed > ran)) {
    return false;
  }
  *calls = ran - failed;
  return true;
}

namespace {

// The value of a "name:value" field of a DEBUG OBJECT reply, the field
// beginning the text or following a space; nothing when there is none.
std::optional<std::string_view> DebugField(std::string_view text, std::string_view name) {
  size_t pos = 0;
  while ((pos = text.find(name, pos)) != std::string_view::npos) {
    if ((pos == 0 || text[pos - 1] == ' ') && text.size() > pos + name.size() &&
        text[pos + name.size()] == ':') {
      std::string_view value = text.substr(pos + name.size() + 1);
      return value.substr(0, value.find(' '));
    }
    pos += name.size();
  }
  return std::nullopt;
}

}  // namespace

Status ParseDebugObject(std::string_view text, DebugObject* object) {
  *object = DebugObject();
  Status s = ParseSerializedLength(text, &object->serialized);
  if (!s.ok()) return s;
  if (std::optional<std::string_view> encoding = DebugField(text, "encoding")) {
    object->encoding = *encoding;
  }
  uint64_t idle = 0;
  if (std::optional<std::string_view> value = DebugField(text, "lru_seconds_idle");
      value && ParseUint64(*value, &idle) && idle <= static_cast<uint64_t>(INT64_MAX)) {
    object->idle = static_cast<int64_t>(idle);
  }
  return Status::OK();
}

Status ParseSerializedLength(std::string_view text, uint64_t* length) {
  *length = 0;
  // "Value at:0x7f.. refcount:1 encoding:embstr serializedlength:6 lru:..."
  const std::optional<std::string_view> field = DebugField(text, "serializedlength");
  if (!field) return Status::BadReply("DEBUG OBJECT reply holds no serializedlength");
  const std::string_view value = *field;
  uint64_t n = 0;
  if (!ParseUint64(value, &n)) {
    return Status::BadReply("DEBUG OBJECT reply holds an unreadable serializedlength");
  }
  if (n > kMaxKeyBytes) {
    return Status::Protocol("DEBUG OBJECT reply holds a serializedlength of " + std::to_string(n) +
                            ", more than any key holds");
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
    : host_(std::move(host)), port_(port), password_(std::move(password)), options_(options) {}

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
  if (resolver_) {
    std::string host;
    uint16_t port = 0;
    if (resolver_(&host, &port).ok()) {
      host_ = std::move(host);
      port_ = port;
    }
  }
  return Dial();
}

Status RedisClient::Dial() {
  const Deadline deadline = DeadlineAfter(options_.timeout);
  Endpoint endpoint;
  endpoint.host = host_;
  endpoint.port = port_;
  endpoint.unix_path = options_.unix_path;
  std::unique_ptr<Connection> conn;
  Status s = Connection::Open(endpoint, options_.tls, deadline, &conn, options_.stop);
  if (!s.ok()) return Break(s);
  ReaderPtr reader(redisReaderCreateWithFunctions(&kReplyFunctions));
  if (reader == nullptr) return Break(Status::IoError("cannot allocate a reader"));
  if (in_ == nullptr) in_ = std::make_unique<char[]>(kReadSize);
  in_pos_ = in_end_ = 0;
  frame_.Reset();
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

void RedisClient::set_stop(const StopSignal* stop) {
  options_.stop = stop;
  if (conn_ != nullptr) conn_->set_stop(stop);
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
  // Not while dialling: AUTH comes before anything else is asked.
  if (asking_ && !dial_deadline_) out_ += "*1\r\n$6\r\nASKING\r\n";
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
  // ASKING's own reply is passed over: refused (an ACL), the command after
  // it is redirected as it would be without it.
  if (asking_ && !dial_deadline_) {
    if (Status s = ReadReply(deadline, &r); !s.ok()) return Break(s);
  }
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
    if (Status s = frame_.Scan(in_.get() + in_pos_, feed); !s.ok()) return s;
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

Status RedisClient::ServerVersion(std::string* version, std::string* run_id) {
  std::string info;
  Status s = Info("server", &info);
  *version = ParseInfoField(info, "redis_version").value_or("");
  if (run_id != nullptr) *run_id = ParseInfoField(info, "run_id").value_or("");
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

Status RedisClient::CommandCalls(std::string_view command, uint64_t* calls) {
  *calls = 0;
  std::string info;
  Status s = Info("commandstats", &info);
  if (!s.ok()) return s;
  if (!ParseCommandCalls(info, command, calls)) {
    return Status::BadReply("INFO commandstats holds an unreadable cmdstat_" +
                            std::string(command) + " line");
  }
  return Status::OK();
}

Status RedisClient::ReplicaLinkDown(bool* down, int64_t* seconds) {
  *down = false;
  *seconds = -1;
  std::string info;
  Status s = Info("replication", &info);
  if (!s.ok()) return s;
  if (ParseInfoField(info, "role") != "slave") return Status::OK();
  *down = ParseInfoField(info, "master_link_status") != "up";
  const std::optional<std::string> since = ParseInfoField(info, "master_link_down_since_seconds");
  if (*down && since.has_value() && !ParseInt64(*since, seconds)) *seconds = -1;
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
  if (s.reason() != Status::Reason::kRefused) return s;
  // A user refused INFO may still ask the cluster itself: a node answers
  // with its ID, a server without cluster support says so.
  ReplyPtr reply;
  const Status asked = Request({"CLUSTER", "MYID"}, &reply);
  if (asked.ok() || asked.reason() == Status::Reason::kNoCluster) {
    *enabled = asked.ok();
    return Status::OK();
  }
  return asked.IsServerReply() ? s : asked;
}

Status RedisClient::ReadOnly() {
  ReplyPtr reply;
  Status s = Request({"READONLY"}, &reply);
  if (s.ok()) read_only_ = true;
  return s;
}

Status RedisClient::ImportingSlots(bool* importing) {
  *importing = false;
  ReplyPtr reply;
  Status s = Request({"CLUSTER", "NODES"}, &reply);
  if (!s.ok()) return s;
  if (!IsString(reply.get())) return Break(Unexpected("CLUSTER NODES", reply.get()));
  const std::string_view text = Text(reply.get());
  // One line a node: ID ADDRESS FLAGS ...; the flags of this node's hold
  // "myself", and only its own line shows the slots it imports.
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(begin, end - begin);
    begin = end + 1;
    const size_t flags = line.find(' ', line.find(' ') + 1);
    if (flags == std::string_view::npos) continue;
    const std::string_view rest = line.substr(flags + 1);
    const std::string_view own = rest.substr(0, rest.find(' '));
    if (own.find("myself") == std::string_view::npos) continue;
    *importing = line.find("-<-") != std::string_view::npos;
    return Status::OK();
  }
  return Status::BadReply("CLUSTER NODES lists no node as myself");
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

void RedisClient::SendScan(uint64_t cursor, std::string_view match, uint64_t limit,
                           std::string_view type) {
  if (type.empty()) {
    Send({"SCAN", std::to_string(cursor), "MATCH", match, "COUNT", std::to_string(limit)});
  } else {
    Send({"SCAN", std::to_string(cursor), "MATCH", match, "COUNT", std::to_string(limit), "TYPE",
          type});
  }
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

Status RedisClient::ReceiveDebugText(ReplyPtr* reply, std::string_view* text) {
  Status s = Receive(reply);
  if (!s.ok()) return s;
  const redisReply* r = reply->get();
  if (r->type != REDIS_REPLY_STRING && r->type != REDIS_REPLY_STATUS) {
    return Break(Unexpected("DEBUG OBJECT", r));
  }
  *text = Text(r);
  return Status::OK();
}

Status RedisClient::ReceiveSerializedLength(uint64_t* length) {
  *length = 0;
  ReplyPtr reply;
  std::string_view text;
  Status s = ReceiveDebugText(&reply, &text);
  if (!s.ok()) return s;
  s = ParseSerializedLength(text, length);
  return s.IsTransport() ? Break(s) : s;
}

Status RedisClient::ReceiveDebugObject(DebugObject* object) {
  *object = DebugObject();
  ReplyPtr reply;
  std::string_view text;
  Status s = ReceiveDebugText(&reply, &text);
  if (!s.ok()) return s;
  s = ParseDebugObject(text, object);
  return s.IsTransport() ? Break(s) : s;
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
  if (static_cast<uint64_t>(r->integer) > kMaxKeyBytes) {
    return Break(Status::Protocol("MEMORY USAGE reply of " + std::to_string(r->integer) +
                                  " bytes, more than any key holds"));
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
  client->reset();
  std::unique_ptr<RedisClient> c(new RedisClient(host_, port_, password_, options_));
  // A replica's connection answers reads only after READONLY, this one's
  // as well as the first.
  c->read_only_ = read_only_;
  Status s = c->Dial();
  if (!s.ok()) return s;
  *client = std::move(c);
  return Status::OK();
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

void RedisClient::SendIdleTime(std::string_view key) { Send({"OBJECT", "IDLETIME", key}); }

void RedisClient::SendFreq(std::string_view key) { Send({"OBJECT", "FREQ", key}); }

Status RedisClient::ReceiveObjectNumber(int64_t* value, bool* missing) {
  *value = -1;
  *missing = false;
  ReplyPtr reply;
  Status s = Receive(&reply);
  if (!s.ok()) return s;
  const redisReply* r = reply.get();
  if (r->type == REDIS_REPLY_NIL) {
    *missing = true;
    return Status::OK();
  }
  if (r->type != REDIS_REPLY_INTEGER || r->integer < 0) return Break(Unexpected("OBJECT", r));
  *value = r->integer;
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
  if (static_cast<uint64_t>(r->integer) > kMaxKeyBytes) {
    return Break(Status::Protocol("a count of " + std::to_string(r->integer) +
                                  " elements, more than any key holds"));
  }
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

Status RedisClient::SentinelPrimary(std::string_view name, std::string* ip, uint16_t* port,
                                    bool* known) {
  ip->clear();
  *port = 0;
  *known = false;
  ReplyPtr reply;
  Status s = Request({"SENTINEL", "GET-MASTER-ADDR-BY-NAME", name}, &reply);
  if (!s.ok()) return s;
  const redisReply* r = reply.get();
  if (r->type == REDIS_REPLY_NIL) return Status::OK();
  if (r->type != REDIS_REPLY_ARRAY) return Break(Unexpected("SENTINEL GET-MASTER-ADDR-BY-NAME", r));
  uint64_t p = 0;
  if (r->elements != 2 || !IsString(r->element[0]) || !IsString(r->element[1]) ||
      Text(r->element[0]).empty() || !ParseUint64(Text(r->element[1]), &p) || p == 0 || p > 65535) {
    return Break(Status::Protocol("SENTINEL GET-MASTER-ADDR-BY-NAME reply holds no address"));
  }
  ip->assign(Text(r->element[0]));
  *port = static_cast<uint16_t>(p);
  *known = true;
  return Status::OK();
}

Status RedisClient::SentinelReplicas(std::string_view name,
                                     std::vector<SentinelReplica>* replicas) {
  replicas->clear();
  ReplyPtr reply;
  Status s = Request({"SENTINEL", "REPLICAS", name}, &reply);
  if (!s.ok()) return s;
  const redisReply* r = reply.get();
  if (r->type != REDIS_REPLY_ARRAY) return Break(Unexpected("SENTINEL REPLICAS", r));
  for (size_t i = 0; i < r->elements; ++i) {
    const redisReply* e = r->element[i];
    if (e->type != REDIS_REPLY_ARRAY || e->elements % 2 != 0) {
      return Break(Status::Protocol("SENTINEL REPLICAS reply holds a replica that is no list"));
    }
    SentinelReplica replica;
    std::string flags, link;
    for (size_t k = 0; k + 1 < e->elements; k += 2) {
      if (!IsString(e->element[k]) || !IsString(e->element[k + 1])) continue;
      const std::string_view field = Text(e->element[k]);
      const std::string_view value = Text(e->element[k + 1]);
      uint64_t n = 0;
      if (field == "ip") {
        replica.ip.assign(value);
      } else if (field == "port" && ParseUint64(value, &n) && n > 0 && n <= 65535) {
        replica.port = static_cast<uint16_t>(n);
      } else if (field == "flags") {
        flags.assign(value);
      } else if (field == "master-link-status") {
        link.assign(value);
      } else if (field == "slave-repl-offset" && ParseUint64(value, &n)) {
        replica.offset = n;
      }
    }
    replica.healthy = flags == "slave" && link == "ok" && !replica.ip.empty() && replica.port != 0;
    replicas->push_back(std::move(replica));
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
      if (fields->element[f]->type != REDIS_REPLY_STRING)
        return bad("a field that is not a string");
      entry.fields.emplace_back(fields->element[f]->str, fields->element[f]->len);
    }
  }
  return Status::OK();
}

}  // namespace storages
