// RedisClient: the one component that talks to the Redis server. It owns one
// connection, sends one command at a time and turns each reply into a plain
// value. Nothing outside this file and redis.cc sees hiredis, which is used
// for its reply reader only; the bytes travel through storages/connection.
#ifndef QUARN_STORAGES_REDIS_H_
#define QUARN_STORAGES_REDIS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storages/connection.h"
#include "storages/status.h"

struct redisReader;
struct redisReply;

namespace storages {

// Strict decimal readings, as Redis writes numbers: digits only (a leading
// '-' for the signed one), no leading zero, no spaces, no trailing bytes, no
// overflow. Return false and leave *value
// untouched on anything else.
bool ParseUint64(std::string_view text, uint64_t* value);
bool ParseInt64(std::string_view text, int64_t* value);

// Reads the body of an INFO keyspace section. Every line of the form
// "db<N>:<summary>" gives the entry N -> summary ("keys=3,expires=1,..."), N
// strictly decimal; every other line (the "# Keyspace" title, blanks,
// anything unknown) is ignored.
std::map<uint64_t, std::string> ParseKeyspace(std::string_view info);

// The value of field in an INFO text ("redis_version" in "redis_version:7.0.15\r\n"), or
// nothing when it holds no such line.
std::optional<std::string> ParseInfoField(std::string_view info, std::string_view field);

// Reads the key count of an INFO keyspace summary ("keys=3,expires=1,...").
bool ParseKeyCount(std::string_view summary, uint64_t* keys);

// Reads how often an INFO commandstats text says the server ran command
// (its name as INFO gives it: "swapdb", "restore-asking"): its
// cmdstat_<command> line's calls less its failed_calls (which a SWAPDB of
// a database out of range gives), 0 when it has no such line. False when
// the line is there but its counts are not strictly decimal.
bool ParseCommandCalls(std::string_view commandstats, std::string_view command, uint64_t* calls);

// Reads the "serializedlength:<N>" field of a DEBUG OBJECT reply. On failure
// returns a kBadReply status (no such field, or not a number) or a
// kProtocol one (more than 2^48 bytes, which no key holds) and sets
// *length to 0.
Status ParseSerializedLength(std::string_view text, uint64_t* length);

// What a DEBUG OBJECT reply tells of a key beside its serialized length:
// its encoding (the names OBJECT ENCODING gives) and lru_seconds_idle (the
// seconds OBJECT IDLETIME gives, meaningful only under a maxmemory-policy
// other than LFU).
struct DebugObject {
  uint64_t serialized = 0;
  std::string encoding;  // empty when the reply holds none
  int64_t idle = -1;     // -1 when the reply holds none, or an unreadable one
};

// Reads a DEBUG OBJECT reply: the serialized length as ParseSerializedLength
// (its failures too), the encoding and idle time where the reply holds
// them.
Status ParseDebugObject(std::string_view text, DebugObject* object);

// Reads raw protocol bytes as one SCAN reply, with the checks the client
// applies to it. On failure *keys is empty and *cursor unchanged.
Status ParseScanReply(std::string_view raw, uint64_t* cursor, std::vector<std::string>* keys);

// One entry of a stream as XRANGE answers it: its ID and its fields and
// values in order.
struct StreamEntry {
  uint64_t ms = 0;
  uint64_t seq = 0;
  std::vector<std::string> fields;  // field, value, field, value, ...
};

// A range of Redis Cluster hash slots, both ends included (0 to 16383).
struct SlotRange {
  uint32_t first = 0;
  uint32_t last = 0;
  bool operator==(const SlotRange&) const = default;
};

// One node of a Redis Cluster as CLUSTER SHARDS or CLUSTER SLOTS announce it.
struct ClusterNode {
  std::string id;  // the node's name (40 hex characters); empty when not given
  // The endpoint the cluster asks clients to use (an IP or a host name);
  // empty for "the host this reply came from", "?" when unknown.
  std::string endpoint;
  std::string ip;
  std::string hostname;   // empty when none is announced
  uint16_t port = 0;      // the plain TCP port; 0 when the node has none
  uint16_t tls_port = 0;  // the TLS port; 0 when the node has none
  // CLUSTER SLOTS announces one port, the one fitting the connection that
  // asked (TLS or not); both fields hold it then.
  bool primary = false;
  // CLUSTER SHARDS "health": online; not "failed" or "loading" (a replica
  // still syncing). CLUSTER SLOTS leaves failed nodes out: all online.
  bool online = true;
  bool operator==(const ClusterNode&) const = default;
};

// A replica of a primary, as a Sentinel describes it.
struct SentinelReplica {
  std::string ip;
  uint16_t port = 0;
  // Healthy: the Sentinel sees it up ("flags" is "slave", no s_down,
  // o_down or disconnected) and its link to the primary is "ok".
  bool healthy = false;
  uint64_t offset = 0;  // slave-repl-offset: how far it has replicated
};

// The slots one primary serves and the nodes holding its data.
struct ClusterShard {
  std::vector<SlotRange> slots;    // in the order announced; empty when none
  std::vector<ClusterNode> nodes;  // as announced, the primary among them
  bool operator==(const ClusterShard&) const = default;
};

// Read raw protocol bytes as one CLUSTER SHARDS reply (Redis 7) or one
// CLUSTER SLOTS reply (Redis 3 and later; entries of one primary become
// one shard), with the checks the client applies to them. Fields they do
// not know are skipped. On failure *shards is empty.
Status ParseClusterShardsReply(std::string_view raw, std::vector<ClusterShard>* shards);
Status ParseClusterSlotsReply(std::string_view raw, std::vector<ClusterShard>* shards);

// The replies on one stream, read as they arrive against the bounds every
// reply keeps: a bulk string of at most 512 MB (a server's own limit), an
// array of at most 2^20 elements, a status or error line of at most 1 MiB,
// at most 1 GiB and 2^21 elements in one reply, and every number in a header
// strictly decimal and within its range. Scan sees each byte of the stream
// once, in order, before the reader does, so that a header beyond a bound
// fails before the bytes it announces are buffered.
class ReplyFrame {
 public:
  // Reads the next n bytes of the stream. On failure (kProtocol) the
  // stream cannot be read on; a peer that answers in HTTP gets
  // Reason::kNotRedis.
  [[nodiscard]] Status Scan(const char* p, size_t n);
  // For a new stream.
  void Reset();

