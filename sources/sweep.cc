#include "sources/sweep.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace quarn {

using Reason = Status::Reason;

static bool LeftTheNode(const Status& s);

const char* SizeCommand(SizeMetric metric) {
  return metric == SizeMetric::kMemory ? "MEMORY USAGE" : "DEBUG OBJECT";
}

void Absorbed::Merge(const Absorbed& other) {
  if (ttl_failures == 0) first_ttl_failure = other.first_ttl_failure;
  ttl_failures += other.ttl_failures;
  if (size_failures == 0) first_size_failure = other.first_size_failure;
  size_failures += other.size_failures;
  for (auto [into, from] : {std::pair{&size_refused, &other.size_refused},
                            std::pair{&memory_refused, &other.memory_refused},
                            std::pair{&type_refused, &other.type_refused},
                            std::pair{&cost_refused, &other.cost_refused},
                            std::pair{&config_refused, &other.config_refused},
                            std::pair{&idle_refused, &other.idle_refused}}) {
    if (into->empty()) *into = *from;
  }
  estimated += other.estimated;
  idle_mixed =
      idle_mixed || other.idle_mixed ||
      (idle != IdleFact::kUnknown && other.idle != IdleFact::kUnknown && idle != other.idle);
  if (idle == IdleFact::kUnknown) idle = other.idle;
  idle_learnt = idle_learnt || other.idle_learnt;
}

IdleFact IdleFactOf(std::string_view policy) {
  // Redis's two LFU policies; every other one keeps the LRU clock.
  return policy == "allkeys-lfu" || policy == "volatile-lfu" ? IdleFact::kFreq : IdleFact::kIdle;
}

Status ReadIdleFact(storages::RedisClient* redis, IdleFact* fact, std::string* refused) {
  *fact = IdleFact::kUnknown;
  std::string policy;
  bool found = false;
  Status s = redis->ConfigGet("maxmemory-policy", &policy, &found);
  if (s.IsFault()) return s;
  if (!s.ok()) {
    *refused = s.ToString();
  } else if (!found) {
    *refused = "CONFIG GET maxmemory-policy answered nothing";
  } else {
    *fact = IdleFactOf(policy);
  }
  return Status::OK();
}

double CoveredBefore(uint64_t cursor) {
  uint64_t reversed = 0;
  for (int i = 0; i < 64; ++i) {
    reversed = (reversed << 1) | (cursor & 1);
    cursor >>= 1;
  }
  return std::ldexp(static_cast<double>(reversed), -64);
}

// The SCANs of an attempt on a connection of their own, on a thread of
// their own: the walk takes each page once it has room for its keys, and
// the next SCAN leaves as soon as a page is taken, while the keys' requests
// drain on the other connection. A page so waits behind at most one read
// of that connection at the server, not behind the whole window.
class Sweep::ScanAhead {
 public:
  struct Fetched {
    Status status;
    uint64_t next = 0;
    std::vector<std::string> keys;
  };

  // Fetches from cursor on conn, each page of count() keys. The strings
  // must outlive it.
  ScanAhead(std::unique_ptr<storages::RedisClient> conn, uint64_t cursor,
            const std::string& pattern, const std::string& type, std::function<uint64_t()> count)
      : conn_(std::move(conn)),
        cursor_(cursor),
        pattern_(pattern),
        type_(type),
        count_(std::move(count)) {
    // Its waits end when the attempt does, within 200 ms: the walk's own
    // loop watches the operator's stop.
    conn_->set_stop(&halt_);
    thread_ = std::thread(&ScanAhead::Run, this);
  }
  ScanAhead(const ScanAhead&) = delete;
  ScanAhead& operator=(const ScanAhead&) = delete;
  ~ScanAhead() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      halt_ = 1;
    }
    wake_.notify_all();
    thread_.join();
    (void)conn_->Close();
  }

  // The oldest page fetched, waiting up to `wait` for one; false when none
  // came.
  bool Take(Fetched* page, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mu_);
    if (fetched_.empty() && wait.count() > 0) {
      fetched_cv_.wait_for(lock, wait, [this] { return !fetched_.empty(); });
    }
    if (fetched_.empty()) return false;
    *page = std::move(fetched_.front());
    fetched_.pop_front();
    lock.unlock();
    wake_.notify_one();
    return true;
  }

 private:
  void Run() {
    while (true) {
      uint64_t count = 0;
      {
        std::unique_lock<std::mutex> lock(mu_);
        wake_.wait(lock, [this] { return halt_ != 0 || fetched_.size() + 1 <= kPagesAhead; });
        if (halt_ != 0) return;
      }
      count = count_();
      Fetched page;
      conn_->SendScan(cursor_, pattern_, count, type_);
      uint64_t next = cursor_;
      page.status = conn_->ReceiveScan(&next, &page.keys);
      page.next = next;
      const bool last = !page.status.ok() || next == 0;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // A wait cut short by the attempt's end is no page of it.
        if (halt_ != 0) return;
        fetched_.push_back(std::move(page));
      }
      fetched_cv_.notify_one();
      if (last) return;
      cursor_ = next;
    }
  }

  std::unique_ptr<storages::RedisClient> conn_;
  uint64_t cursor_;
  const std::string& pattern_;
  const std::string& type_;
  std::function<uint64_t()> count_;
  storages::StopSignal halt_{0};
  std::mutex mu_;
  std::condition_variable wake_;        // room for another page, or the end
  std::condition_variable fetched_cv_;  // a page fetched
  std::deque<Fetched> fetched_;         // fetched and not yet taken, oldest first
  std::thread thread_;
};

Sweep::~Sweep() = default;

Sweep::Sweep(storages::RedisClient* redis, uint64_t db, const SweepOptions& options,
             Absorbed* absorbed, KeySink* sink)
    : redis_(redis),
      db_(db),
      options_(options),
      absorbed_(absorbed),
      sink_(sink),
      phases_(KeyRequests(options)),
      // A key's requests may be in flight together, so `pipeline` keys take
      // as many times more requests; one less keeps a window of 1 to one
      // request at a time.
      window_(phases_.size() * std::max<size_t>(options.pipeline, 1) - 1),
      idle_(options.idle),
      cheap_memory_(CheapMemoryBytes(options.max_block_ms)) {}

