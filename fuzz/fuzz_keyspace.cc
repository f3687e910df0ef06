// Any bytes as an INFO keyspace reply.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "storages/redis.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view info(reinterpret_cast<const char*>(data), size);
  for (const auto& [db, summary] : storages::ParseKeyspace(info)) {
    // Every entry stands in the text as a line "db<N>:<summary>".
    const std::string line = "db" + std::to_string(db) + ":" + summary;
    if (info.find(line) == std::string_view::npos) std::abort();
    if (summary.find('\n') != std::string::npos) std::abort();
  }
  return 0;
}