 private:
  enum class Part : uint8_t { kType, kLine, kBody };
  Status EndLine();
  // A header of type_ read as its sign and digits.
  Status Header(bool negative, uint64_t magnitude);
  void EndItem();
  static Status BadType(std::string_view rest);

  Part part_ = Part::kType;
  char type_ = 0;
  bool cr_ = false;       // the line read so far ends with CR
  char number_[24] = {};  // a header's line so far, its CR too
  uint64_t line_ = 0;     // bytes of the line so far
  uint64_t body_ = 0;     // bytes of a bulk string and its CR LF still to come
  uint64_t left_ = 0;     // items still to come in this reply; 0 between replies
  uint64_t items_ = 0;    // items in this reply so far, announced ones too
  uint64_t bytes_ = 0;    // bytes of this reply so far
};

struct ConnectOptions {
  // With a user name, AUTH sends it with the password (Redis 6 ACL users).
  std::string user;
  // Bounds the connect and every wait for a reply; 0 waits for ever. A reply
  // that does not come in time breaks the connection (kTimeout).
  std::chrono::milliseconds timeout{30000};
  // Not empty: dial this Unix socket instead of host:port.
  std::string unix_path;
  // TLS over TCP when tls.enabled.
  TlsOptions tls;
  // Not owned, may be null: once set, the connect and every wait for a
  // reply end within 200 ms with kInterrupted. Clients made from this one
  // (ConnectPeer, NewConnection) watch it too.
  const StopSignal* stop = nullptr;
};

class RedisClient {
 public:
  // Connects to host:port (or options.unix_path) and, when password is not
  // empty, sends AUTH with it, all within options.timeout. Over TLS, a PING
  // follows when there is no AUTH, so that a server refusing the client's
  // certificate says so now. On failure returns Connection::Open's failure
  // or the server's message and leaves *client empty.
  static Status NewRedisClient(const std::string& host, uint16_t port, const std::string& password,
                               std::unique_ptr<RedisClient>* client,
                               const ConnectOptions& options = {});

  // Drops the connection, requests queued on it and their replies, and
  // dials and authenticates again: where the resolver says the server is
  // now, when there is one. On failure the client stays broken.
  [[nodiscard]] Status Reconnect();

  // Asked at every Reconnect where the server is now (a Sentinel's
  // primary moves on a failover); a failure of it keeps the address.
  using Resolver = std::function<Status(std::string* host, uint16_t* port)>;
  void set_resolver(Resolver resolver) { resolver_ = std::move(resolver); }

  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;
  ~RedisClient();

