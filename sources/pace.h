// Pace: how fast a sweep may go so that other clients' latency rises by at
// most a bound. A probe connection of its own sends PING every few
// milliseconds from its own thread and times it; the recent high
// percentile of those times, against the baseline measured before the
// sweep, widens or narrows the sweep's window of keys in flight the way
// congestion control does: additive increase, multiplicative decrease.
#ifndef QUARN_SOURCES_PACE_H_
#define QUARN_SOURCES_PACE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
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
  // The latest PING's rise over the baseline and the recent p99's, against
  // the bound, at time now. When both are over three quarters of the bound
  // the window halves (a single slow PING may be the probe's own thread
  // waiting for a CPU), at most once per hold so that one slow moment is not
  // punished many times; while the latest is within half the bound and the
  // p99 within three quarters of it it grows by a step.
  void Observe(std::chrono::microseconds latest, std::chrono::microseconds p99,
               std::chrono::microseconds bound, std::chrono::steady_clock::time_point now);
  size_t window() const { return window_; }
  bool held_back() const { return held_back_; }

 private:
  size_t most_;
  size_t window_;
  bool held_back_ = false;
  std::chrono::steady_clock::time_point last_cut_{};
};

// One moment of the pace, for tests and the benchmark.
struct PacePoint {
  std::chrono::steady_clock::time_point at;
  size_t window = 0;                    // keys in flight allowed
  std::chrono::microseconds p99{0};     // the probe's recent p99
  std::chrono::microseconds sample{0};  // this PING's round trip
};

class Pace {
 public:
  struct Options {
    std::chrono::microseconds max_latency{2000};     // the rise allowed over the baseline
    size_t most = 1024;                              // the window's ceiling, in keys...
    std::chrono::milliseconds interval{5};           // between two PINGs of the sweep
    size_t baseline_samples = 100;                   // PINGs timed before the sweep...
    std::chrono::milliseconds baseline_interval{2};  // ...this far apart
    size_t recent = 100;                             // PINGs the recent p99 is taken over
  };

  // ...and at most this many keys per millisecond of max_latency. A key's
  // requests take the server some 9 µs, so this keeps about the bound's
  // worth of its work in flight. More makes the sweep little faster, since
  // with Flush the next batch is mostly there before the last is answered,
  // and every other client waits longer: on a million keys a ceiling of
  // 1024 keys left another client's p99 2.2 ms above its baseline, one of
  // 256 1.1 ms, for 8.9 s against 9.6 s.
  static constexpr size_t kKeysPerMs = 128;

  // Opens the probe connection (server.NewConnection), measures the
  // baseline and starts the probe thread. A fault (a server restarting)
  // does not stop it: the probe dials again from its thread, and the
  // window holds still while it has no connection. A server that refuses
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
  // Whether the window is held below its ceiling because the server is
  // slow, and the latency that holds it back.
  bool held_back() const { return held_back_.load(std::memory_order_relaxed); }
  std::chrono::microseconds recent_p99() const {
    return std::chrono::microseconds(p99_.load(std::memory_order_relaxed));
  }
  std::chrono::microseconds baseline() const { return baseline_; }
  std::chrono::microseconds max_latency() const { return options_.max_latency; }
  // The window's ceiling: Options::most, within kKeysPerMs of the bound.
  size_t most() const { return most_; }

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
  Aimd aimd_;
  std::atomic<size_t> window_;
  std::atomic<bool> held_back_{false};
  std::atomic<int64_t> p99_{0};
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
