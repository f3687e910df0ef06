// Pace: how fast a sweep may go so that other clients' latency rises by at
// most a bound. What other clients wait behind is the sweep's work queued
// at the server, not the round trip: that is estimated from two kinds of
// round trips against the least ever seen (the network's own), the sweep's
// own requests and the PINGs of a probe connection that runs on its own
// thread, and it widens or narrows the sweep's window of keys in flight the
// way congestion control does: additive increase, multiplicative decrease.
#ifndef QUARN_SOURCES_PACE_H_
#define QUARN_SOURCES_PACE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "storages/redis.h"
#include "storages/status.h"

namespace quarn {

using storages::Status;

// The window rule on its own, on plain numbers, so that it can be checked
// without a server. Not thread-safe; Pace calls it from its thread.
class Aimd {
 public:
  // The window moves between 1 and most keys, starting at start.
  Aimd(size_t most, size_t start);
  // The queueing delay behind the sweep's work (see QueueDelay) against the
  // bound, at time now. Over three quarters of the bound the window halves,
  // at most once per hold so that one slow moment is not punished many
  // times; within half of it it grows by a step; between, it holds still.
  void Observe(std::chrono::microseconds queued, std::chrono::microseconds bound,
               std::chrono::steady_clock::time_point now);
  size_t window() const { return window_; }
  bool held_back() const { return held_back_; }
  // A new ceiling (the round trip is known only once the probe has timed
  // it); the window stays within it.
  void set_most(size_t most);
  size_t most() const { return most_; }

 private:
  size_t most_;
  size_t window_;
  bool held_back_ = false;
  std::chrono::steady_clock::time_point last_cut_{};
};

// The estimate of how long a request waits at the server behind queued
// work, tick by tick: round trips less the least ever seen (the network's
// and the server's own service). Jitter of the network or of the client's
// machine only ever lengthens a round trip, now and then; a queue
// lengthens every one. So the least of the last four ticks is taken, of
// the sweep's own replies and of the probe's PINGs in those ticks: a slow
// moment of the path lengthens some replies, not all of a few hundred.
// The sweep's replies wait behind all of its queue; another client, and
// the probe on a connection of its own, wait only for the server's turn at
// the sweep's batch at hand (Redis reads a connection 16 KB at a time),
// so the probe's PINGs may tell less. A server that stalls now and then
// for others (a slow script, a fork) leaves quick replies between its
// stalls, so the probe's PINGs are read a second way, the third quarter of
// the last eight: one slow PING in four is not a queue, half of them slow
// is. Beside the sweep's replies that counts for a quarter, a backstop for
// stalls and not a brake on every late PING: through a delay proxy on a
// loaded machine, at half it held the window under half its ceiling;
// without replies (before the sweep's first, between its attempts) it
// counts alone.
// Not thread-safe; Pace calls it from its thread.
class QueueDelay {
 public:
  // The probe's estimate is taken over the last `probes` PINGs.
  explicit QueueDelay(size_t probes = 8);
  // A round trip measured with nothing queued (a PING before the sweep):
  // it lowers the floor, and is the first of the probe's history.
  void Floor(std::chrono::microseconds round_trip);
  // One tick: the probe's round trip, if it answered, and the least round
  // trip of the sweep's own requests answered in the tick, if any. Returns
  // the queueing delay estimated now.
  std::chrono::microseconds Tick(std::optional<std::chrono::microseconds> probe,
                                 std::optional<std::chrono::microseconds> own);
  // The least round trip seen; 0 before any.
  std::chrono::microseconds floor() const {
    return floor_ == kNone ? std::chrono::microseconds(0) : floor_;
  }

 private:
  void Remember(std::chrono::microseconds probe);

  static constexpr std::chrono::microseconds kNone = std::chrono::microseconds::max();
  static constexpr size_t kOwnTicks = 4;
  size_t probes_;
  std::chrono::microseconds floor_ = kNone;
  std::deque<std::chrono::microseconds> probes_seen_;            // the probe's last round trips
  std::deque<std::chrono::microseconds> owns_seen_;              // the last ticks' least own ones
  std::deque<std::optional<std::chrono::microseconds>> beside_;  // the probe's in those ticks
};

// One moment of the pace, for tests and the benchmark.
struct PacePoint {
  std::chrono::steady_clock::time_point at;
  size_t window = 0;                    // keys in flight allowed
  std::chrono::microseconds p99{0};     // the probe's recent p99
  std::chrono::microseconds sample{0};  // this PING's round trip
  std::chrono::microseconds queued{0};  // the queueing delay estimated
};

class Pace {
 public:
  struct Options {
    std::chrono::microseconds max_latency{2000};     // the rise allowed over the baseline
    size_t most = 1024;                              // the window's ceiling, in keys...
    std::chrono::milliseconds interval{5};           // between two PINGs of the sweep
    size_t baseline_samples = 25;                    // PINGs timed at rest, before the sweep...
    std::chrono::milliseconds baseline_interval{2};  // ...this far apart
    size_t recent = 100;                             // PINGs the recent p99 is taken over
  };