  // Bounds every later wait for a reply on this client; 0 waits for ever.
  void set_timeout(std::chrono::milliseconds timeout) { options_.timeout = timeout; }
  // The flag every later wait of this client, and of the clients made
  // from it, watches instead of options.stop. Before another thread uses
  // the client.
  void set_stop(const StopSignal* stop);

  // The host and port that were dialled, as given.
  const std::string& Host() const { return host_; }
  uint16_t Port() const { return port_; }

  // Connects to another server with the credentials and ConnectOptions of
  // this client (the nodes of one cluster share them), as NewRedisClient.
  // Reads only what does not change after construction, so several
  // threads may call it at once.
  [[nodiscard]] Status ConnectPeer(const std::string& host, uint16_t port,
                                   std::unique_ptr<RedisClient>* client) const;

  // SELECT db.
  [[nodiscard]] Status Select(uint64_t db);

  // INFO server's redis_version and, when run_id is given, its run_id,
  // which a restarted server changes. On failure both are empty.
  [[nodiscard]] Status ServerVersion(std::string* version, std::string* run_id = nullptr);

  // DBSIZE of the selected database. On failure *keys is 0.
  [[nodiscard]] Status DbSize(uint64_t* keys);

  // INFO commandstats read with ParseCommandCalls: the commands that change
  // a keyspace under every walk and tell no walk (SWAPDB, a resharding's
  // MIGRATE) are counted there alone. A count that cannot be read is a
  // kBadReply status; on failure *calls is 0.
  [[nodiscard]] Status CommandCalls(std::string_view command, uint64_t* calls);

  // Whether the server has ever answered anything, on this connection or
  // an earlier one: a peer that never did is likely no Redis server at all.
  bool EverAnswered() const { return answered_; }

  // INFO replication: whether the server is a replica whose link to its
  // primary is not up (role:slave, master_link_status other than up), and
  // for how many seconds (master_link_down_since_seconds; -1 where it says
  // none). A primary's link is never down. On failure *down is false.
  [[nodiscard]] Status ReplicaLinkDown(bool* down, int64_t* seconds);

  // INFO keyspace, read with ParseKeyspace. On failure *databases is empty.
  [[nodiscard]] Status GetDatabases(std::map<uint64_t, std::string>* databases);

  // INFO cluster: whether the server runs as a Redis Cluster node
  // (cluster_enabled:1); where INFO is refused, CLUSTER MYID, which a node
  // answers and a server without cluster support refuses as such. INFO's
  // refusal when neither tells. On failure *enabled is false.
  [[nodiscard]] Status ClusterEnabled(bool* enabled);

  // READONLY: a cluster replica answers reads of the keys of its primary's
  // slots instead of redirecting them. Sent again after every reconnect.
  [[nodiscard]] Status ReadOnly();

  // CLUSTER NODES: whether this node is importing a slot (its own line
  // shows [SLOT-<-NODE]), a migration left open or under way, whose keys
  // moved in so far it holds and answers for only after ASKING. On failure
  // *importing is false.
  [[nodiscard]] Status ImportingSlots(bool* importing);

  // With on, every command is sent after ASKING, so that a node importing a
  // slot answers for the keys of it that it holds (ASKING is harmless
  // before any other command); kept across reconnects. REQUIRES: no
  // command queued or awaiting its reply.
  void set_asking(bool on) { asking_ = on; }

  // The cluster's shards: CLUSTER SHARDS, or CLUSTER SLOTS from a server
  // that does not know it (before Redis 7). On failure *shards is empty.
  [[nodiscard]] Status ClusterTopology(std::vector<ClusterShard>* shards);
  // Each of the two alone, read with ParseCluster{Shards,Slots}Reply.
  [[nodiscard]] Status ClusterShards(std::vector<ClusterShard>* shards);
  [[nodiscard]] Status ClusterSlots(std::vector<ClusterShard>* shards);

  // To a Sentinel: SENTINEL GET-MASTER-ADDR-BY-NAME name. *known is false
  // (and the status ok) when the Sentinel monitors no primary of that name.
  [[nodiscard]] Status SentinelPrimary(std::string_view name, std::string* ip, uint16_t* port,
                                       bool* known);
  // To a Sentinel: SENTINEL REPLICAS name, every replica it lists.
  [[nodiscard]] Status SentinelReplicas(std::string_view name,
                                        std::vector<SentinelReplica>* replicas);

