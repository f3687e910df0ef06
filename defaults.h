// The defaults of quarn's options, stated once: the option parser, the usage
// text and the sweep all read them from here.
#ifndef QUARN_DEFAULTS_H_
#define QUARN_DEFAULTS_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quarn {

inline constexpr std::string_view kDefaultIp = "127.0.0.1";
inline constexpr uint16_t kDefaultPort = 6379;
inline constexpr std::string_view kDefaultPrefixes = "#,:";
inline constexpr std::string_view kDefaultReportPath = "./reports";
inline constexpr size_t kDefaultPipeline = 1024;
inline constexpr int kDefaultRetries = 5;
inline constexpr uint64_t kDefaultTimeoutSeconds = 30;
inline constexpr uint64_t kDefaultRate = 0;  // no limit
inline constexpr std::string_view kDefaultSize = "auto";
inline constexpr std::string_view kDefaultProgress = "auto";
inline constexpr std::string_view kDefaultFormat = "csv";
inline constexpr uint64_t kDefaultTop = 20;
inline constexpr std::string_view kDefaultMaxMemory = "1G";
inline constexpr std::string_view kDefaultCluster = "auto";
// The prefix tree: segments kept, and children a node keeps before they
// are folded into "*".
inline constexpr size_t kDefaultDepth = 4;
inline constexpr size_t kDefaultFold = 1000;
// Shards of a cluster swept at once when -parallel is not given: all of
// them, but no more than this.
inline constexpr size_t kDefaultParallelShards = 16;
// No request keeps the server busy longer than this many ms.
inline constexpr uint64_t kDefaultMaxBlockMs = 10;
// Other clients' latency rises by at most about this many ms.
inline constexpr uint64_t kDefaultMaxLatencyMs = 2;

// The COUNT hint of every SCAN without -max-block.
inline constexpr uint64_t kScanCount = 3000;

}  // namespace quarn

#endif  // QUARN_DEFAULTS_H_
