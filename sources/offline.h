// The offline source: the keys of an RDB file, read once front to back and
// handed to each database's groups as a live sweep would hand them, with
// the file's own sizes and the TTLs left at the moment it was written.
#ifndef QUARN_SOURCES_OFFLINE_H_
#define QUARN_SOURCES_OFFLINE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "grouping/groups.h"
#include "sources/sweep.h"
#include "storages/rdb.h"
#include "storages/status.h"

namespace quarn {

using storages::Status;

// The name an RDB file gives its reports: the file's own name, "stdin" for
// "-".
std::string RdbReportId(const std::string& path);

// Remaining seconds to live of a key expiring at expire_ms (Unix ms), seen
// at now_ms, rounded as the server's TTL rounds; nothing when it has
// expired by then. Defined for every pair of values.
std::optional<int64_t> TtlAt(int64_t expire_ms, int64_t now_ms);

struct RdbRun {
  const std::vector<Delimiter>* delimiters = nullptr;
  size_t top = 0;         // biggest keys kept per database
  uint64_t min_size = 0;  // the biggest keys are of at least so many bytes
  // Only keys matching this glob (empty: all) and of these types (empty:
  // all) are counted.
  std::string match;
  std::vector<KeyType> wanted_types;
  const SpillOptions* spill = nullptr;  // may be null
  const TreeOptions* tree = nullptr;    // may be null: no prefix tree
  // What a key's size is: its length in the file (kSerialized, and
  // kAuto), the modelled bytes in memory (kMemory), or the length with the
  // modelled bytes beside it (kBoth). A key the model cannot size (a
  // module type) has its length stand in and counts as unmodelled.
  SizeMetric size = SizeMetric::kSerialized;
  // Every key carries the facts the file gives (-facts): element count,
  // encoding, idle time or LFU counter.
  bool facts = false;
  // How many threads count the keys into their groups beside the reader,
  // the reader going on meanwhile; 0: the reader counts them itself. Each
  // counts batches of keys in turn into groups of its own, merged as each
  // database is done, until together they take an eighth of the ceiling,
  // when one thread (SinkThread) counts the rest into the merged groups;
  // under a ceiling below 64 MB that one thread counts them all.
  // With 2 or more, the file's checksum is taken on a thread of its own
  // too. Several files read side by side each take one thread already.
  size_t beside = 0;
  // Given each database's groups once, when the file has moved past it
  // (with the keys the file held in it), and at the end each database
  // whose keys hold no delimiter; its groups are dropped afterwards. A
  // failure stops the read. Null: the groups stay in RdbResult.
  std::function<Status(uint64_t db, Groups* groups, uint64_t keys)> finish_database;
  // Told the bytes read and the file's size (0 when not known), and the
  // keys counted so far.
  std::function<void(uint64_t read, uint64_t size, uint64_t keys)> progress;
  // Set (not 0) when the operator asks the run to stop: the read ends
  // within a buffer of the file, or at once when it waits on a pipe, as
  // Status::Interrupted. Not owned; may be null.
  const StopFlag* stop = nullptr;
};

// What the run counts of a file's key beside its name, split, TTL and
// type: its size (and memory beside it) by run.size, a key the model
// could not size marked unmodelled with its serialized length standing in;
// and with run.facts, with_facts and every fact the file gives.
void TakeEntryFacts(const storages::RdbEntry& entry, const RdbRun& run, KeyFacts* facts);

// What reading a file found: the groups of each database that holds keys,
// and when the file was written.
struct RdbResult {
  std::map<uint64_t, std::unique_ptr<Groups>> databases;
  std::set<uint64_t> finished;        // handed to RdbRun::finish_database instead
  std::map<uint64_t, uint64_t> keys;  // keys in the file, by database
  int64_t written_ms = 0;             // the moment the TTLs are measured from
  bool ctime_known = false;           // written_ms is the file's ctime
  std::string redis_version;
  std::string repl_id;   // the file's replication ID; empty when it has none
  uint64_t crc = 0;      // its CRC64, verified; 0 when it has none
  uint64_t bytes = 0;    // its bytes, through the checksum
  uint64_t expired = 0;  // keys already expired when the file was written: left out
  // Keys of the file with an LRU record (IDLE) and with an LFU record
  // (FREQ), counted or not: a server writes them under an LRU or LFU
  // maxmemory-policy only.
  uint64_t idle_records = 0;
  uint64_t freq_records = 0;
  uint64_t unmodelled = 0;  // keys counted whose memory the model could not know
};

// Reads the RDB file at path ("-": standard input) into *result. A broken
// file (truncated, a bad checksum, an unknown type or a newer version) is
// an error naming the byte offset, and *result must then not be reported.
[[nodiscard]] Status ReadRdbFile(const std::string& path, const RdbRun& run, RdbResult* result);

}  // namespace quarn

#endif  // QUARN_SOURCES_OFFLINE_H_