  // DEBUG OBJECT key, read with ParseSerializedLength. On failure *length is 0.
  [[nodiscard]] Status SerializedLength(std::string_view key, uint64_t* length);

  // Requests in two halves, for pipelining: Send* queues a request without
  // waiting, Receive* reads the reply of the oldest queued request, which
  // must be of the same command. Replies come back in the order the requests
  // were queued; queued requests go out when a reply is awaited, or at
  // Flush.

  // Whether the requests travel in TLS records, each of which the server
  // decrypts and answers on its own: there fewer, larger writes pay.
  bool tls() const { return options_.tls.enabled; }

  // Writes the queued requests now, so that the server works on them while
  // the replies already read are taken. A failure breaks the connection and
  // shows at the next Receive.
  void Flush();

  // SCAN cursor MATCH match COUNT limit. On success stores the page's keys,
  // as the bytes the server sent, in *keys and the next cursor in *cursor (0
  // when the walk is complete). On failure *keys is empty and *cursor is left
  // unchanged.
  // With a type, SCAN ... TYPE (Redis 6 and later): keys of that type only.
  void SendScan(uint64_t cursor, std::string_view match, uint64_t limit,
                std::string_view type = {});
  [[nodiscard]] Status ReceiveScan(uint64_t* cursor, std::vector<std::string>* keys);
  // TTL key. On success *ttl holds the seconds to live (-1: no expiry, -2: no
  // such key). On failure *ttl is 0.
  void SendTtl(std::string_view key);
  [[nodiscard]] Status ReceiveTtl(int64_t* ttl);
  // DEBUG OBJECT key, as SerializedLength.
  void SendSerializedLength(std::string_view key);
  [[nodiscard]] Status ReceiveSerializedLength(uint64_t* length);
  // The reply of SendSerializedLength, read with ParseDebugObject.
  [[nodiscard]] Status ReceiveDebugObject(DebugObject* object);
  // MEMORY USAGE key SAMPLES 0: the bytes the key and all its elements take
  // in the server's memory. *missing is set when the key does not exist. On
  // failure *bytes is 0.
  void SendMemoryUsage(std::string_view key);
  [[nodiscard]] Status ReceiveMemoryUsage(uint64_t* bytes, bool* missing);

  // TYPE key: the value's type name ("string", "hash", ...; "none" for no
  // such key). On failure *type is empty.
  void SendType(std::string_view key);
  [[nodiscard]] Status ReceiveType(std::string* type);

  // Closes the connection. Later requests fail with kClosed.
  [[nodiscard]] Status Close();

 private:
  struct ReaderDeleter {
    void operator()(redisReader* r) const;
  };
  struct ReplyDeleter {
    void operator()(redisReply* r) const;
  };
  using ReaderPtr = std::unique_ptr<redisReader, ReaderDeleter>;
  using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

  RedisClient(std::string host, uint16_t port, std::string password, const ConnectOptions& options);

  // Connects and authenticates.
  Status Dial();

  // Takes the next reply from what was read; when none is whole, writes the
  // queued requests and reads from the connection until one is. On failure
  // *reply is empty.
  Status ReadReply(Deadline deadline, ReplyPtr* reply);

  // Marks the connection as unusable, unless it already is, and returns s.
  Status Break(const Status& s);

  // Queues one command. The arguments are copied into out_.
  void Send(std::initializer_list<std::string_view> args);

  // Reads the reply of the oldest queued command. A server error reply comes
  // back as kServerReply with the server's message, and the connection stays
  // usable. A transport failure breaks the connection: this and every later
  // request return the same failure.
  Status Receive(ReplyPtr* reply);
  // The next reply, which must be DEBUG OBJECT's text: *text views it,
  // held by *reply.
  Status ReceiveDebugText(ReplyPtr* reply, std::string_view* text);

  // INFO section, its text in *text. On failure *text is empty.
  Status Info(std::string_view section, std::string* text);

  // Send, then Receive.
  Status Request(std::initializer_list<std::string_view> args, ReplyPtr* reply);

