// The benchmark's stand-in for another client of the server: sends one GET
// a millisecond on its own connection and times each, until SIGINT or
// SIGTERM or the given seconds; then prints how many it sent and the p50,
// p99, p99.9 and largest latency in milliseconds on one line.
#include <hiredis/hiredis.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> stop{false};

void OnSignal(int) { stop = true; }

double At(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = static_cast<size_t>(p / 100 * static_cast<double>(sorted.size()));
  return sorted[std::min(i, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [SECONDS]\n", argv[0]);
    return 2;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  redisContext* c = redisConnect("127.0.0.1", std::atoi(argv[1]));
  if (c == nullptr || c->err != 0) {
    std::fprintf(stderr, "cannot connect\n");
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  const auto until = argc > 2 ? Clock::now() + std::chrono::duration<double>(std::atof(argv[2]))
                              : Clock::time_point::max();
  std::vector<double> ms;
  auto next = Clock::now();
  while (!stop && Clock::now() < until) {
    const auto start = Clock::now();
    auto* r = static_cast<redisReply*>(redisCommand(c, "GET probe:key"));
    if (r == nullptr) break;
    freeReplyObject(r);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    next += std::chrono::milliseconds(1);
    // After a stall the next GET goes at once, not in a burst to catch up.
    next = std::max(next, Clock::now());
    std::this_thread::sleep_until(next);
  }
  redisFree(c);
  std::sort(ms.begin(), ms.end());
  std::printf("%zu %.3f %.3f %.3f %.3f\n", ms.size(), At(ms, 50), At(ms, 99), At(ms, 99.9),
              ms.empty() ? 0.0 : ms.back());
  return 0;
}
