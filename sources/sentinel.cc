/*
 * Turns a written list of Sentinel addresses into host and port pairs, and asks such Sentinels one
 * after another where a primary or one of its replicas is. ParseSentinels yields pairs of the kind
 * SentinelOptions holds; FindServer walks them, opening a client of its own for each. Nothing is
 * kept between calls: failures of the Sentinels passed over gather in one string, returned only
 * when the whole list is used up.
 */
#include "sources/sentinel.h"

#include <algorithm>
#include <charconv>
#include <memory>

#include "storages/uri.h"

namespace quarn {

bool ParseSentinels(std::string_view text,
                    std::vector<std::pair<std::string, uint16_t>>* sentinels) {
  sentinels->clear();
  size_t start = 0;
  while (true) {
    // The last item has no comma, so npos is cut to text.size(), which also ends the loop. A
    // trailing comma leaves an empty item, refused below for want of a colon.
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view item = text.substr(start, comma - start);
    std::string_view host, port;
    if (!item.empty() && item[0] == '[') {
      const size_t close = item.find(']');
      if (close == std::string_view::npos || close + 1 >= item.size() || item[close + 1] != ':') {
        sentinels->clear();
        return false;
      }
      // For "[::1]:26379" close is 4: the host is the 3 characters from 1, the port starts at 6.
      host = item.substr(1, close - 1);
      port = item.substr(close + 2);
    } else {
      const size_t colon = item.rfind(':');
      // A second colon means an IPv6 address without brackets, whose port could not be told from
      // its last group.
      if (colon == std::string_view::npos || item.find(':') != colon) {
        sentinels->clear();
        return false;
      }
      host = item.substr(0, colon);
      port = item.substr(colon + 1);
    }
    unsigned n = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    // from_chars stops at the first non-digit without an error, so "80x" is caught only by
    // comparing end. The range check keeps the cast to uint16_t from wrapping.
    if (host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size() ||
        n == 0 || n > 65535) {
      sentinels->clear();
      return false;
    }
    sentinels->emplace_back(std::string(host), static_cast<uint16_t>(n));
    if (comma == text.size()) return true;
    start = comma + 1;
  }
}

Status FindServer(const SentinelOptions& options, std::string* host, uint16_t* port,
                  std::string* note) {
  host->clear();
  *port = 0;
  note->clear();
  std::string failures;
  for (const auto& [sentinel_host, sentinel_port] : options.sentinels) {
    const std::string sentinel = "Sentinel " + storages::HostPort(sentinel_host, sentinel_port);
    std::unique_ptr<storages::RedisClient> client;
    Status s = storages::RedisClient::NewRedisClient(sentinel_host, sentinel_port, options.password,
                                                     &client, options.connect);
    bool known = false;
    std::string ip;
    uint16_t primary_port = 0;
    if (s.ok()) s = client->SentinelPrimary(options.master, &ip, &primary_port, &known);
    if (!s.ok()) {
      failures += (failures.empty() ? "" : "; ") + sentinel + ": " + s.ToString();
      continue;
    }
    if (!known) {
      return Status::InvalidArgument(sentinel + " monitors no primary named " + options.master);
    }
    *host = ip;
    *port = primary_port;
    if (!options.replica) return Status::OK();
    std::vector<storages::SentinelReplica> replicas;
    s = client->SentinelReplicas(options.master, &replicas);
    // Unlike the failures above, this one ends the search; *host and *port already hold the
    // primary by then.
    if (!s.ok()) return s.Prefixed(sentinel + " did not list the replicas of " + options.master);
    const storages::SentinelReplica* best = nullptr;
    for (const storages::SentinelReplica& r : replicas) {
      // The strict comparison keeps the first listed among equals: offsets 100, 300, 300 pick the
      // second replica.
      if (r.healthy && (best == nullptr || r.offset > best->offset)) best = &r;
    }
    if (best == nullptr) {
      *note = options.master + " has no healthy replica: swept on its primary " +
              storages::HostPort(ip, primary_port);
      return Status::OK();
    }
    *host = best->ip;
    *port = best->port;
    return Status::OK();
  }
  return Status::IoError("no Sentinel answered for " + options.master + ": " + failures);
}

}  // namespace quarn