std::vector<Sweep::Kind> Sweep::KeyRequests(const SweepOptions& options) {
  std::vector<Kind> kinds = {Kind::kTtl};
  const bool type = options.types || !options.wanted_types.empty() || options.facts;
  if (options.max_block_ms > 0) {
    // The sizes follow once the probe has told what they cost; the TYPE
    // before it spares a big key's estimate one request. The facts'
    // requests follow the probe too (see NextStep).
    if (type) kinds.push_back(Kind::kType);
    kinds.push_back(Kind::kProbe);
    return kinds;
  }
  kinds.push_back(Kind::kSize);
  if (options.size == SizeMetric::kBoth) kinds.push_back(Kind::kMemory);
  if (options.facts) {
    // Skipped where the DEBUG OBJECT before them tells as much, and sent
    // before the TYPE whose reply queues the length command, which counts
    // as a read of the key and would set its idle time to 0.
    kinds.push_back(Kind::kEncoding);
    kinds.push_back(Kind::kIdle);
  }
  if (type) kinds.push_back(Kind::kType);
  return kinds;
}

// A DEBUG OBJECT's reply names the key's encoding and its idle seconds:
// asking OBJECT too would cost the server two more requests per key, and a
// sweep with -facts a third of its speed.
bool Sweep::DebugAnswersFacts() const {
  return options_.size != SizeMetric::kMemory && absorbed_->size_refused.empty();
}

void Sweep::QueueLength(uint64_t page, size_t index, Entry* e) {
  if (e->vanished || e->type == KeyType::kUnknown || e->type == KeyType::kOther) return;
  Queue({Kind::kLength, page, index}, e);
}

void Sweep::QueueObjectFacts(bool encoding, bool idle, uint64_t page, size_t index, Entry* e) {
  if (encoding) Queue({Kind::kEncoding, page, index}, e);
  if (!idle || idle_ == IdleFact::kNone) return;
  Queue({Kind::kIdle, page, index}, e);
  // Under a policy not yet known the reply may name the other one, and
  // the key is asked again: its reads wait until it is answered.
  if (idle_ == IdleFact::kUnknown && options_.max_block_ms > 0) e->wait_idle = true;
}

void Sweep::IdleSettled(uint64_t page, size_t index, Entry* e) {
  if (!e->wait_idle) return;
  e->wait_idle = false;
  if (e->big != nullptr) {
    NextStep(page, index, e);
  } else if (options_.facts) {
    QueueLength(page, index, e);
  }
}

void Sweep::ReadTraits() {
  if (traits_read_ || options_.max_block_ms == 0 || options_.size == SizeMetric::kMemory) return;
  std::string refused;
  Status s = ReadServerTraits(redis_, &traits_, &refused);
  // Without them the estimates assume Redis's defaults; a fault shows
  // again on the sweep's first request and is dealt with there.
  if (!refused.empty() && absorbed_->config_refused.empty()) absorbed_->config_refused = refused;
  traits_read_ = s.ok();
}

// With a pace, pages are kept small: each SCAN delays other clients by all
// of its time, so it keeps to a quarter of their latency bound. But one
// SCAN is in flight at a time and its reply comes a round trip later,
// behind the requests queued before it: over a long round trip a page of
// that size holds fewer keys than the window could have in flight, and
// they run dry between pages. So a page holds what the window's ceiling
// allows over two round trips, up to half the bound's SCAN time: through a
// round trip of 1.2 ms, in two rounds where the window was seldom cut,
// 200,000 keys took 2.2 and 2.3 s in pages of 310 keys against 2.9 and
// 2.7 s in pages of 200.
uint64_t PacedPageCount(std::chrono::microseconds max_latency,
                        std::chrono::microseconds round_trip) {
  const auto trips =
      static_cast<uint64_t>(2 * std::max<int64_t>(round_trip.count(), 0)) * Pace::kKeysPerMs / 1000;
  return std::clamp(trips, ScanCountFor(max_latency / 4), ScanCountFor(max_latency / 2));
}

// The round trip a page is sized by is the SCAN's own, once one has been
// timed, not the network's at rest: a SCAN waits behind the window's
// requests queued before it, and through a delay proxy at a nominal 1 ms
// (1.15 ms at rest) its replies took 2.3 to 2.8 ms, so pages of the
// resting round trip ran dry while it was in flight. Only over a network
// round trip of half the bound or more: on loopback the SCAN's wait is the
// queue's alone (0.8 to 1.6 ms), and pages of 264 keys took 3 to 10%
// longer than pages of 200; at a nominal 0.5 ms (0.65 ms at rest) pages of
// 400 keys gave 1.15x the keys/s of pages of 200 in one run of 5 rounds
// and 0.96x in another, and another client's p99 rose 0.5 and 1 ms more
// (medians), while at 1 ms they gave 1.07x and 1.13x with the p99 alike.
std::chrono::microseconds PagedRoundTrip(std::chrono::microseconds max_latency,
                                         std::chrono::microseconds rest,
                                         std::chrono::microseconds scan) {
  return rest * 2 >= max_latency ? std::max(rest, scan) : rest;
}

bool ScansApart(std::chrono::microseconds max_latency, std::chrono::microseconds rest) {
  return rest.count() > 0 && rest * 4 >= max_latency;
}

bool Sweep::ScansOnTheirOwn() const {
  switch (options_.scans) {
    case ScanConnection::kShared:
      return false;
    case ScanConnection::kOwn:
      return true;
    case ScanConnection::kAuto:
      break;
  }
  return options_.pace != nullptr &&
         ScansApart(options_.pace->max_latency(), options_.pace->round_trip());
}

Status Sweep::OpenScanAhead(bool* retry) {
  std::unique_ptr<storages::RedisClient> conn;
  Status s = redis_->NewConnection(&conn);
  if (s.ok()) {
    s = conn->Select(db_);
    if (!s.ok()) s = s.Prefixed("SELECT failed");
  }
  // A server at its connection limit (maxclients) lets the keys' connection
  // and the probe's in and not this one: the walk goes on one connection,
  // as below a long round trip, exact all the same.
  if (s.reason() == Reason::kMaxClients) return Status::OK();
  if (!s.ok()) {
    *retry = s.IsFault();
    return s.Prefixed("the SCAN connection");
  }
  // Sized as the walk's own would be: by the network's round trip, as the
  // SCAN waits behind no queue of the keys' (scan_round_trip_ stays 0).
  ahead_ = std::make_unique<ScanAhead>(std::move(conn), next_cursor_, options_.pattern,
                                       options_.scan_type, [this] { return PageCap(); });
  return Status::OK();
}

