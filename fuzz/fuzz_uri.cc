// Any bytes as a Redis URI. What is read must be written back, with every
// byte of the userinfo percent-encoded, and read again to the same parts.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "storages/uri.h"

namespace {

std::string Encode(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  storages::RedisUri u;
  if (!storages::ParseRedisUri(text, &u).ok()) return 0;
  if (u.host.empty() || u.port == 0) std::abort();
  std::string again = u.tls ? "rediss://" : "redis://";
  if (!u.user.empty() || u.password) {
    again += Encode(u.user);
    if (u.password) again += ":" + Encode(*u.password);
    again += "@";
  }
  again += u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  again += ":" + std::to_string(u.port);
  if (u.db) again += "/" + std::to_string(*u.db);
  storages::RedisUri v;
  if (!storages::ParseRedisUri(again, &v).ok()) std::abort();
  if (v.tls != u.tls || v.user != u.user || v.password != u.password || v.host != u.host ||
      v.port != u.port || v.db != u.db) {
    std::abort();
  }
  return 0;
}