  std::string host_;
  uint16_t port_;
  Resolver resolver_;
  std::string password_;  // sent in AUTH only, never shown
  ConnectOptions options_;
  std::unique_ptr<Connection> conn_;
  ReaderPtr reader_;
  ReplyFrame frame_;  // sees every byte before reader_ does
  // Bytes read from the connection, [in_pos_, in_end_) not yet fed to the
  // reader.
  std::unique_ptr<char[]> in_;
  size_t in_pos_ = 0;
  size_t in_end_ = 0;
  // While dialling, the one deadline of the connect, handshake and AUTH.
  std::optional<Deadline> dial_deadline_;
  Status broken_;    // not ok once the connection cannot be used any more
  std::string out_;  // commands queued since the last Receive, formatted
  bool answered_ = false;
  bool read_only_ = false;  // READONLY is sent on every connection
  // ASKING goes before every command but those of the dial (AUTH), and
  // its reply is read before the command's.
  bool asking_ = false;

  // What a sweep that bounds each request's cost asks beside TTL and size.
 public:
  // Dials another connection to the same server (where it was dialled
  // last) with the same user, password and options, READONLY too when this
  // one sent it, for a second thread. It reads only what was fixed when this
  // client was made, so another thread may call it while this client is in
  // use. On failure *client is empty.
  [[nodiscard]] Status NewConnection(std::unique_ptr<RedisClient>* client) const;

  // PING, waiting for its PONG.
  [[nodiscard]] Status Ping();

  // CONFIG GET name: the value of one configuration parameter. A server
  // that does not know it answers nothing: *value is empty and *found
  // false.
  [[nodiscard]] Status ConfigGet(std::string_view name, std::string* value, bool* found);

  // MEMORY USAGE key SAMPLES samples: with samples > 0 the server measures
  // that many elements and scales them to the key; read with
  // ReceiveMemoryUsage.
  void SendMemoryUsage(std::string_view key, uint64_t samples);
  // MEMORY USAGE key, with the server's own sample count (5): the same
  // answer as SAMPLES 5, in fewer bytes for the server to read and parse,
  // for a request sent for every key.
  void SendSampledMemoryUsage(std::string_view key);

  // OBJECT ENCODING key ("embstr", "listpack", "hashtable", ...). A key
  // that does not exist sets *missing. On failure *encoding is empty.
  void SendEncoding(std::string_view key);
  [[nodiscard]] Status ReceiveEncoding(std::string* encoding, bool* missing);

  // OBJECT IDLETIME key (the seconds since the key was last read or
  // written; refused with Reason::kIdleNotTracked under an LFU
  // maxmemory-policy) and OBJECT FREQ key (its LFU counter; refused with
  // Reason::kFreqNotTracked under any other policy), read with
  // ReceiveObjectNumber. A key that does not exist sets *missing. On
  // failure *value is -1.
  void SendIdleTime(std::string_view key);
  void SendFreq(std::string_view key);
  [[nodiscard]] Status ReceiveObjectNumber(int64_t* value, bool* missing);

  // command key, for a command that answers an element count or a length:
  // HLEN, SCARD, ZCARD, LLEN, XLEN, STRLEN. On failure *count is 0.
  void SendCount(std::string_view command, std::string_view key);
  [[nodiscard]] Status ReceiveCount(uint64_t* count);

  // Samples of a key's elements, each bounded in cost by count, read with
  // ReceiveStrings: HRANDFIELD key -count WITHVALUES (fields and values),
  // ZRANDMEMBER key -count WITHSCORES (members and scores), SRANDMEMBER
  // key -count (members; -count: picked with repetition, in O(count)),
  // LRANGE key start start+count-1, GETRANGE key start start+count-1 (one
  // string).
  void SendRandomFields(std::string_view key, uint64_t count);
  void SendRandomScored(std::string_view key, uint64_t count);
  void SendRandomMembers(std::string_view key, uint64_t count);
  void SendRange(std::string_view key, uint64_t start, uint64_t count);
  void SendStringRange(std::string_view key, uint64_t start, uint64_t count);
  // The reply's strings: an array's elements, or a bulk string as one. On
  // failure *elements is empty.
  [[nodiscard]] Status ReceiveStrings(std::vector<std::string>* elements);

  // XRANGE key start + COUNT count (start "-" for the first entry, else
  // an ID, "ms" or "ms-seq"), and XREVRANGE key + - COUNT 1 (the last
  // entry), read with ReceiveStreamEntries. On failure *entries is empty.
  void SendStreamRange(std::string_view key, std::string_view start, uint64_t count);
  void SendStreamLast(std::string_view key);
  [[nodiscard]] Status ReceiveStreamEntries(std::vector<StreamEntry>* entries);
};

}  // namespace storages

#endif  // QUARN_STORAGES_REDIS_H_