  // ...and at most this many keys per millisecond of max_latency, and as
  // many per millisecond of two round trips. A key's requests take the
  // server some 8 µs, so the first keeps about the bound's worth of its
  // work queued at the server; the second is what is on the wire while it
  // does, since each key takes two round trips (its TTL and cost probe,
  // then its size). On loopback the first alone: on a million keys a
  // ceiling of 1024 keys left another client's p99 2.2 ms above its
  // baseline, one of 256 1.1 ms, for 8.9 s against 9.6 s. Over a round
  // trip of 1 ms, 256 keys in flight allow at most 128 keys a millisecond,
  // less than the server answers at full speed.
  static constexpr size_t kKeysPerMs = 128;

  // The window's ceiling for a round trip: kKeysPerMs of the bound and of
  // two round trips, within options.most, at least 1.
  static size_t Ceiling(const Options& options, std::chrono::microseconds round_trip);

  // Opens the probe connection (server.NewConnection), measures the
  // baseline and starts the probe thread. A fault (a server restarting)
  // does not stop it: the probe dials again from its thread, and the
  // window holds still while neither the probe nor the sweep's replies
  // tell a round trip. A server that refuses
  // PING is timed with TTL of a key that does not exist, which every sweep
  // may run. server must outlive the Pace.
  [[nodiscard]] static Status Start(const storages::RedisClient& server, const Options& options,
                                    std::unique_ptr<Pace>* pace);
  // Start with max_latency and at most `most` keys in flight, for a sweep:
  // a probe that gets no answer, or that the server lets in only to refuse
  // (maxclients), does not stop it, but leaves *pace null and *note saying
  // that the sweep goes unpaced. Any other failure is returned.
  [[nodiscard]] static Status StartOrGoUnpaced(const storages::RedisClient& server,
                                               std::chrono::microseconds max_latency, size_t most,
                                               std::unique_ptr<Pace>* pace, std::string* note);
  // Stops the probe thread and closes its connection.
  ~Pace();
  Pace(const Pace&) = delete;
  Pace& operator=(const Pace&) = delete;

  // The keys the sweep may have in flight now, 1 to options.most. Read
  // from the sweep's thread.
  size_t window() const { return window_.load(std::memory_order_relaxed); }
  // Whether the window is held below its ceiling by the server's queue
  // (see queued()); the probe's recent p99, for the record.
  bool held_back() const { return held_back_.load(std::memory_order_relaxed); }
  std::chrono::microseconds recent_p99() const {
    return std::chrono::microseconds(p99_.load(std::memory_order_relaxed));
  }
  // The queueing delay estimated at the last tick (see QueueDelay).
  std::chrono::microseconds queued() const {
    return std::chrono::microseconds(queued_.load(std::memory_order_relaxed));
  }
  // The round trip of one of the sweep's own requests, from the write that
  // sent it to its reply; called from the sweep's thread. Only the least of
  // a tick is kept, so it may be called for every reply.
  void Replied(std::chrono::microseconds round_trip) const;
  std::chrono::microseconds baseline() const { return baseline_; }
  std::chrono::microseconds max_latency() const { return options_.max_latency; }
  // The window's ceiling: Options::most, within kKeysPerMs of the bound
  // and of two round trips (the least of the baseline's PINGs).
  size_t most() const { return most_; }
  // The least round trip of the PINGs at rest, before the sweep: the
  // network's and the server's own service; 0 when none answered.
  std::chrono::microseconds round_trip() const { return round_trip_; }

  // Every change of the window so far, oldest first, with the PING that
  // made it.
  std::vector<PacePoint> History() const;
  // What the probe saw: its round trips during the sweep (the first
  // million).
  std::vector<std::chrono::microseconds> Samples() const;

 private:
  Pace(const storages::RedisClient* server, const Options& options);
  void MeasureBaseline();
  void Run();
  // Times one PING into *took; false when it failed (why in *failure when
  // given), the connection then dropped to be dialled again.
  bool TimedPing(std::chrono::microseconds* took, Status* failure = nullptr);

  const storages::RedisClient* server_;
  std::unique_ptr<storages::RedisClient> probe_;  // null while not connected
  bool ping_refused_ = false;
  Options options_;
  size_t most_;
  std::chrono::microseconds baseline_{0};
  std::chrono::microseconds round_trip_{0};
  Aimd aimd_;
  std::atomic<size_t> window_;
  std::atomic<bool> held_back_{false};
  std::atomic<int64_t> p99_{0};
  std::atomic<int64_t> queued_{0};
  // The least round trip of the sweep's replies since the last tick; max
  // when none. Mutable: the sweep holds a const Pace and reports to it.
  mutable std::atomic<int64_t> own_least_{std::numeric_limits<int64_t>::max()};
  QueueDelay queue_;  // the probe thread's only
  std::atomic<bool> stop_{false};
  std::deque<std::chrono::microseconds> recent_;  // the probe thread's only
  mutable std::mutex mu_;                         // guards history_ and samples_
  std::vector<PacePoint> history_;
  std::vector<std::chrono::microseconds> samples_;
  std::thread thread_;
};

// The p-th percentile (0 to 100) of values, nearest rank; 0 when empty.
std::chrono::microseconds Percentile(std::vector<std::chrono::microseconds> values, double p);

}  // namespace quarn

#endif  // QUARN_SOURCES_PACE_H_
