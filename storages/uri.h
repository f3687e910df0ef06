// Reading a Redis URI (redis://user:password@host:port/db, rediss:// for
// TLS) into its parts. A pure function: nothing is resolved or dialled.
#ifndef QUARN_STORAGES_URI_H_
#define QUARN_STORAGES_URI_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storages/status.h"

namespace storages {

struct RedisUri {
  bool tls = false;  // rediss://
  std::string user;  // empty when the URI names none
  std::optional<std::string> password;
  std::string host;  // an IPv6 literal without its brackets
  uint16_t port = 6379;
  std::optional<uint64_t> db;
};

// Reads redis://[[user][:password]@]host[:port][/db] or the same with
// rediss://. The scheme is case-insensitive. The userinfo ends at the last
// '@', so a password may hold a raw '@'; user and password are
// percent-decoded (%40 is '@') and may then hold any byte. The host is a
// name, an IPv4 literal, or an IPv6 literal in brackets ([::1]); the port
// 1 to 65535, decimal; db a decimal number. Anything else (another scheme,
// no host, a bad port or db, a '%' not followed by two hex digits, a query
// or other trailing text) is kInvalidArgument saying what is wrong, and
// *uri is left as it was.
[[nodiscard]] Status ParseRedisUri(std::string_view text, RedisUri* uri);

// host:port as an address reads in a message: an IPv6 literal in brackets
// ([::1]:6379), a name or an IPv4 literal as given (127.0.0.1:6379).
std::string HostPort(std::string_view host, uint16_t port);

}  // namespace storages

#endif  // QUARN_STORAGES_URI_H_
