// Sweep: the walk of one database of one server over one RedisClient. It
// pages through the keys with SCAN, asks each key's TTL and size with up to
// a window of requests in flight, counts a page once all its keys are
// answered, resumes from the oldest uncounted page after a fault, and hands
// every counted key to the sink it is given.
#ifndef QUARN_SOURCES_SWEEP_H_
#define QUARN_SOURCES_SWEEP_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "defaults.h"
#include "sources/estimate.h"
#include "grouping/groups.h"
#include "sources/pace.h"
#include "sources/retry.h"
#include "storages/redis.h"
#include "storages/status.h"

namespace quarn {

using storages::Status;

// Which number a group's Size adds up.
enum class SizeMetric {
  kSerialized,  // DEBUG OBJECT's serializedlength: the key's size in an RDB file
  kMemory,      // MEMORY USAGE key SAMPLES 0: the bytes it takes in the server's memory
  kAuto,        // serialized where the server allows DEBUG, memory otherwise
  kBoth,        // serialized for Size, and memory beside it
};

// The command behind a size metric, for messages: "DEBUG OBJECT" or
// "MEMORY USAGE".
const char* SizeCommand(SizeMetric metric);

// What tells a key's idle time or LFU counter with -facts: the server
// tracks one of them, by its maxmemory-policy.
enum class IdleFact : uint8_t {
  kUnknown,  // not known (CONFIG GET refused): OBJECT IDLETIME is tried first
  kIdle,     // a policy other than LFU: OBJECT IDLETIME (or DEBUG OBJECT's lru_seconds_idle)
  kFreq,     // an LFU policy (allkeys-lfu, volatile-lfu): OBJECT FREQ
  kNone,     // neither can be had (OBJECT refused): not asked
};

// The idle fact of a maxmemory-policy's name ("allkeys-lfu" gives kFreq).
IdleFact IdleFactOf(std::string_view policy);

// Reads the server's maxmemory-policy with CONFIG GET into *fact. A
// refused CONFIG (or one without the parameter) leaves kUnknown and says
// why in *refused; a fault is returned.
[[nodiscard]] Status ReadIdleFact(storages::RedisClient* redis, IdleFact* fact,
                                  std::string* refused);

// Failures of single keys' requests that a sweep absorbed, tallied when the
// keys are counted, so that a page asked for again after a fault does not
// count them twice.
struct Absorbed {
  uint64_t ttl_failures = 0;  // counted as expiring with a TTL of 0
  std::string first_ttl_failure;
  uint64_t size_failures = 0;  // counted as 0 bytes
  std::string first_size_failure;
  // The server's message once it refused the size command itself; no size
  // is asked for after it. The same for MEMORY USAGE beside the size
  // (-size both) and for TYPE.
  std::string size_refused;
  std::string memory_refused;
  std::string type_refused;
  // Keys whose size is an estimate, because asking it exactly would have
  // kept the server busy longer than -max-block.
  uint64_t estimated = 0;
  // The server's message once it refused the MEMORY USAGE that tells a
  // key's cost; sizes are then asked exactly, without the bound.
  std::string cost_refused;
  // The server's message when CONFIG GET was refused: the estimates
  // assume Redis's defaults (rdbcompression yes).
  std::string config_refused;
  // With -facts: how the keys' idle times were had, once a key's was;
  // kIdle or kFreq learnt from an OBJECT reply rather than from the
  // policy the sweep was given; the server's message once it refused
  // OBJECT IDLETIME or OBJECT FREQ, after which neither is asked.
  IdleFact idle = IdleFact::kUnknown;
  bool idle_learnt = false;
  // Some keys' use was had one way and others' the other (a cluster's
  // shards under different policies, or a policy changed mid-sweep).
  bool idle_mixed = false;
  std::string idle_refused;

