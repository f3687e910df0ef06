// The one retry policy every source follows (Retry): which failures are
// tried again, how often, how long to wait between, the operator's stop,
// and what a reconnect must prove before a walk resumes; beside it how fast
// keys may be asked about.
#ifndef QUARN_SOURCES_RETRY_H_
#define QUARN_SOURCES_RETRY_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "storages/redis.h"
#include "storages/status.h"

namespace quarn {

using storages::Status;

// Keeps the keys asked about to at most `rate` in every second, also right
// after a stall: a token bucket that holds at most a hundredth of a
// second's worth (at least one key), so that no stall is caught up on. It
// starts full and fills a little slower than the rate, by its size less
// one, so that a second that begins with it full still asks about no more
// than the rate; a bucket of a tenth that filled at the rate let 1.1 times
// the rate through in such a second. A rate of 0 is no limit.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RateLimiter(uint64_t rate, Clock::time_point now = Clock::now());
  // How long to wait before the next key may be asked about; zero when it
  // may be asked about now.
  Clock::duration Wait() { return Wait(Clock::now()); }
  Clock::duration Wait(Clock::time_point now);
  // One key is being asked about.
  void Take() { Take(Clock::now()); }
  void Take(Clock::time_point now);

 private:
  void Refill(Clock::time_point now);

  double capacity_;
  double fill_;  // tokens a second
  double tokens_;
  Clock::time_point last_;
};

// Set by a signal handler when the operator asks the run to stop; the
// sweep checks it between replies and while it waits.
using StopFlag = std::atomic<int>;

// Sleeps for d, or less when *stop gets set; true when it did.
bool SleepUnlessStopped(std::chrono::steady_clock::duration d, const StopFlag* stop);

// The wait before the n-th attempt after a fault (n from 1): 100 ms,
// doubling, at most 5 s.
std::chrono::milliseconds Backoff(int n);

// The retry policy, the one every source follows when a step fails:
// - What is tried again: a fault (Status::IsFault: a connection refused,
//   broken or timed out, a LOADING or BUSY server). An error reply stands,
//   and so does a time-out from a peer that has never answered anything,
//   which is likely no Redis server (a wrong port, a firewall). A caller
//   may try again after more, and says so where it does (a cluster shard
//   whose node no longer serves it).
// - How often: at most `retries` attempts after the first; a caller that
//   made progress since (a page counted) starts the count anew.
// - How long between: Backoff(n) before the n-th attempt.
// - The operator's stop: it ends the wait at once, and the step with
//   kInterrupted.
// - Restarts: a walk is resumed on a reconnected server only when that
//   server proves it is the one the walk began on (Recover below).
class Retry {
 public:
  Retry(int retries, const StopFlag* stop) : retries_(retries), stop_(stop) {}

  // Whether failure s is a fault worth another attempt; ever_answered
  // tells whether the peer has answered anything yet.
  static bool Worth(const Status& s, bool ever_answered);

  // After a failed attempt worth another: waits the back-off and returns
  // OK when another attempt may be made; kInterrupted when the stop came
  // during the wait; once the retries are used up, fault itself, noted
  // with how many retries were made (when there were any).
  [[nodiscard]] Status Next(const Status& fault);

  // Progress was made: the retries are counted anew.
  void Progressed() { failures_ = 0; }
  int failures() const { return failures_; }

 private:
  int retries_;
  const StopFlag* stop_;
  int failures_ = 0;
};

// What a reconnect must prove before a walk resumes on it: that the server
// is the one the walk began on. A server that restarted hashes its keys
// with a new seed, and a SCAN cursor of the old one means nothing to it.
struct WalkOrigin {
  // INFO server's run_id when the walk began; empty when the server did
  // not say, and then any reconnect may be to a restarted server.
  std::string run_id;
  // Set by Recover when the reconnected server may not be that one: its
  // run_id changed or it does not say. The walk must begin anew.
  bool restarted = false;
};

// Reconnects redis after fault, a failure its caller found worth another
// attempt (Retry::Worth, or an error reply that may not come again), under
// retry's policy, waiting before each attempt, until a reconnect works or
// the retries are used up; then returns the fault, noted as Retry::Next
// notes it. A time-out from a server that has never answered is returned
// at once, noted so. A reconnect refused for another reason than a fault (a
// password the restarted server refuses) is returned at once. With origin,
// a working reconnect also asks INFO server: when the server may have
// restarted, origin->restarted is set and origin->run_id is the new one.
[[nodiscard]] Status Recover(storages::RedisClient* redis, Status fault, Retry* retry,
                             WalkOrigin* origin = nullptr);

}  // namespace quarn

#endif  // QUARN_SOURCES_RETRY_H_