Status Sweep::TakePages(std::chrono::milliseconds wait, bool* retry) {
  ScanAhead::Fetched page;
  while (!scan_done_ && pending_ < window_ && ahead_->Take(&page, wait)) {
    scratch_keys_ = std::move(page.keys);
    Status s = AcceptPage(page.status, page.next, retry);
    if (!s.ok()) return s;
    wait = std::chrono::milliseconds(0);
  }
  return Status::OK();
}

uint64_t Sweep::PageCap() const {
  const uint64_t bound = ScanCountWithin(options_.max_block_ms);
  if (options_.pace == nullptr) return bound;
  const std::chrono::microseconds max_latency = options_.pace->max_latency();
  const std::chrono::microseconds round_trip =
      PagedRoundTrip(max_latency, options_.pace->round_trip(), scan_round_trip_);
  return std::min(bound, PacedPageCount(max_latency, round_trip));
}

// The keys in flight are the pace's, up to the pipeline: its window moves
// with the server's queue, under a ceiling of its own that follows the
// bound and the round trip (see Pace::kKeysPerMs). A fixed ceiling of two
// pages, refilled only as a page drained, left the server idle a third of
// the time; the window is now refilled in batches and sent at once.
size_t Sweep::PacedKeys() const {
  return std::clamp<size_t>(options_.pace->window(), 1, PacedCeiling());
}

size_t Sweep::PacedCeiling() const {
  return std::min(options_.pace->most(), std::max<size_t>(options_.pipeline, 1));
}

// Half the window. With a pace, a quarter of it, but 64 requests or more:
// refilled at half, a paced window of 256 keys left the server idle a
// sixth of the time, and the sweep took 12% longer; a window sized for a
// long round trip (hundreds of keys) goes out in batches that grow with
// it, so that each turn of the server's loop has a batch to answer. Not
// over TLS, where each refill is a record of its own: batches of 64 took
// 15.1 s for a million keys against 9.2 s over TCP.
size_t Sweep::RefillBatch() const {
  constexpr size_t kPacedBatch = 64;
  const size_t half = std::max<size_t>(1, window_ / 2);
  if (options_.pace == nullptr || redis_->tls()) return half;
  return std::min(half, std::max(kPacedBatch, window_ / 4));
}

// With a pace, room alone is not enough: over a long round trip the window
// has room most of the time while the keys' next requests come a few at a
// time, as their replies do; through a round trip of about 1.2 ms they
// went out 13 requests to a write, against 140 now. So a batch waits until
// it can be filled, unless the server's queue is draining (half the window
// or less in flight) or the next page is due, which the sweep's speed
// hangs on.
bool Sweep::RefillDue() const {
  if (in_flight_.size() + RefillBatch() > window_) return false;
  if (options_.pace == nullptr || in_flight_.size() <= window_ / 2) return true;
  const bool scan_due = ahead_ == nullptr && !scan_done_ && !scan_in_flight_ && pending_ < window_;
  return scan_due || pending_ >= RefillBatch();
}

void Sweep::UpdateWindow() {
  if (options_.pace == nullptr) return;
  window_ = std::max<size_t>(1, phases_.size() * PacedKeys() - 1);
}

// Pages as large as the pace allows, whatever the window: one SCAN is in
// flight at a time, so a page a round trip is as fast as the sweep can go.
// Half the window (about 120 keys at the default bound) allowed 75 keys a
// millisecond over a round trip of 1.6 ms, half of full speed.
uint64_t Sweep::ScanCount() const { return PageCap(); }

Status Sweep::Run() {
  Retry retry(options_.retries, options_.stop);  // counted anew after every page counted
  WalkOrigin origin{options_.run_id};
  while (true) {
    // Sweeping another database under this one's number would be a lie, so
    // a refused SELECT ends the sweep.
    Status s = redis_->Select(db_);
    bool again = s.IsFault();
    if (!s.ok()) s = s.Prefixed("SELECT failed");
    if (s.ok()) ReadTraits();
    if (s.ok() && !database_keys_.has_value()) {
      // What bounds the keys a walk may return; without it (DBSIZE
      // refused) only a cycle of cursors is caught.
      uint64_t keys = 0;
      Status counted = redis_->DbSize(&keys);
      if (counted.ok()) database_keys_ = keys;
      if (counted.IsFault()) {
        s = counted.Prefixed("DBSIZE failed");
        again = true;
      }
    }
    if (s.ok()) {
      bool progressed = false;
      s = Walk(&progressed, &again);
      if (progressed) retry.Progressed();
      if (s.ok()) return s;
    }
    if (!again) return s;
    s = Recover(redis_, s, &retry, &origin);
    if (!s.ok()) return s;
    if (origin.restarted && (keys_ > 0 || cursor_ != 0)) {
      restarted_ = true;
      return Status::IoError(
          options_.run_id.empty() || origin.run_id.empty()
              ? "connected anew to a server that does not say whether it restarted (no run_id "
                "in INFO server): the walk cannot resume"
              : "the server restarted (its run_id changed): the walk cannot resume");
    }
    // Nothing walked yet: the walk begins on the server as it is now.
    origin.restarted = false;
  }
}