  // Adds other's tallies to these, as if its keys had been counted after
  // these: every count is summed, a first failure kept when there was one
  // already and taken from other otherwise, and each refusal kept when set
  // and taken from other otherwise. Every field takes part: a field added
  // to the struct is added here too (the table test checks each one).
  void Merge(const Absorbed& other);
};

// The fraction of a hash table that SCAN has walked before it is asked for
// cursor: Redis advances cursors in reversed-bit order, so the reversed
// cursor read as a binary fraction grows from 0 towards 1.
double CoveredBefore(uint64_t cursor);

// The SCAN COUNT of a paced sweep's pages, for a latency bound and the
// least round trip at rest: a quarter of the bound's SCAN time, or the keys
// of two round trips at the pace's ceiling rate (Pace::kKeysPerMs) where
// that is more, up to half the bound's SCAN time. -max-block may cap it
// further.
uint64_t PacedPageCount(std::chrono::microseconds max_latency,
                        std::chrono::microseconds round_trip);
// The round trip a paced page is sized by: the last SCAN's (`scan`, 0
// before the first), which waits behind the window's queue, where the
// network's at rest (`rest`) is half of max_latency or more; else the
// network's.
std::chrono::microseconds PagedRoundTrip(std::chrono::microseconds max_latency,
                                         std::chrono::microseconds rest,
                                         std::chrono::microseconds scan);

// Where a sweep's SCANs go.
enum class ScanConnection : uint8_t {
  kAuto,    // on a connection of their own where ScansApart says so, else on the keys'
  kShared,  // on the keys' connection, in line with their requests
  kOwn,     // on a connection of their own, opened as the keys' is
};

// Whether a paced sweep's SCANs go on a connection of their own, pages
// fetched ahead while the keys' requests drain on theirs: where the
// network's round trip at rest (`rest`) is long enough against the
// latency bound for the wait of a SCAN behind the window to be the sweep's
// time.
bool ScansApart(std::chrono::microseconds max_latency, std::chrono::microseconds rest);

// Told how a sweep advances. Called on the sweep's thread.
class SweepProgress {
 public:
  virtual ~SweepProgress() = default;
  // Of the database's hash table, the fraction `covered` (0 to below 1) has
  // been walked and counted, holding `keys` counted keys. Never goes back.
  virtual void Advanced(double covered, uint64_t keys) = 0;
  // With a pace: the keys in flight allowed now, and whether they are held
  // below the ceiling by the server's latency (the probe's recent p99).
  virtual void Paced(size_t window, size_t ceiling, bool held_back,
                     std::chrono::microseconds latency) {
    (void)window, (void)ceiling, (void)held_back, (void)latency;
  }
};

struct SweepOptions {
  // How many keys' TTL and size requests may be in flight at once; 1 sends
  // one request at a time and waits for each reply.
  size_t pipeline = kDefaultPipeline;
  // How often a failed connection or page is tried again (see Backoff); the
  // count starts anew after every page counted.
  int retries = kDefaultRetries;
  // kSerialized, kMemory or kBoth.
  SizeMetric size = SizeMetric::kSerialized;
  // Also ask each key's TYPE.
  bool types = false;
  // Also ask each key's facts (KeyFacts::with_facts): its TYPE, the length
  // command of its type, OBJECT ENCODING and OBJECT IDLETIME or OBJECT
  // FREQ by `idle`. Where the key's DEBUG OBJECT is asked anyway, its
  // reply gives the encoding, and under kIdle the idle time too.
  bool facts = false;
  IdleFact idle = IdleFact::kUnknown;
  // No request may keep the server busy longer than this many ms: each
  // key's cost is asked first (a sampled MEMORY USAGE), and a key whose
  // exact size would cost more is estimated from a bounded sample. The
  // SCAN COUNT keeps within it too. 0 asks every size exactly.
  uint64_t max_block_ms = 0;
  // Widens and narrows the keys in flight (at most `pipeline`) to keep
  // other clients' latency within its bound; null for full speed.
  const Pace* pace = nullptr;  // not owned
  // The SCAN MATCH pattern and the delimiters the keys are split by.
  std::string pattern;
  // Not empty: SCAN ... TYPE asks the server for keys of this type only.
  std::string scan_type;
  // Not empty: only keys of these types are counted (their TYPE is asked
  // then, as with types).
  std::vector<KeyType> wanted_types;
  const std::vector<Delimiter>* delimiters = nullptr;
  RateLimiter* rate = nullptr;        // not owned; may be null
  SweepProgress* progress = nullptr;  // not owned; may be null
  const StopFlag* stop = nullptr;     // not owned; may be null
  // Where the SCANs go. On a connection of their own, at most kPagesAhead
  // pages are fetched (or in flight) before the walk takes them; that
  // connection is opened at each attempt as the keys' is (credentials,
  // TLS, READONLY, the database's SELECT), and a failure on it ends the
  // attempt as one on the keys' connection does, but for a server at its
  // connection limit, which leaves the SCANs on the keys' connection.
  ScanConnection scans = ScanConnection::kAuto;
  // INFO server's run_id, read when the caller connected (see WalkOrigin);
  // empty when the server did not say, and then a walk that has begun
  // never resumes after a reconnect.
  std::string run_id;
};

class Sweep {
 public:
  // All pointers must outlive the Sweep.
  Sweep(storages::RedisClient* redis, uint64_t db, const SweepOptions& options, Absorbed* absorbed,
        KeySink* sink);
  Sweep(const Sweep&) = delete;
  Sweep& operator=(const Sweep&) = delete;
  ~Sweep();

