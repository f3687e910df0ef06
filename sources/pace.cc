#include "sources/pace.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace quarn {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

constexpr size_t kKeptSamples = 1 << 20;

microseconds Percentile(std::vector<microseconds> values, double p) {
  if (values.empty()) return microseconds(0);
  std::sort(values.begin(), values.end());
  const double rank = std::ceil(p / 100 * static_cast<double>(values.size()));
  const size_t index = std::clamp<size_t>(static_cast<size_t>(rank), 1, values.size()) - 1;
  return values[index];
}

Aimd::Aimd(size_t most, size_t start)
    : most_(std::max<size_t>(most, 1)), window_(std::clamp<size_t>(start, 1, most_)) {}

void Aimd::set_most(size_t most) {
  most_ = std::max<size_t>(most, 1);
  window_ = std::min(window_, most_);
}

void Aimd::Observe(microseconds queued, microseconds bound, Clock::time_point now) {
  // A cut shows only once the requests already queued on the server are
  // answered; cutting again before that would punish one slow moment many
  // times over.
  constexpr auto kHold = std::chrono::milliseconds(50);
  // The operator's bound is on other clients' p99: the rule aims below it,
  // so that the noise around its aim stays within.
  if (queued * 4 > bound * 3) {
    held_back_ = true;
    if (now - last_cut_ >= kHold) {
      window_ = std::max<size_t>(1, window_ / 2);
      last_cut_ = now;
    }
    return;
  }
  // Close to the bound: hold still. Growing up to the bound itself left
  // the probe's p99 hovering at it, and another client's p99 just past it.
  if (queued * 2 > bound) return;
  // From 1 to the ceiling in about 32 steps.
  window_ = std::min(most_, window_ + std::max<size_t>(1, most_ / 32));
  if (window_ == most_) held_back_ = false;
}

QueueDelay::QueueDelay(size_t probes) : probes_(std::max<size_t>(probes, 1)) {}

void QueueDelay::Floor(microseconds round_trip) {
  floor_ = std::min(floor_, round_trip);
  Remember(round_trip);
}

void QueueDelay::Remember(microseconds probe) {
  probes_seen_.push_back(probe);
  if (probes_seen_.size() > probes_) probes_seen_.pop_front();
}

microseconds QueueDelay::Tick(std::optional<microseconds> probe, std::optional<microseconds> own) {
  if (probe) {
    floor_ = std::min(floor_, *probe);
    Remember(*probe);
  }
  if (own) {
    floor_ = std::min(floor_, *own);
    owns_seen_.push_back(*own);
    if (owns_seen_.size() > kOwnTicks) owns_seen_.pop_front();
    beside_.push_back(probe);
    if (beside_.size() > kOwnTicks) beside_.pop_front();
  } else {
    owns_seen_.clear();
    beside_.clear();
  }
  microseconds probed(0);
  if (!probes_seen_.empty()) {
    std::vector<microseconds> sorted(probes_seen_.begin(), probes_seen_.end());
    const auto upper = sorted.begin() + static_cast<std::ptrdiff_t>((sorted.size() * 3 - 1) / 4);
    std::nth_element(sorted.begin(), upper, sorted.end());
    probed = *upper - floor_;
  }
  if (owns_seen_.empty()) return probed;
  microseconds least = *std::min_element(owns_seen_.begin(), owns_seen_.end());
  for (const std::optional<microseconds>& p : beside_) {
    if (p) least = std::min(least, *p);
  }
  return std::max(least - floor_, probed / 4);
}

namespace {

// How long the probe's first PING may take before the pace is given up,
// and any later one before it counts as lost.
constexpr std::chrono::milliseconds kFirstAnswer(1000);
constexpr std::chrono::milliseconds kProbeTimeout(2000);

// The server's connection limit keeps the probe out: the sweep goes on
// without it, on the connection it has.
Status RefusedProbe(const Status& refusal) {
  return Status::ServerReply(
      "the server refused the latency probe's connection (" + refusal.ToString() + ")",
      Status::Reason::kMaxClients);
}

}  // namespace

Pace::Pace(const storages::RedisClient* server, const Options& options)
    : server_(server),
      options_(options),
      most_(Ceiling(options, microseconds(0))),
      aimd_(most_, std::max<size_t>(1, most_ / 8)),
      window_(aimd_.window()) {}

size_t Pace::Ceiling(const Options& options, microseconds round_trip) {
  const auto us = static_cast<size_t>(options.max_latency.count() + 2 * round_trip.count());
  return std::clamp<size_t>(us * kKeysPerMs / 1000, 1, std::max<size_t>(options.most, 1));
}

Status Pace::Start(const storages::RedisClient& server, const Options& options,
                   std::unique_ptr<Pace>* pace) {
  pace->reset();
  std::unique_ptr<Pace> p(new Pace(&server, options));
  Status s = server.NewConnection(&p->probe_);
  if (s.reason() == Status::Reason::kMaxClients) return RefusedProbe(s);
  // The sweep's own connection has just been let in with the same
  // credentials, so only a fault is likely here, and it passes.
  if (!s.ok() && !s.IsFault()) return s.Prefixed("cannot open the latency probe's connection");
  // A probe that gets no answer (a server at maxclients, a proxy that lets
  // one connection through) must not hold the sweep up: one PING, bounded,
  // decides whether the pace is measured at all.
  if (p->probe_ != nullptr) {
    p->probe_->set_timeout(kFirstAnswer);
    microseconds took;
    Status failure;
    const bool answered = p->TimedPing(&took, &failure);
    if (p->probe_ != nullptr) p->probe_->set_timeout(kProbeTimeout);
    if (failure.reason() == Status::Reason::kMaxClients) return RefusedProbe(failure);
    if (!answered) return Status::Timeout("the latency probe got no answer within 1 s");
  }
  p->MeasureBaseline();
  p->thread_ = std::thread(&Pace::Run, p.get());
  *pace = std::move(p);
  return Status::OK();
}

