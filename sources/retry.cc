/*
 * Paces requests with a token bucket and carries a connection over server faults. Callers ask Wait
 * how long to hold off, then charge the request with Take. Recover loops over Retry::Next, which
 * spends one retry and sleeps its Backoff, then reconnects; a further fault goes round again on
 * the same retry budget.
 */
#include "sources/retry.h"

#include <algorithm>
#include <thread>

namespace quarn {

// The burst and the refill share the rate: at 1000 the bucket holds 10 and gains 991 a second, so
// any span under a second admits at most 1000. A rate of 0 leaves fill_ at 0, which means no
// limit.
RateLimiter::RateLimiter(uint64_t rate, Clock::time_point now)
    : capacity_(std::max(1.0, static_cast<double>(rate) / 100)),
      fill_(rate == 0 ? 0 : static_cast<double>(rate) - capacity_ + 1),
      tokens_(capacity_),
      last_(now) {}

void RateLimiter::Refill(Clock::time_point now) {
  if (now <= last_) return;
  tokens_ = std::min(capacity_, tokens_ + std::chrono::duration<double>(now - last_).count() * fill_);
  last_ = now;
}

RateLimiter::Clock::duration RateLimiter::Wait(Clock::time_point now) {
  if (fill_ == 0) return {};
  Refill(now);
  if (tokens_ >= 1) return {};
  // Rounded up: a wait that ends a hair early finds no token yet.
  return std::chrono::ceil<Clock::duration>(std::chrono::duration<double>((1 - tokens_) / fill_));
}

void RateLimiter::Take(Clock::time_point now) {
  if (fill_ == 0) return;
  Refill(now);
  tokens_ -= 1;
}

// Sleeps in slices of at most 50 ms so that a stop is noticed soon; the flag is read before the
// deadline, so even a zero wait reports it.
bool SleepUnlessStopped(std::chrono::steady_clock::duration d, const StopFlag* stop) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (true) {
    if (stop != nullptr && stop->load() != 0) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
  }
}

// Doubles from 100 ms: n = 6 gives 3200, n = 7 would give 6400 and is cut to 5000. The loop ends
// at the ceiling, so a large n cannot overflow.
std::chrono::milliseconds Backoff(int n) {
  constexpr std::chrono::milliseconds kFirst(100);
  constexpr std::chrono::milliseconds kCeiling(5000);
  std::chrono::milliseconds wait = kFirst;
  for (int i = 1; i < n && wait < kCeiling; ++i) wait *= 2;
  return std::min(wait, kCeiling);
}

bool Retry::Worth(const Status& s, bool ever_answered) {
  return s.IsFault() && (ever_answered || s.code() != Status::Code::kTimeout);
}

Status Retry::Next(const Status& fault) {
  if (failures_ >= retries_) {
    if (retries_ == 0) return fault;
    return fault.Noted("gave up after " + std::to_string(retries_) + " retries");
  }
  ++failures_;
  if (SleepUnlessStopped(Backoff(failures_), stop_)) return Status::Interrupted();
  return Status::OK();
}

Status Recover(storages::RedisClient* redis, Status fault, Retry* retry, WalkOrigin* origin) {
  while (true) {
    if (fault.code() == Status::Code::kTimeout && !redis->EverAnswered()) {
      return fault.Noted("the server has not answered anything; is it a Redis server?");
    }
    Status s = retry->Next(fault);
    if (!s.ok()) return s;
    s = redis->Reconnect();
    if (s.ok() && origin != nullptr) {
      std::string version;
      std::string run_id;
      s = redis->ServerVersion(&version, &run_id);
      if (s.IsFault()) {
        fault = s.Prefixed("INFO server after the reconnect failed");
        continue;
      }
      // Refused, or no run_id in it: nothing proves it is the same server.
      if (origin->run_id.empty() || run_id != origin->run_id) {
        origin->restarted = true;
        // After a refused INFO this may be empty, and then the next reconnect counts as a restart
        // too.
        origin->run_id = run_id;
      }
      return Status::OK();
    }
    if (s.ok()) return s;
    if (!s.IsFault()) return s;
    fault = s.Prefixed("reconnect failed");
  }
}

}  // namespace quarn