// Keys are asked about page by page, and a page is counted only once every
// one of its keys has been answered, so after a failure the walk starts
// again from the cursor of the oldest page not counted and no key is
// counted twice. The window bounds the requests in flight: the next page is
// asked for as soon as the requests waiting to be sent would not fill it,
// so the server always has work queued; with a window of one, each request
// waits for the reply before it. Replies come back in request order.
Status Sweep::Walk(bool* progressed, bool* retry) {
  pages_.clear();
  first_page_ = 0;
  send_page_ = 0;
  send_index_ = 0;
  send_phase_ = 0;
  pending_ = 0;
  in_flight_.clear();
  ready_.clear();
  next_cursor_ = cursor_;
  scan_in_flight_ = false;
  scan_done_ = false;
  scan_round_trip_ = std::chrono::microseconds(0);
  kept_cursor_ = cursor_;
  since_kept_ = 0;
  keep_every_ = 1;
  returned_ = counted_returned_;
  // Closed, and its thread ended, on every way out of the attempt.
  struct CloseAhead {
    std::unique_ptr<ScanAhead>* ahead;
    ~CloseAhead() { ahead->reset(); }
  } close_ahead{&ahead_};
  if (ScansOnTheirOwn()) {
    if (Status s = OpenScanAhead(retry); !s.ok()) return s;
  }

  while (true) {
    if (options_.stop != nullptr && options_.stop->load() != 0) {
      *retry = false;
      cursor_ = ResumeCursor();
      return Status::Interrupted();
    }
    UpdateWindow();
    if (ahead_ != nullptr) {
      if (Status s = TakePages(std::chrono::milliseconds(0), retry); !s.ok()) {
        cursor_ = ResumeCursor();
        return s;
      }
    }
    // Refilled once a batch's room has drained, so that requests leave in
    // batches rather than one by one as replies come: over TLS each write
    // is a record that the server decrypts and answers on its own.
    if (RefillDue()) {
      const size_t before = in_flight_.size();
      while (in_flight_.size() < window_) {
        if (ahead_ == nullptr && !scan_done_ && !scan_in_flight_ && pending_ < window_) {
          redis_->SendScan(next_cursor_, options_.pattern, ScanCount(), options_.scan_type);
          in_flight_.push_back({Kind::kScan});
          scan_in_flight_ = true;
        } else if (!SendKeyRequest()) {
          break;
        }
      }
      // Out at once, not when the replies at hand are all taken: a server
      // that answers a whole batch at a time would otherwise wait idle
      // while they are.
      if (in_flight_.size() > before) {
        // Stamped before the write: a write held up by a server that
        // reads no more is part of the wait behind its queue.
        if (options_.pace != nullptr) {
          const auto now = std::chrono::steady_clock::now();
          for (size_t i = before; i < in_flight_.size(); ++i) in_flight_[i].sent = now;
        }
        redis_->Flush();
      }
    }
    // A size that is not asked for may have been a page's last answer.
    if (CountPages()) *progressed = true;
    if (Status sunk = sink_->status(); !sunk.ok()) {
      *retry = false;
      cursor_ = ResumeCursor();
      return sunk;
    }
    if (in_flight_.empty()) {
      if (pending_ == 0) {
        if (scan_done_) break;
        // The next page is due now: the last waiting request was one not
        // worth sending, or the page fetched ahead has not come yet. A
        // short wait, so that the operator's stop is seen.
        if (ahead_ != nullptr) {
          if (Status s = TakePages(std::chrono::milliseconds(50), retry); !s.ok()) {
            cursor_ = ResumeCursor();
            return s;
          }
        }
        continue;
      }
      // Held back by -rate with nothing in flight: wait for the next slot.
      if (options_.rate != nullptr) (void)SleepUnlessStopped(options_.rate->Wait(), options_.stop);
      continue;
    }
    const auto sent = in_flight_.front().sent;
    const bool scan = in_flight_.front().kind == Kind::kScan;
    Status s = ReceiveOne(retry);
    if (!s.ok()) {
      cursor_ = ResumeCursor();
      return s;
    }
    // What the pace reads the server's queue from: the round trips of the
    // sweep's own requests.
    if (options_.pace != nullptr) {
      const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - sent);
      options_.pace->Replied(took);
      if (scan) scan_round_trip_ = took;
    }
    if (CountPages()) *progressed = true;
  }
  cursor_ = 0;
  return Status::OK();
}

bool Sweep::Skipped(Kind kind, const Entry& e) const {
  if (e.vanished) return true;
  switch (kind) {
    case Kind::kSize:
      return !absorbed_->size_refused.empty();
    case Kind::kMemory:
      return !absorbed_->memory_refused.empty();
    case Kind::kType:
      return !absorbed_->type_refused.empty();
    case Kind::kEncoding:
      return options_.max_block_ms == 0 && DebugAnswersFacts();
    case Kind::kIdle:
      // A key asked again after a reply that named the other policy had
      // its DEBUG OBJECT read under the wrong one.
      return idle_ == IdleFact::kNone || (options_.max_block_ms == 0 && idle_ == IdleFact::kIdle &&
                                          DebugAnswersFacts() && !e.idle_asked_again);
    default:
      return false;
  }
}

void Sweep::SendRequest(Request* request_in, const Entry& e) {
  const Request& request = *request_in;
  const std::string_view key = e.key;
  switch (request.kind) {
    case Kind::kEncoding:
      redis_->SendEncoding(key);
      break;
    case Kind::kIdle:
      // Under a policy not yet known, IDLETIME: its refusal names the
      // policy, and the default (noeviction) is not LFU.
      request_in->freq = idle_ == IdleFact::kFreq;
      if (request_in->freq) {
        redis_->SendFreq(key);
      } else {
        redis_->SendIdleTime(key);
      }
      break;
    case Kind::kLength:
      redis_->SendCount(LengthCommand(e.type), key);
      break;
    case Kind::kTtl:
      redis_->SendTtl(key);
      break;
    case Kind::kSize:
      if (options_.size == SizeMetric::kMemory) {
        redis_->SendMemoryUsage(key);
      } else {
        redis_->SendSerializedLength(key);
      }
      break;
    case Kind::kMemory:
      redis_->SendMemoryUsage(key);
      break;
    case Kind::kType:
      redis_->SendType(key);
      break;
    case Kind::kProbe:
      // A few samples bound its cost, and tell the key's bytes well enough
      // to know what its exact size would cost.
      redis_->SendSampledMemoryUsage(key);
      break;
    case Kind::kAsk:
      SendAsk(request.ask, e);
      break;
    case Kind::kScan:
      break;
  }
}

void Sweep::SendAsk(const Ask& ask, const Entry& e) {
  const std::string_view key = e.key;
  switch (ask.kind) {
    case Ask::Kind::kType:
      redis_->SendType(key);
      break;
    case Ask::Kind::kEncoding:
      redis_->SendEncoding(key);
      break;
    case Ask::Kind::kLength:
      redis_->SendCount(LengthCommand(e.big->shape().type), key);
      break;
    case Ask::Kind::kSerialized:
      redis_->SendSerializedLength(key);
      break;
    case Ask::Kind::kMemory:
      redis_->SendMemoryUsage(key, ask.count);
      break;
    case Ask::Kind::kRandomFields:
      redis_->SendRandomFields(key, ask.count);
      break;
    case Ask::Kind::kRandomScored:
      redis_->SendRandomScored(key, ask.count);
      break;
    case Ask::Kind::kRandomMembers:
      redis_->SendRandomMembers(key, ask.count);
      break;
    case Ask::Kind::kRange:
      redis_->SendRange(key, ask.start, ask.count);
      break;
    case Ask::Kind::kStringRange:
      redis_->SendStringRange(key, ask.start, ask.count);
      break;
    case Ask::Kind::kStreamFirst:
      redis_->SendStreamRange(key, "-", 1);
      break;
    case Ask::Kind::kStreamLast:
      redis_->SendStreamLast(key);
      break;
    case Ask::Kind::kStreamRange:
      redis_->SendStreamRange(key, std::to_string(ask.start) + "-" + std::to_string(ask.seq),
                              ask.count);
      break;
  }
}

