// The RDB reader's speed: reads an RDB file (or "-" for standard input) with
// a sink that only counts, and prints MB/s and keys/s. With -memory, the
// reader also works out each key's encoding and models its memory.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "storages/rdb.h"

namespace {

class CountingSink : public storages::RdbSink {
 public:
  storages::Status OnKey(const storages::RdbEntry& e) override {
    // Touch the facts so that nothing is optimised out.
    bytes_ += e.serialized_length + e.key.size() + e.elements.value_or(0) + e.memory.value_or(0) +
              e.encoding.size();
    return storages::Status::OK();
  }
  uint64_t bytes_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  storages::RdbOptions options;
  if (argc > 1 && std::string(argv[1]) == "-memory") {
    options.model_memory = true;
    --argc;
    ++argv;
  }
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: quarn_bench_rdb [-memory] FILE|- [BUFFER_BYTES]\n");
    return 2;
  }
  const std::string path = argv[1];
  const int fd = path == "-" ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(path.c_str());
    return 1;
  }
  if (argc == 3) options.buffer_size = std::strtoull(argv[2], nullptr, 10);
  CountingSink sink;
  storages::RdbSummary summary;
  const auto start = std::chrono::steady_clock::now();
  const storages::Status s = storages::ReadRdb(fd, &sink, &summary, options);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.ToString().c_str());
    return 1;
  }
  std::printf("%llu bytes, %llu keys in %.3f s: %.0f MB/s, %.0f keys/s (checksum %s)\n",
              static_cast<unsigned long long>(summary.bytes),
              static_cast<unsigned long long>(summary.keys), secs, summary.bytes / secs / 1e6,
              summary.keys / secs,
              summary.checksum == storages::RdbChecksum::kVerified   ? "verified"
              : summary.checksum == storages::RdbChecksum::kDisabled ? "disabled"
                                                                     : "absent");
  return sink.bytes_ == 0 && summary.keys > 0 ? 1 : 0;
}
