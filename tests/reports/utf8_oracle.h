// Helpers of the writers' tests: an oracle of UTF-8 apart from the tool's
// own, and bytes shown in failure messages.
#ifndef QUARN_TESTS_REPORTS_UTF8_ORACLE_H_
#define QUARN_TESTS_REPORTS_UTF8_ORACLE_H_

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace quarn_test {

// Whether bytes are UTF-8 by nlohmann's decoder, which refuses to dump a
// string that is not: an oracle apart from the tool's own.
inline bool ValidUtf8ByNlohmann(const std::string& s) {
  try {
    (void)nlohmann::json(s).dump();
    return true;
  } catch (const nlohmann::json::type_error&) {
    return false;
  }
}

// Bytes as C escapes, for failure messages.
inline std::string Shown(const std::string& bytes) {
  std::string out;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += ch;
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    }
  }
  return out;
}

}  // namespace quarn_test

#endif  // QUARN_TESTS_REPORTS_UTF8_ORACLE_H_
