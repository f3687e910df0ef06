// Any bytes as an RDB file, read twice: with the default buffer and with the
// smallest one, which puts a buffer boundary inside every field somewhere,
// the second also modelling memory, which walks values another way. Both
// reads must give the same keys, element counts and result.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "storages/rdb.h"

namespace {

class Sink : public storages::RdbSink {
 public:
  storages::Status OnKey(const storages::RdbEntry& e) override {
    if (e.type_name.empty()) std::abort();
    facts += std::to_string(e.db) + " " + std::to_string(e.type) + " " +
             std::to_string(e.serialized_length) + " " + std::to_string(e.expire_ms.value_or(-1)) +
             " " + std::to_string(e.elements.value_or(UINT64_MAX)) + " " + std::string(e.key) +
             "\n";
    return storages::Status::OK();
  }
  std::string facts;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Sink a, b;
  storages::RdbSummary sa, sb;
  storages::RdbOptions small;
  small.buffer_size = 64;
  small.model_memory = true;
  const storages::Status ra = storages::ReadRdbBytes(bytes, &a, &sa);
  const storages::Status rb = storages::ReadRdbBytes(bytes, &b, &sb, small);
  if (ra.ok() != rb.ok() || ra.ToString() != rb.ToString() || a.facts != b.facts) std::abort();
  if (!ra.ok() && ra.ToString().find(" at byte ") == std::string::npos) std::abort();
  if (ra.ok() && (sa.bytes > size || sa.bytes != sb.bytes)) std::abort();
  return 0;
}
