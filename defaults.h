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
// With -facts: the groups least recently used that the JSON and HTML
// reports list per database.
inline constexpr size_t kLeastUsedGroups = 20;
// Groups of a database named in the prom report and the table.
inline constexpr uint64_t kDefaultTopGroups = 50;
// The exit status of a run whose groups grew past -fail-on-growth.
inline constexpr int kGrowthStatus = 3;
inline constexpr std::string_view kDefaultMaxMemory = "1G";
inline constexpr std::string_view kDefaultCluster = "auto";
// The prefix tree: segments kept, and children a node keeps before they
// are folded into "*".
inline constexpr size_t kDefaultDepth = 4;
inline constexpr size_t kDefaultFold = 1000;
// Shards of a cluster swept at once when -parallel is not given: all of
// them, but no more than this.
inline constexpr size_t kDefaultParallelShards = 16;
// Threads one -rdb file read alone takes by default (the reader and those
// counting its keys beside it), fewer on a machine of fewer cores: past
// them the reader cannot keep more busy.
inline constexpr size_t kDefaultRdbThreads = 4;
// No request keeps the server busy longer than this many ms.
inline constexpr uint64_t kDefaultMaxBlockMs = 10;
// Other clients' latency rises by at most about this many ms.
inline constexpr uint64_t kDefaultMaxLatencyMs = 2;

// The COUNT hint of every SCAN without -max-block.
inline constexpr uint64_t kScanCount = 3000;

// The rights an ACL user needs for a sweep with these defaults, as ACL
// SETUSER takes them: what every sweep sends (INFO keyspace, SELECT, SCAN,
// TTL, DEBUG OBJECT) and the sampled MEMORY USAGE that tells what asking a
// key's size costs. The manual page states them; a test checks that the
// README does and that a user with no other right sweeps cleanly.
inline constexpr std::string_view kSweepRights = "+info +select +scan +ttl +debug +memory";
// The further rights the estimates of big keys need (TYPE, OBJECT ENCODING,
// the length and sampling commands of sources/estimate and CONFIG GET):
// change it with the requests the estimates send.
inline constexpr std::string_view kEstimateRights =
    "+type +object +hlen +scard +zcard +llen +strlen +xlen +hrandfield +zrandmember +srandmember "
    "+lrange +getrange +xrange +xrevrange +config|get";
// The further rights -facts needs (TYPE, the length command of each type,
// OBJECT ENCODING and OBJECT IDLETIME or FREQ, CONFIG GET maxmemory-policy,
// which is optional: without it the policy is learnt from OBJECT's
// replies): change it with the requests the facts send. The estimates'
// rights hold them all.
inline constexpr std::string_view kFactsRights =
    "+type +object +strlen +llen +scard +zcard +hlen +xlen +config|get";

}  // namespace quarn

#endif  // QUARN_DEFAULTS_H_