  // Pages fetched ahead on a connection of the SCANs' own, in flight or
  // waiting to be taken, at most.
  static constexpr size_t kPagesAhead = 2;

  // Selects the database and walks all of it. A refused TTL command ends
  // it (without TTLs there is no report). An error reply to a key's TTL
  // or size is absorbed (the TTL counts as 0, the size as 0) into
  // *absorbed, except MOVED, ASK and CLUSTERDOWN, which end the sweep with
  // a status of that reason; a key gone before it was answered for is not
  // counted. A
  // broken connection, a LOADING or BUSY server or a refused page is waited
  // for, the connection made anew and the walk resumed from the oldest page
  // not yet counted, within options.retries (the policy of Retry), but only
  // on the server the walk began on: after a reconnect to one that may have
  // restarted (see WalkOrigin) Run returns an IoError and restarted() is
  // set. Any other failure, or one that outlasts the retries, is returned;
  // the keys of the pages counted before it have reached the sink. When
  // options.stop is set, returns kInterrupted.
  [[nodiscard]] Status Run();

  // Keys counted so far.
  uint64_t keys() const { return keys_; }

  // Run ended because the server may have restarted under the walk: what
  // reached the sink is of a server that is gone, and the database is to
  // be swept anew from the start.
  bool restarted() const { return restarted_; }

 private:
  struct Entry {
    std::string key;
    Split split;
    int64_t ttl = 0;
    uint64_t size = 0;
    uint64_t memory = 0;
    KeyType type = KeyType::kUnknown;
    uint8_t open = 0;             // requests not yet answered (or skipped)
    bool vanished = false;        // gone before it was answered for: not counted
    bool ttl_failed = false;      // absorbed: counts as TTL 0
    bool size_failed = false;     // absorbed: counts as 0 bytes
    bool estimated = false;       // size (or memory) is an estimate
    uint8_t step_open = 0;        // requests of the cost probe or estimate not yet answered
    // With -facts, as in KeyFacts.
    int64_t elements = -1;
    Encoding encoding = Encoding::kUnknown;
    int64_t idle = -1;
    int freq = -1;
    bool idle_asked_again = false;  // after an OBJECT reply naming the other policy
    bool big_facts_asked = false;   // a big key's OBJECT requests are queued
    bool wait_idle = false;         // its reads wait for its idle request's reply
    bool empty_checked = false;     // TYPE asked again after a STRLEN of 0
    std::string failure;          // what was absorbed, for the warnings
    std::unique_ptr<BigKey> big;  // a key too big to be asked at once
  };
  struct Page {
    uint64_t asked_cursor;  // the cursor whose SCAN gave this page
    std::vector<Entry> entries;
    size_t answered = 0;
    uint64_t returned = 0;  // the keys SCAN returned, those without a delimiter too
  };
  // kProbe: the sampled MEMORY USAGE that tells what the exact size would
  // cost; kAsk: a request of a big key's estimate.
  // kEncoding, kIdle, kLength: the facts' OBJECT ENCODING, OBJECT
  // IDLETIME or FREQ, and length command.
  enum class Kind { kScan, kTtl, kSize, kMemory, kType, kProbe, kAsk, kEncoding, kIdle, kLength };
  struct Request {
    Kind kind;
    uint64_t page = 0;  // for key requests: the page's place since the attempt began...
    size_t index = 0;   // ...and the key's place in it
    Ask ask{};          // for kAsk
    bool freq = false;  // for kIdle: OBJECT FREQ was sent, else OBJECT IDLETIME
    // With a pace: when the write that sent it began, to time its reply.
    std::chrono::steady_clock::time_point sent{};
  };

