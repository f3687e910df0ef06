// Sweeps a database through RedisClient as the sweep does (SCAN COUNT 3000,
// up to 1024 keys' TTL and DEBUG OBJECT in flight) over TCP and over TLS,
// and prints keys/s and this process's CPU for each: the cost of the
// transport, without the grouping and the report.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "storages/redis.h"

namespace {

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One walk of database 0; returns the keys answered, or -1 on a failure.
// Replies come back in the order of the requests, so the kinds of the
// requests in flight are kept in that order too.
long long Walk(storages::RedisClient* client) {
  constexpr size_t kInFlight = 1024;
  if (!client->Select(0).ok()) return -1;
  enum Kind { kScan, kKey };
  std::deque<Kind> expected;
  std::deque<std::string> queued;  // keys not yet asked about
  size_t in_flight = 0;
  long long answered = 0;
  client->SendScan(0, "*[#:]*", 3000);
  expected.push_back(kScan);
  while (!expected.empty()) {
    while (!queued.empty() && in_flight < kInFlight) {
      client->SendTtl(queued.front());
      client->SendSerializedLength(queued.front());
      queued.pop_front();
      expected.push_back(kKey);
      ++in_flight;
    }
    const Kind kind = expected.front();
    expected.pop_front();
    if (kind == kKey) {
      int64_t ttl = 0;
      uint64_t length = 0;
      if (!client->ReceiveTtl(&ttl).ok() || !client->ReceiveSerializedLength(&length).ok()) {
        return -1;
      }
      --in_flight;
      ++answered;
      continue;
    }
    uint64_t cursor = 0;
    std::vector<std::string> keys;
    storages::Status s = client->ReceiveScan(&cursor, &keys);
    if (!s.ok()) {
      std::fprintf(stderr, "SCAN: %s\n", s.ToString().c_str());
      return -1;
    }
    for (std::string& k : keys) queued.push_back(std::move(k));
    // The next page is asked for as soon as its cursor is known.
    if (cursor != 0) {
      client->SendScan(cursor, "*[#:]*", 3000);
      expected.push_back(kScan);
    }
  }
  return answered;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[2] : "";
  if (argc < 3 || (mode != "tcp" && mode != "tls")) {
    std::fprintf(stderr, "usage: %s PORT tcp|tls [CA_FILE]\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  const bool tls = mode == "tls";
  storages::ConnectOptions options;
  options.tls.enabled = tls;
  if (argc > 3) options.tls.ca_file = argv[3];
  std::unique_ptr<storages::RedisClient> client;
  storages::Status s = storages::RedisClient::NewRedisClient(tls ? "localhost" : "127.0.0.1", port,
                                                             "", &client, options);
  if (!s.ok()) {
    std::fprintf(stderr, "connect: %s\n", s.ToString().c_str());
    return 1;
  }
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  const long long keys = Walk(client.get());
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  if (keys < 0) return 1;
  std::printf("%s: %lld keys, %.2f s, %.0f keys/s, client CPU %.2f s\n", mode.c_str(), keys, wall,
              static_cast<double>(keys) / wall, cpu);
  return 0;
}