void Sweep::Queue(const Request& request, Entry* e) {
  ready_.push_back(request);
  ++e->open;
  ++pending_;
}

void Sweep::NextStep(uint64_t page, size_t index, Entry* e) {
  if (e->vanished) {
    e->big.reset();
    return;
  }
  if (e->big == nullptr) {
    // A key cheap enough to be asked at once. Its OBJECT requests go
    // before the length command, which counts as a read of the key.
    if (options_.facts) {
      const bool debug = DebugAnswersFacts();
      QueueObjectFacts(!debug, !(debug && idle_ == IdleFact::kIdle), page, index, e);
    }
    Queue({Kind::kSize, page, index}, e);
    if (options_.size == SizeMetric::kBoth) Queue({Kind::kMemory, page, index}, e);
    if (options_.facts && !e->wait_idle) QueueLength(page, index, e);
    return;
  }
  if (options_.facts && !e->big_facts_asked) {
    // Before the estimate's samples, which count as reads of the key; its
    // encoding and length the estimate asks itself.
    e->big_facts_asked = true;
    QueueObjectFacts(false, true, page, index, e);
    if (e->wait_idle) return;
  }
  const std::vector<Ask> asks = e->big->Next();
  if (asks.empty()) {
    const bool memory = options_.size == SizeMetric::kMemory;
    e->size = memory ? e->big->memory() : e->big->serialized();
    e->memory = e->big->memory();
    e->estimated = e->big->estimated();
    if (e->big->vanished()) e->vanished = true;
    if (options_.facts && !e->vanished) {
      const KeyShape& shape = e->big->shape();
      if (!shape.encoding.empty()) e->encoding = EncodingOf(shape.encoding);
      if (e->big->length_known()) {
        e->elements = static_cast<int64_t>(shape.length);
      } else {
        QueueLength(page, index, e);
      }
    }
    e->big.reset();
    return;
  }
  for (const Ask& ask : asks) {
    Queue({Kind::kAsk, page, index, ask}, e);
    ++e->step_open;
  }
}

bool Sweep::SendKeyRequest() {
  // What follows an answered request first: it finishes a key, and so
  // a page, sooner.
  while (!ready_.empty()) {
    Request request = ready_.front();
    ready_.pop_front();
    --pending_;
    Entry& e = At(request.page, request.index);
    if (e.vanished || Skipped(request.kind, e)) {
      if (request.kind == Kind::kAsk && --e.step_open == 0)
        NextStep(request.page, request.index, &e);
      if (request.kind == Kind::kIdle) IdleSettled(request.page, request.index, &e);
      if (--e.open == 0) Answered(request.page);
      continue;
    }
    SendRequest(&request, e);
    in_flight_.push_back(request);
    return true;
  }
  while (pending_ > 0) {
    while (send_index_ == pages_[send_page_ - first_page_].entries.size()) {
      ++send_page_;
      send_index_ = 0;
    }
    Entry& e = At(send_page_, send_index_);
    const Kind kind = phases_[send_phase_];
    if (send_phase_ == 0) {
      // The TTL opens a key: that is when it counts as asked about.
      if (options_.rate != nullptr && options_.rate->Wait().count() > 0) return false;
      if (options_.rate != nullptr) options_.rate->Take();
    }
    const uint64_t page = send_page_;
    const size_t index = send_index_;
    if (++send_phase_ == phases_.size()) {
      send_phase_ = 0;
      ++send_index_;
    }
    --pending_;
    if (Skipped(kind, e)) {
      // Gone already, or a command the server would refuse again.
      if (--e.open == 0) Answered(page);
      continue;
    }
    Request request{kind, page, index};
    if (kind == Kind::kProbe && !absorbed_->cost_refused.empty()) {
      // Without the probe the sizes are asked exactly, right away.
      NextStep(page, index, &e);
      if (--e.open == 0) Answered(page);
      return SendKeyRequest();
    }
    if (kind == Kind::kProbe) ++e.step_open;
    SendRequest(&request, e);
    in_flight_.push_back(request);
    return true;
  }
  return false;
}