  // One attempt at walking from cursor_. On failure cursor_ holds the
  // cursor to resume from and *retry whether another attempt may succeed.
  Status Walk(bool* progressed, bool* retry);
  // The requests asked for each key, in the order they are sent.
  static std::vector<Kind> KeyRequests(const SweepOptions& options);
  // Sends the next key request, in page order, each key's TTL and then its
  // other requests; one no longer needed is skipped. False when there is
  // nothing to send now (none waiting, or held back by the rate).
  bool SendKeyRequest();
  // Whether a request of kind for e is not worth sending: the key is gone,
  // or the server refuses the command.
  bool Skipped(Kind kind, const Entry& e) const;
  // Sends the request; for kIdle, records in it which of the two commands
  // went out.
  void SendRequest(Request* request, const Entry& e);
  void SendAsk(const Ask& ask, const Entry& e);
  // Queues a request that depends on an earlier reply of the key, to go
  // out before any new key's.
  void Queue(const Request& request, Entry* e);
  // The key's cost probe or estimate step is answered: queues its next
  // requests, or takes its sizes once it has them.
  void NextStep(uint64_t page, size_t index, Entry* e);
  Status ReceiveProbe(Entry* e);
  // With -facts: whether the key's size request is a DEBUG OBJECT, whose
  // reply tells its encoding, and its idle time under kIdle.
  bool DebugAnswersFacts() const;
  // Queues the facts' requests that follow a key's TYPE (the length
  // command), or that follow the cost probe of a key whose size is asked
  // at once (OBJECT requests first: the length command counts as a read of
  // the key, which sets its idle time to 0).
  void QueueLength(uint64_t page, size_t index, Entry* e);
  void QueueObjectFacts(bool encoding, bool idle, uint64_t page, size_t index, Entry* e);
  // The key's idle request is answered (or skipped): the reads that waited
  // for it follow.
  void IdleSettled(uint64_t page, size_t index, Entry* e);
  // The encoding, and under kIdle the idle time, of a key's DEBUG OBJECT.
  void TakeDebugFacts(const storages::DebugObject& debug, Entry* e);
  // The replies of the facts' requests.
  Status ReceiveEncoding(Entry* e);
  Status ReceiveIdle(const Request& request, Entry* e);
  Status ReceiveLength(const Request& request, Entry* e);
  Status ReceiveAsk(const Request& request, Entry* e);
  // Reads ServerTraits once, when sizes are estimated.
  void ReadTraits();
  // Takes the pace's window, when there is one.
  void UpdateWindow();
  // The most keys a SCAN asks for, within -max-block and, with a pace, the
  // latency bound; the keys in flight the pace allows now; the next SCAN's
  // COUNT.
  uint64_t PageCap() const;
  size_t PacedKeys() const;
  // The most keys the pace may allow: its ceiling, within the pipeline.
  size_t PacedCeiling() const;
  // How many requests' room must be free before the window is refilled,
  // and whether it is to be refilled now.
  size_t RefillBatch() const;
  bool RefillDue() const;
  uint64_t ScanCount() const;
  class ScanAhead;
  // Whether this attempt's SCANs go on a connection of their own.
  bool ScansOnTheirOwn() const;
  // Opens that connection for an attempt, and starts fetching from
  // next_cursor_; a server at its connection limit leaves the attempt on
  // one connection.
  Status OpenScanAhead(bool* retry);
  // Takes the pages fetched ahead while fewer requests than the window
  // wait to be sent; with wait, waits up to it for one when none is at hand.
  Status TakePages(std::chrono::milliseconds wait, bool* retry);
  // Reads the oldest reply and applies it to its page or key.
  Status ReceiveOne(bool* retry);
  Status ReceiveScan(bool* retry);
  // A SCAN's reply (s, the next cursor, its keys in scratch_keys_) for
  // next_cursor_: a page to walk, or the failure of the walk.
  Status AcceptPage(const Status& s, uint64_t next, bool* retry);
  // A cursor seen before in this attempt, or far more keys returned than
  // the database holds: a server that would keep the walk going for ever.
  Status CheckWalk(uint64_t asked, uint64_t next, uint64_t returned);
  // The refusal of an estimate's request that the sizes cannot do without.
  Status EstimateRefused(const Ask& ask, const Status& s, const Entry& e) const;
  // Counts the oldest pages whose keys are all answered; true when one was.
  bool CountPages();
  // Whether a key of this type is counted (wanted_types).
  bool Wanted(KeyType type) const;
  Entry& At(uint64_t page, size_t index) { return pages_[page - first_page_].entries[index]; }
  // One more key of the page is answered.
  void Answered(uint64_t page);
  // The cursor to resume from after a failure now.
  uint64_t ResumeCursor() const;