Status Pace::StartOrGoUnpaced(const storages::RedisClient& server, microseconds max_latency,
                              size_t most, std::unique_ptr<Pace>* pace, std::string* note) {
  note->clear();
  Options options;
  options.max_latency = max_latency;
  options.most = most;
  Status s = Start(server, options, pace);
  if (s.code() != Status::Code::kTimeout && s.reason() != Status::Reason::kMaxClients) return s;
  *note = s.ToString() + ": the pace is not adapted to other clients' latency";
  return Status::OK();
}

Pace::~Pace() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (probe_ != nullptr) (void)probe_->Close();
}

void Pace::MeasureBaseline() {
  std::vector<microseconds> times;
  for (size_t i = 0; i < 2 * options_.baseline_samples && times.size() < options_.baseline_samples;
       ++i) {
    microseconds took;
    if (TimedPing(&took)) times.push_back(took);
    // Closer than while the sweep runs: the sweep waits for the baseline,
    // and on a database of 100,000 keys half a second of it was a third
    // of the run.
    std::this_thread::sleep_for(options_.baseline_interval);
  }
  // For the record and the tests: what the probe saw before the sweep.
  baseline_ = Percentile(times, 99);
  // The least of them is the network's round trip and the server's own
  // service: the floor the queueing delay is taken from, and what the
  // keys on the wire take. With no answer at all the ceiling is the
  // bound's alone: stricter, never looser.
  for (const microseconds t : times) queue_.Floor(t);
  round_trip_ = queue_.floor();
  most_ = Ceiling(options_, round_trip_);
  aimd_ = Aimd(most_, std::max<size_t>(1, most_ / 8));
  window_.store(aimd_.window(), std::memory_order_relaxed);
}

void Pace::Replied(microseconds round_trip) const {
  int64_t least = own_least_.load(std::memory_order_relaxed);
  while (round_trip.count() < least &&
         !own_least_.compare_exchange_weak(least, round_trip.count(), std::memory_order_relaxed)) {
  }
}

bool Pace::TimedPing(microseconds* took, Status* failure) {
  if (probe_ == nullptr) {
    // Read-only fields of the sweep's client: safe beside its thread.
    Status s = server_->NewConnection(&probe_);
    if (!s.ok()) {
      if (failure != nullptr) *failure = s;
      return false;
    }
  }
  const auto start = Clock::now();
  Status s;
  if (ping_refused_) {
    int64_t ttl = 0;
    probe_->SendTtl("quarn:latency-probe");
    s = probe_->ReceiveTtl(&ttl);
  } else {
    s = probe_->Ping();
  }
  *took = std::chrono::duration_cast<microseconds>(Clock::now() - start);
  if (s.ok()) return true;
  if (s.reason() == Status::Reason::kRefused && !ping_refused_) {
    ping_refused_ = true;
    return TimedPing(took, failure);
  }
  if (failure != nullptr) *failure = s;
  // The sweep deals with the server's faults on its own connection; the
  // probe dials again at its next turn.
  if (s.IsTransport()) probe_.reset();
  return false;
}

void Pace::Run() {
  constexpr int64_t kNoReply = std::numeric_limits<int64_t>::max();
  while (!stop_.load()) {
    microseconds sample(0);
    std::optional<microseconds> probe, own;
    if (TimedPing(&sample)) probe = sample;
    const int64_t least = own_least_.exchange(kNoReply, std::memory_order_relaxed);
    if (least != kNoReply) own = microseconds(least);
    // With neither (the probe dialling again, the sweep between attempts)
    // the window holds still.
    if (probe || own) {
      const microseconds queued = queue_.Tick(probe, own);
      const auto now = Clock::now();
      aimd_.Observe(queued, options_.max_latency, now);
      microseconds p99 = recent_p99();
      if (probe) {
        recent_.push_back(sample);
        if (recent_.size() > options_.recent) recent_.pop_front();
        p99 = Percentile({recent_.begin(), recent_.end()}, 99);
      }
      const size_t before = window_.exchange(aimd_.window(), std::memory_order_relaxed);
      held_back_.store(aimd_.held_back(), std::memory_order_relaxed);
      p99_.store(p99.count(), std::memory_order_relaxed);
      queued_.store(queued.count(), std::memory_order_relaxed);
      std::lock_guard<std::mutex> lock(mu_);
      if (before != aimd_.window() || history_.empty()) {
        history_.push_back({now, aimd_.window(), p99, sample, queued});
      }
      // Enough for a long run of the benchmark; memory stays bounded.
      if (probe && samples_.size() < kKeptSamples) samples_.push_back(sample);
    }
    std::this_thread::sleep_for(options_.interval);
  }
}

std::vector<PacePoint> Pace::History() const {
  std::lock_guard<std::mutex> lock(mu_);
  return history_;
}

std::vector<microseconds> Pace::Samples() const {
  std::lock_guard<std::mutex> lock(mu_);
  return samples_;
}

}  // namespace quarn
