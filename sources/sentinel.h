// Servers found through Redis Sentinel: the Sentinels of a monitored
// primary are asked where it is (or where a healthy replica of it is), so
// that a sweep follows a failover instead of a fixed address.
#ifndef QUARN_SOURCES_SENTINEL_H_
#define QUARN_SOURCES_SENTINEL_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "storages/redis.h"
#include "storages/status.h"

namespace quarn {

using storages::Status;

struct SentinelOptions {
  // The Sentinels, asked in this order: host (an IPv6 address bare) and port.
  std::vector<std::pair<std::string, uint16_t>> sentinels;
  std::string master;  // the name the Sentinels monitor the primary by
  // The Sentinels' own password and ACL user; empty sends no AUTH.
  std::string password;
  // Its user, the time-out and TLS (the server's, when it has TLS).
  storages::ConnectOptions connect;
  // Find a healthy replica (the one furthest replicated) instead of the
  // primary; the primary when none is healthy.
  bool replica = false;
};

// Parses "HOST:PORT[,HOST:PORT...]" ("[::1]:26379" for IPv6) into
// *sentinels; false on anything else, with *sentinels then empty.
bool ParseSentinels(std::string_view text,
                    std::vector<std::pair<std::string, uint16_t>>* sentinels);

// Asks the Sentinels in turn, until one knows options.master, where the
// server to sweep is: into *host and *port. With options.replica and no
// healthy replica, the primary, and *note says so. A Sentinel that cannot
// be reached or refuses is passed over; when none answers, the failure
// names each Sentinel and what it said. A Sentinel that answers but does
// not know the name ends the search: Sentinels of one deployment agree on
// what they monitor.
[[nodiscard]] Status FindServer(const SentinelOptions& options, std::string* host, uint16_t* port,
                                std::string* note);

}  // namespace quarn

#endif  // QUARN_SOURCES_SENTINEL_H_
