// Any bytes as the text of a DEBUG OBJECT reply.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "storages/redis.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Starts nonzero, so that a failed parse which leaves it untouched trips the zero check below.
  uint64_t length = 12345;
  const storages::Status s = storages::ParseSerializedLength(text, &length);
  if (!s.ok() && length != 0) std::abort();
  // Printed back in decimal: a parsed length of 42 needs "serializedlength:42" somewhere in the
  // text.
  if (s.ok() && text.find("serializedlength:" + std::to_string(length)) == std::string_view::npos) {
    std::abort();
  }
  return 0;
}
