#include "util.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace quarn {

HumanSizeValue HumanSize(uint64_t bytes) {
  static constexpr std::array<std::string_view, 7> kUnits = {"Bytes", "KB", "MB", "GB",
                                                             "TB",    "PB", "EB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value *= 1.0 / 1024;
    ++unit;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%0.3f", value);
  return {std::strtod(text, nullptr), kUnits[unit]};
}

std::string FormatHumanSize(uint64_t bytes) {
  const HumanSizeValue h = HumanSize(bytes);
  char text[64];
  std::snprintf(text, sizeof text, "%0.3f ", h.value);
  std::string out(text);
  out += h.unit;
  return out;
}

void AppendHumanSize(uint64_t bytes, std::string* out) {
  const HumanSizeValue h = HumanSize(bytes);
  char text[64];
  const int n = std::snprintf(text, sizeof text, "%0.3f ", h.value);
  out->append(text, static_cast<size_t>(n));
  out->append(h.unit);
}

void AppendCsvField(std::string_view field, std::string* out) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out->append(field);
    return;
  }
  *out += '"';
  for (char c : field) {
    if (c == '"') *out += '"';
    *out += c;
  }
  *out += '"';
}

std::string CsvField(std::string_view field) {
  std::string out;
  AppendCsvField(field, &out);
  return out;
}

uint64_t RoundedAverage(uint128 sum, uint64_t n) {
  if (n == 0) return 0;
  const uint128 q = sum / n;
  const uint128 r = sum % n;
  uint128 rounded = q;
  // Compare 2r with n without overflow: r < n, so r >= n - r means 2r >= n.
  if (r > n - r || (r == n - r && (q & 1) != 0)) ++rounded;
  if (rounded > std::numeric_limits<uint64_t>::max()) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(rounded);
}

}  // namespace quarn