Status Sweep::ReceiveOne(bool* retry) {
  const Request request = in_flight_.front();
  in_flight_.pop_front();
  if (request.kind == Kind::kScan) return ReceiveScan(retry);

  Entry& e = At(request.page, request.index);
  Status s;
  std::string what;
  switch (request.kind) {
    case Kind::kTtl:
      s = AbsorbTtl(redis_->ReceiveTtl(&e.ttl), &e);
      if (s.code() == Status::Code::kInvalidArgument) return s;
      what = "TTL";
      break;
    case Kind::kSize:
    case Kind::kMemory: {
      const bool memory = request.kind == Kind::kMemory || options_.size == SizeMetric::kMemory;
      uint64_t size = 0;
      bool missing = false;
      storages::DebugObject debug;
      if (memory) {
        s = redis_->ReceiveMemoryUsage(&size, &missing);
      } else if (options_.facts) {
        s = redis_->ReceiveDebugObject(&debug);
        size = debug.serialized;
      } else {
        s = redis_->ReceiveSerializedLength(&size);
      }
      if (s.ok() && !memory && options_.facts && !e.vanished) TakeDebugFacts(debug, &e);
      if (s.ok() && missing) s = Status::ServerReply("ERR no such key", Reason::kNoSuchKey);
      what = memory ? "MEMORY USAGE" : "DEBUG OBJECT";
      // Asked before the TTL said the key is gone, the reply ("no such
      // key", or a new key of the same name) tells nothing of the old key.
      if (e.vanished) {
        if (!s.IsFault()) s = Status::OK();
      } else if (request.kind == Kind::kSize) {
        e.size = size;
        s = AbsorbSize(s, &absorbed_->size_refused, &e);
      } else {
        e.memory = size;
        s = AbsorbSize(s, &absorbed_->memory_refused, &e);
      }
      break;
    }
    case Kind::kType: {
      std::string name;
      s = redis_->ReceiveType(&name);
      what = "TYPE";
      if (s.ok()) {
        if (name == "none") {
          e.vanished = true;  // deleted before its TYPE was asked
        } else if (e.empty_checked) {
          // After a STRLEN of 0: an empty string, unless another type
          // took the name meanwhile.
          if (KeyTypeOf(name) == KeyType::kString) e.elements = 0;
        } else {
          e.type = KeyTypeOf(name);
          // With a cost probe, the length follows it (NextStep).
          if (options_.facts && options_.max_block_ms == 0) {
            QueueLength(request.page, request.index, &e);
          }
        }
      } else if (!s.IsFault()) {
        // Without its type a key still counts; the type stays unknown.
        if (s.reason() == Reason::kRefused && absorbed_->type_refused.empty()) {
          absorbed_->type_refused = s.ToString();
        }
        s = Status::OK();
      }
      break;
    }
    case Kind::kProbe:
      s = ReceiveProbe(&e);
      if (s.code() == Status::Code::kInvalidArgument) return s;
      what = "MEMORY USAGE";
      break;
    case Kind::kAsk:
      s = ReceiveAsk(request, &e);
      if (s.code() == Status::Code::kInvalidArgument) return s;
      what = "a size estimate's request";
      break;
    case Kind::kEncoding:
      s = ReceiveEncoding(&e);
      if (s.code() == Status::Code::kInvalidArgument) return s;
      what = "OBJECT ENCODING";
      break;
    case Kind::kIdle:
      s = ReceiveIdle(request, &e);
      what = request.freq ? "OBJECT FREQ" : "OBJECT IDLETIME";
      break;
    case Kind::kLength:
      what = LengthCommand(e.type);
      s = ReceiveLength(request, &e);
      if (s.code() == Status::Code::kInvalidArgument) return s;
      break;
    case Kind::kScan:
      break;
  }
  if (!s.ok()) {
    *retry = s.IsFault();
    return s.Prefixed(what + " failed");
  }
  // The key's next requests are queued before its page can be counted.
  if ((request.kind == Kind::kProbe || request.kind == Kind::kAsk) && --e.step_open == 0) {
    NextStep(request.page, request.index, &e);
  }
  if (--e.open == 0) Answered(request.page);
  return Status::OK();
}

void Sweep::TakeDebugFacts(const storages::DebugObject& debug, Entry* e) {
  if (!debug.encoding.empty()) e->encoding = EncodingOf(debug.encoding);
  // Under an LFU policy the field holds the counter's bits, read as a
  // time: OBJECT FREQ tells then.
  if (idle_ == IdleFact::kIdle && debug.idle >= 0) {
    e->idle = debug.idle;
    if (absorbed_->idle == IdleFact::kUnknown) absorbed_->idle = IdleFact::kIdle;
  }
}

Status Sweep::ReceiveEncoding(Entry* e) {
  std::string name;
  bool missing = false;
  const Status s = redis_->ReceiveEncoding(&name, &missing);
  if (s.IsFault() || LeftTheNode(s)) return s;
  if (e->vanished) return Status::OK();
  if (s.ok()) {
    if (missing) {
      e->vanished = true;
    } else {
      e->encoding = EncodingOf(name);
    }
  } else if (s.reason() == Reason::kRefused) {
    return Status::InvalidArgument(
        "the server refuses OBJECT ENCODING (" + s.ToString() +
        "), which -facts asks for each key's encoding: the user needs the +object right");
  }
  // Any other error (a key replaced meanwhile) leaves the encoding unknown.
  return Status::OK();
}

Status Sweep::ReceiveIdle(const Request& request, Entry* e) {
  int64_t value = -1;
  bool missing = false;
  const Status s = redis_->ReceiveObjectNumber(&value, &missing);
  if (s.IsFault() || LeftTheNode(s)) return s;
  const IdleFact asked = request.freq ? IdleFact::kFreq : IdleFact::kIdle;
  if (s.ok()) {
    if (idle_ == IdleFact::kUnknown) {
      idle_ = asked;
      absorbed_->idle_learnt = true;
    }
    if (missing) e->vanished = true;
    if (!e->vanished) {
      if (absorbed_->idle == IdleFact::kUnknown) absorbed_->idle = asked;
      if (absorbed_->idle != asked) absorbed_->idle_mixed = true;
      if (request.freq) {
        e->freq = static_cast<int>(std::min<int64_t>(value, 255));
      } else {
        e->idle = value;
      }
    }
    IdleSettled(request.page, request.index, e);
    return Status::OK();
  }
  if (s.reason() == Reason::kIdleNotTracked || s.reason() == Reason::kFreqNotTracked) {
    // The server tracks the other one (CONFIG GET was refused, or the
    // policy changed): every later key is asked for it, and so is this
    // one, once.
    const IdleFact tracked =
        s.reason() == Reason::kIdleNotTracked ? IdleFact::kFreq : IdleFact::kIdle;
    if (idle_ != tracked && idle_ != IdleFact::kNone) {
      idle_ = tracked;
      absorbed_->idle_learnt = true;
    }
    if (!e->vanished && !e->idle_asked_again) {
      e->idle_asked_again = true;
      Queue({Kind::kIdle, request.page, request.index}, e);
      return Status::OK();
    }
  } else if (s.reason() == Reason::kRefused) {
    // The idle times are the one fact a run can do without: the keys count
    // on, without them, and the run says so.
    idle_ = IdleFact::kNone;
    if (absorbed_->idle_refused.empty()) {
      absorbed_->idle_refused =
          std::string(request.freq ? "OBJECT FREQ" : "OBJECT IDLETIME") + " (" + s.ToString() + ")";
    }
  }
  IdleSettled(request.page, request.index, e);
  return Status::OK();
}

Status Sweep::ReceiveLength(const Request& request, Entry* e) {
  uint64_t n = 0;
  const Status s = redis_->ReceiveCount(&n);
  if (s.IsFault() || LeftTheNode(s)) return s;
  if (e->vanished) return Status::OK();
  if (s.ok()) {
    // A collection is never empty: the key was deleted meanwhile.
    if (n == 0 && e->type != KeyType::kString) {
      e->vanished = true;
    } else if (n == 0 && !e->empty_checked) {
      // STRLEN answers a deleted key as an empty string: its TYPE again
      // tells which.
      e->empty_checked = true;
      Queue({Kind::kType, request.page, request.index}, e);
    } else {
      e->elements = static_cast<int64_t>(n);
    }
  } else if (s.reason() == Reason::kRefused) {
    std::string right = LengthCommand(e->type);
    for (char& c : right) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return Status::InvalidArgument("the server refuses " + std::string(LengthCommand(e->type)) +
                                   " (" + s.ToString() +
                                   "), which -facts asks for each key's element count: the user "
                                   "needs the +" +
                                   right + " right");
  }
  // Any other error (WRONGTYPE: a key replaced by one of another type
  // since its TYPE) leaves the count unknown.
  return Status::OK();
}

