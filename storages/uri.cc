// Reading a Redis URI: the scheme, the userinfo split at its last '@', the host
// (IPv6 in brackets), the port and the database, each checked strictly.
#include "storages/uri.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>

namespace storages {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool PercentDecode(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      *out += in[i];
      continue;
    }
    if (i + 2 >= in.size()) return false;
    const int hi = HexValue(in[i + 1]);
    const int lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Digits only, no sign, no leading zero, within max.
bool ParseDecimal(std::string_view text, uint64_t max, uint64_t* value) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  uint64_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || p != end || v > max) return false;
  *value = v;
  return true;
}

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

Status Bad(std::string_view why) {
  std::string msg = "malformed Redis URI: ";
  msg += why;
  return Status::InvalidArgument(msg);
}

}  // namespace

// One pass over the URI, left to right: scheme, userinfo, host, port,
// database. Kept whole so that the grammar reads in the order it is written.
Status ParseRedisUri(std::string_view text, RedisUri* uri) {
  RedisUri u;
  if (StartsWithNoCase(text, "redis://")) {
    text.remove_prefix(8);
  } else if (StartsWithNoCase(text, "rediss://")) {
    u.tls = true;
    text.remove_prefix(9);
  } else {
    return Bad("it must start with redis:// or rediss://");
  }

  // The db path holds digits only, so the last '@' of all is the one
  // before the host, whatever raw '@' or '/' the password holds.
  const size_t at = text.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = text.substr(0, at);
    text.remove_prefix(at + 1);
    const size_t colon = userinfo.find(':');
    if (!PercentDecode(userinfo.substr(0, colon), &u.user)) {
      return Bad("a '%' in the user name is not followed by two hex digits");
    }
    if (colon != std::string_view::npos) {
      std::string password;
      if (!PercentDecode(userinfo.substr(colon + 1), &password)) {
        return Bad("a '%' in the password is not followed by two hex digits");
      }
      u.password = std::move(password);
    }
  }

  const size_t slash = text.find('/');
  std::string_view hostport = text.substr(0, slash);
  const std::string_view path =
      slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);

  std::string_view port;
  bool has_port = false;
  if (hostport.starts_with('[')) {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) return Bad("an IPv6 host lacks its closing ']'");
    u.host = std::string(hostport.substr(1, close - 1));
    in6_addr addr;
    if (::inet_pton(AF_INET6, u.host.c_str(), &addr) != 1) {
      return Bad("'" + u.host + "' in brackets is not an IPv6 address");
    }
    const std::string_view after = hostport.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return Bad("text after the IPv6 host");
    has_port = !after.empty();
    port = has_port ? after.substr(1) : std::string_view();
  } else {
    const size_t colon = hostport.find(':');
    u.host = std::string(hostport.substr(0, colon));
    has_port = colon != std::string_view::npos;
    if (has_port) port = hostport.substr(colon + 1);
    for (char c : u.host) {
      if (!IsHostChar(c)) {
        return Bad("the host holds a character a host name cannot (IPv6 goes in brackets)");
      }
    }
  }
  if (u.host.empty()) return Bad("no host");
  if (has_port) {
    uint64_t p = 0;
    if (!ParseDecimal(port, 65535, &p) || p == 0) {
      return Bad("the port must be a number from 1 to 65535");
    }
    u.port = static_cast<uint16_t>(p);
  }
  if (!path.empty()) {
    uint64_t db = 0;
    if (!ParseDecimal(path, UINT64_MAX, &db)) {
      return Bad("the path must be a database number, and nothing may follow it");
    }
    u.db = db;
  }
  *uri = std::move(u);
  return Status::OK();
}

std::string HostPort(std::string_view host, uint16_t port) {
  // Only an IPv6 literal holds a colon; one in brackets already is left so.
  const bool bare_v6 = host.find(':') != std::string_view::npos && !host.starts_with('[');
  std::string out;
  if (bare_v6) out += '[';
  out += host;
  if (bare_v6) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

}  // namespace storages
