// Any bytes as the protocol bytes of a SCAN reply.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "storages/redis.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  uint64_t cursor = 77;
  std::vector<std::string> keys;
  const storages::Status s = storages::ParseScanReply(raw, &cursor, &keys);
  if (!s.ok() && (cursor != 77 || !keys.empty())) std::abort();
  if (s.ok()) {
    size_t bytes = 0;
    for (const std::string& k : keys) bytes += k.size();
    if (bytes > size) std::abort();  // no key bytes out of thin air
  }
  return 0;
}