Status Sweep::ReceiveProbe(Entry* e) {
  uint64_t bytes = 0;
  bool missing = false;
  Status s = redis_->ReceiveMemoryUsage(&bytes, &missing);
  if (s.IsFault()) return s;
  if (e->vanished) return Status::OK();
  // The key's name is in the memory too, but not in what DEBUG OBJECT or
  // MEMORY USAGE walk: a 1 MB name with a 1-byte value costs little.
  const uint64_t value_bytes = bytes - std::min<uint64_t>(bytes, e->key.size());
  if (s.ok() && missing) {
    e->vanished = true;
  } else if (s.ok() && value_bytes > cheap_memory_) {
    const uint64_t seed = std::hash<std::string_view>()(e->key);
    // The TYPE asked before the probe, where it was.
    const bool typed = options_.types || !options_.wanted_types.empty() || options_.facts;
    e->big = std::make_unique<BigKey>(&traits_, options_.max_block_ms,
                                      options_.size != SizeMetric::kMemory,
                                      options_.size != SizeMetric::kSerialized, value_bytes,
                                      typed ? e->type : KeyType::kUnknown, seed);
  } else if (!s.ok() && s.reason() == Reason::kRefused) {
    if (options_.size != SizeMetric::kMemory) {
      // Without the cost every size would be asked exactly, and one big
      // key's DEBUG OBJECT could stall the server for seconds.
      return Status::InvalidArgument(
          "the server refuses MEMORY USAGE (" + s.ToString() +
          "), which tells what a key's exact size costs to ask, so that no request keeps the "
          "server busy longer than -max-block " +
          std::to_string(options_.max_block_ms) +
          " ms: the user needs the +memory right (or -max-block 0 asks every size exactly, "
          "without the bound)");
    }
    // The size is MEMORY USAGE itself: refused too, no size is asked.
    if (absorbed_->cost_refused.empty()) absorbed_->cost_refused = s.ToString();
  }
  return Status::OK();
}

Status Sweep::EstimateRefused(const Ask& ask, const Status& s, const Entry& e) const {
  const KeyType type = e.big != nullptr ? e.big->shape().type : KeyType::kUnknown;
  return Status::InvalidArgument(
      "the server refuses " + AskCommand(ask, type) + " (" + s.ToString() +
      "), which the estimate of a key too big to size exactly within -max-block " +
      std::to_string(options_.max_block_ms) + " ms needs: the user needs the " +
      AskRight(ask, type) +
      " right (or -size memory estimates with MEMORY USAGE alone; -max-block 0 asks every size "
      "exactly, without the bound)");
}

Status Sweep::ReceiveAsk(const Request& request, Entry* e) {
  const Ask& ask = request.ask;
  Status s;
  if (ask.kind == Ask::Kind::kType) {
    std::string name;
    s = redis_->ReceiveType(&name);
    if (s.ok() && !e->vanished) {
      if (name == "none")
        e->vanished = true;
      else
        e->big->OnType(KeyTypeOf(name));
    }
  } else if (ask.kind == Ask::Kind::kEncoding) {
    std::string encoding;
    bool missing = false;
    s = redis_->ReceiveEncoding(&encoding, &missing);
    if (s.ok() && missing) e->vanished = true;
    if (s.ok() && !e->vanished) e->big->OnEncoding(std::move(encoding));
  } else if (ask.kind == Ask::Kind::kLength) {
    uint64_t n = 0;
    s = redis_->ReceiveCount(&n);
    if (s.ok() && !e->vanished) e->big->OnLength(n);
  } else if (ask.kind == Ask::Kind::kSerialized) {
    uint64_t length = 0;
    s = redis_->ReceiveSerializedLength(&length);
    if (s.ok() && !e->vanished) e->big->OnSerialized(length);
  } else if (ask.kind == Ask::Kind::kMemory) {
    uint64_t bytes = 0;
    bool missing = false;
    s = redis_->ReceiveMemoryUsage(&bytes, &missing);
    if (s.ok() && missing) e->vanished = true;
    if (s.ok() && !e->vanished) e->big->OnMemory(bytes);
  } else if (ask.kind == Ask::Kind::kStreamFirst || ask.kind == Ask::Kind::kStreamLast ||
             ask.kind == Ask::Kind::kStreamRange) {
    std::vector<storages::StreamEntry> entries;
    s = redis_->ReceiveStreamEntries(&entries);
    if (s.ok() && !e->vanished) e->big->OnStreamSample(ask, entries);
  } else {
    std::vector<std::string> elements;
    s = redis_->ReceiveStrings(&elements);
    if (s.ok() && !e->vanished) e->big->OnSample(ask, std::move(elements));
  }
  if (s.ok() || s.IsFault() || e->vanished) return s;
  if (s.reason() == Reason::kRefused && e->big != nullptr && !e->big->OnRefused(ask)) {
    // Without it the key could only be sized exactly, past the bound, or
    // counted as 0 bytes: neither is a report to give.
    return EstimateRefused(ask, s, *e);
  }
  if (s.reason() == Reason::kRefused) return Status::OK();
  // An error reply (a key replaced by one of another type): the key
  // counts as 0 bytes, and its estimate ends here.
  if (s.reason() == Reason::kNoSuchKey) {
    e->vanished = true;
  } else {
    e->size_failed = true;
    if (e->failure.empty()) e->failure = s.ToString();
  }
  if (e->big != nullptr && !e->vanished) e->big->Abandon();
  return Status::OK();
}

Status Sweep::ReceiveScan(bool* retry) {
  scan_in_flight_ = false;
  uint64_t c = next_cursor_;
  const Status s = redis_->ReceiveScan(&c, &scratch_keys_);
  return AcceptPage(s, c, retry);
}