  Status AbsorbTtl(const Status& s, Entry* e);
  // *refused is where a refusal of the command is kept.
  Status AbsorbSize(const Status& s, std::string* refused, Entry* e);

  storages::RedisClient* redis_;
  uint64_t db_;
  SweepOptions options_;
  Absorbed* absorbed_;
  KeySink* sink_;
  std::vector<Kind> phases_;  // the requests of every key
  size_t window_;             // requests in flight at most
  ServerTraits traits_;
  bool traits_read_ = false;
  IdleFact idle_;  // with -facts: options_.idle, or what the replies taught
  uint64_t cheap_memory_ = 0;  // below it a key's exact size is asked at once
  uint64_t cursor_ = 0;
  uint64_t keys_ = 0;
  bool restarted_ = false;
  // DBSIZE when the sweep began, once known; the keys SCAN returned in the
  // pages counted.
  std::optional<uint64_t> database_keys_;
  uint64_t counted_returned_ = 0;
  double covered_ = 0;  // reported so far

  // The state of one attempt.
  std::deque<Page> pages_;  // received and not yet counted, oldest first
  uint64_t first_page_ = 0;
  uint64_t send_page_ = 0;  // the next key request to send: its page...
  size_t send_index_ = 0;   // ...its key...
  size_t send_phase_ = 0;   // ...and which of its requests
  size_t pending_ = 0;      // requests of received pages not yet sent
  std::deque<Request> in_flight_;
  std::deque<Request> ready_;  // requests that follow an answered one, to send first
  uint64_t next_cursor_ = 0;
  bool scan_in_flight_ = false;
  // This attempt's connection of the SCANs' own, when it has one.
  std::unique_ptr<ScanAhead> ahead_;
  // With a pace: the last SCAN's round trip, from its write to its reply
  // (see PageCap).
  std::chrono::microseconds scan_round_trip_{0};
  bool scan_done_ = false;
  std::vector<std::string> scratch_keys_;
  // Brent's cycle check over the cursors: the one kept, and the cursors
  // since, up to a power of two before the next is kept instead.
  uint64_t kept_cursor_ = 0;
  uint64_t since_kept_ = 0;
  uint64_t keep_every_ = 1;
  uint64_t returned_ = 0;  // keys SCAN returned: counted_returned_ and this attempt's
};

}  // namespace quarn

#endif  // QUARN_SOURCES_SWEEP_H_
