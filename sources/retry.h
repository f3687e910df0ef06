// The one retry policy every source follows: how fast keys may be asked
// about, how long to wait after a fault, how a fault is recovered from, and
// the operator's stop.
#ifndef QUARN_SOURCES_RETRY_H_
#define QUARN_SOURCES_RETRY_H_

#include <atomic>
#include <chrono>
#include <cstdint>

#include "storages/redis.h"
#include "storages/status.h"

namespace quarn {

using storages::Status;

// Keeps the keys asked about to at most `rate` per second in every second,
// also right after a stall: a token bucket that fills at the rate and holds
// at most a tenth of a second's worth. A rate of 0 is no limit.
class RateLimiter {
 public:
  explicit RateLimiter(uint64_t rate);
  // How long to wait before the next key may be asked about; zero when it
  // may be asked about now.
  std::chrono::steady_clock::duration Wait();
  // One key is being asked about.
  void Take();

 private:
  void Refill();

  double rate_;
  double capacity_;
  double tokens_;
  std::chrono::steady_clock::time_point last_;
};

// Set by a signal handler when the operator asks the run to stop; the
// sweep checks it between replies and while it waits.
using StopFlag = std::atomic<int>;

// Sleeps for d, or less when *stop gets set; true when it did.
bool SleepUnlessStopped(std::chrono::steady_clock::duration d, const StopFlag* stop);

// The wait before the n-th attempt after a fault (n from 1): 100 ms,
// doubling, at most 5 s.
std::chrono::milliseconds Backoff(int n);

// Waits and reconnects after fault, until a reconnect works or *failures
// reaches retries; then returns the fault, noting the retries made. A
// reconnect refused for another reason than a fault (a password the
// restarted server refuses) is returned at once.
// A time-out from a server that has never answered anything is not
// retried: the peer is likely no Redis server (a wrong port, a firewall).
[[nodiscard]] Status Recover(storages::RedisClient* redis, Status fault, int retries, int* failures,
                             const StopFlag* stop = nullptr);

}  // namespace quarn

#endif  // QUARN_SOURCES_RETRY_H_