Status Sweep::AcceptPage(const Status& scanned, uint64_t c, bool* retry) {
  Status s = scanned;
  if (!s.ok()) {
    // A refused page may come another time, unless the server refuses SCAN
    // itself; anything else stands.
    *retry = s.IsFault() || (s.IsServerReply() && s.reason() != Reason::kRefused);
    return s.Prefixed("SCAN " + std::to_string(next_cursor_) + " failed");
  }
  s = CheckWalk(next_cursor_, c, scratch_keys_.size());
  if (!s.ok()) {
    *retry = false;
    return s;
  }
  Page page{next_cursor_, {}, 0, scratch_keys_.size()};
  for (std::string& key : scratch_keys_) {
    if (std::optional<Split> split = FindSplit(key, *options_.delimiters)) {
      Entry& e = page.entries.emplace_back();
      e.key = std::move(key);
      e.split = *split;
    }
  }
  for (Entry& e : page.entries) e.open = static_cast<uint8_t>(phases_.size());
  pending_ += phases_.size() * page.entries.size();
  pages_.push_back(std::move(page));
  next_cursor_ = c;
  if (c == 0) scan_done_ = true;
  return Status::OK();
}

void Sweep::Answered(uint64_t page) { ++pages_[page - first_page_].answered; }

bool Sweep::Wanted(KeyType type) const {
  return options_.wanted_types.empty() ||
         std::find(options_.wanted_types.begin(), options_.wanted_types.end(), type) !=
             options_.wanted_types.end();
}

bool Sweep::CountPages() {
  bool counted = false;
  while (!pages_.empty() && pages_.front().answered == pages_.front().entries.size()) {
    for (const Entry& e : pages_.front().entries) {
      if (e.vanished || !Wanted(e.type)) continue;
      ++keys_;
      if (e.ttl_failed && absorbed_->ttl_failures++ == 0) absorbed_->first_ttl_failure = e.failure;
      if (e.size_failed && absorbed_->size_failures++ == 0) {
        absorbed_->first_size_failure = e.failure;
      }
      if (e.estimated) ++absorbed_->estimated;
      KeyFacts facts{e.key, e.split, e.ttl, e.size, e.memory, e.type, e.estimated};
      if (options_.facts) {
        facts.with_facts = true;
        facts.elements = e.elements;
        facts.encoding = e.encoding;
        facts.idle = e.idle;
        facts.freq = e.freq;
      }
      sink_->Add(facts);
    }
    counted_returned_ += pages_.front().returned;
    pages_.pop_front();
    ++first_page_;
    counted = true;
  }
  if (send_page_ < first_page_) {
    send_page_ = first_page_;
    send_index_ = 0;
    send_phase_ = 0;
  }
  if (counted && options_.progress != nullptr) {
    // What is behind the oldest page not yet counted has been counted.
    const uint64_t behind = ResumeCursor();
    if (behind != 0) covered_ = std::max(covered_, CoveredBefore(behind));
    options_.progress->Advanced(covered_, keys_);
    if (options_.pace != nullptr) {
      options_.progress->Paced(PacedKeys(), PacedCeiling(), options_.pace->held_back(),
                               options_.pace->queued());
    }
  }
  return counted;
}

uint64_t Sweep::ResumeCursor() const {
  return pages_.empty() ? next_cursor_ : pages_.front().asked_cursor;
}

// A cluster node that redirects a key (its slot is served elsewhere since a
// failover, or is being migrated) or serves no keys at all: what it holds
// is no longer the keyspace this walk began on, so the sweep ends here and
// its caller decides where to begin anew.
static bool LeftTheNode(const Status& s) {
  return s.reason() == Reason::kMoved || s.reason() == Reason::kAsk ||
         s.reason() == Reason::kClusterDown;
}

// The walk ends where the server would otherwise keep it going for ever:
// Redis never gives a cursor twice in one walk (it advances in
// reversed-bit order, across rehashing too), and returns each key once,
// or twice while it rehashes. Brent's check finds any cycle of cursors
// within twice its length and tail, keeping one cursor.
Status Sweep::CheckWalk(uint64_t asked, uint64_t next, uint64_t returned) {
  if (next != 0 && next == kept_cursor_) {
    return Status::BadReply("SCAN " + std::to_string(asked) + " gave the cursor " +
                            std::to_string(next) +
                            ", which this walk had been given before: the server's cursors go "
                            "round in a cycle and the walk would never end");
  }
  if (++since_kept_ == keep_every_) {
    kept_cursor_ = next;
    since_kept_ = 0;
    keep_every_ *= 2;
  }
  returned_ += returned;
  // Keys added while the walk goes on are returned too: twice the
  // database and a margin leaves room for them.
  constexpr uint64_t kMargin = 10000;
  if (database_keys_.has_value() && returned_ > 2 * *database_keys_ + kMargin) {
    return Status::BadReply("SCAN has returned " + std::to_string(returned_) +
                            " keys, more than twice the " + std::to_string(*database_keys_) +
                            " keys the database held when the walk began (DBSIZE) and " +
                            std::to_string(kMargin) +
                            " more: the server returns the same keys again and again");
  }
  return Status::OK();
}

Status Sweep::AbsorbTtl(const Status& s, Entry* e) {
  if (s.IsFault() || LeftTheNode(s)) return s;
  if (s.reason() == Reason::kKeyRefused) {
    return Status::InvalidArgument(
        "the user may not read every key (TTL: " + s.ToString() +
        "): its ACL key patterns must allow every key that SCAN returns (~* or %R~*)");
  }
  if (s.reason() == Reason::kRefused) {
    // Without TTLs every key would read as expiring at once: no report
    // at all is better than a wrong one.
    return Status::InvalidArgument("the server refuses TTL (" + s.ToString() +
                                   "): the user needs the +ttl right");
  }
  if (!s.ok() || e->ttl < -2) {
    // An unreadable TTL counts as a key with an expiry and a TTL of 0.
    e->failure = s.ok() ? "TTL " + std::to_string(e->ttl) : s.ToString();
    e->ttl_failed = true;
    e->ttl = 0;
  }
  if (e->ttl == -2) e->vanished = true;
  return Status::OK();
}

Status Sweep::AbsorbSize(const Status& s, std::string* refused, Entry* e) {
  if (s.ok()) return s;
  if (s.IsFault() || LeftTheNode(s)) return s;
  if (s.reason() == Reason::kNoSuchKey) {
    // Deleted between TTL and the size request: like a TTL of -2, no trace.
    e->vanished = true;
  } else if (s.reason() == Reason::kRefused) {
    // Every later size request would be refused the same way; asking again
    // would only load the server.
    if (refused->empty()) *refused = s.ToString();
  } else {
    e->size_failed = true;
    if (e->failure.empty()) e->failure = s.ToString();
  }
  return Status::OK();
}

}  // namespace quarn
