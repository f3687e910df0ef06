/*
 * Turns numbers and strings into report text: byte sizes, CSV fields, rounded means and decimal
 * integers. Sizes have two routes that must print the same text: HumanSize works in doubles and
 * feeds FormatHumanSize, while WriteHumanSize uses integers and hands large values to HumanSize.
 * The Append functions add to the caller's string and keep what it already holds.
 */
#include "util.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>

namespace quarn {

HumanSizeValue HumanSize(uint64_t bytes) {
  static constexpr std::array<std::string_view, 7> kUnits = {"Bytes", "KB", "MB", "GB",
                                                             "TB",    "PB", "EB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    // Scaling by a power of two is exact in a double, so the unit depends on the value before its
    // decimals are rounded.
    value *= 1.0 / 1024;
    ++unit;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%0.3f", value);
  // Reading the printed text back makes the value carry the same three-decimal rounding that a
  // later print shows.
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

// The caller provides kHumanSizeMax bytes and must use the returned end, since the integer path
// writes no terminating NUL.
char* WriteHumanSize(uint64_t bytes, char* out) {
  static constexpr std::string_view kUnits[] = {"Bytes", "KB", "MB", "GB", "TB", "PB"};
  if (bytes >= uint64_t{1} << 53) {
    // Past 2^53 the double is rounded already: printf decides.
    const HumanSizeValue h = HumanSize(bytes);
    const int n = std::snprintf(out, kHumanSizeMax, "%0.3f %.*s", h.value,
                                static_cast<int>(h.unit.size()), h.unit.data());
    return out + n;
  }
  // Below it the value is bytes / 1024^unit exactly, and its three decimals
  // are worked out in whole numbers, rounded as printf rounds the exact
  // value: to the nearest, a tie to the even neighbour. One line of a report
  // a group, so this is worth the arithmetic.
  size_t unit = 0;
  while (unit + 1 < std::size(kUnits) && bytes >> (10 * (unit + 1)) != 0) ++unit;
  const unsigned shift = 10 * unit;
  uint64_t whole = bytes >> shift;
  uint64_t thousandths = 0;
  if (shift > 0) {
    const uint64_t mask = (uint64_t{1} << shift) - 1;
    const uint64_t scaled = (bytes & mask) * 1000;  // below 2^60
    thousandths = scaled >> shift;
    const uint64_t rest = scaled & mask;
    const uint64_t half = uint64_t{1} << (shift - 1);
    // For 1088 bytes, 64 * 1000 / 1024 is 62.5: the rest equals half and 62 is even, so the result
    // is 1.062 KB.
    if (rest > half || (rest == half && (thousandths & 1) != 0)) ++thousandths;
    // The carry leaves the unit alone: one byte short of 1 GB becomes 1024.000 MB.
    if (thousandths == 1000) {
      ++whole;
      thousandths = 0;
    }
  }
  char* end = std::to_chars(out, out + 20, whole).ptr;
  *end++ = '.';
  *end++ = static_cast<char>('0' + thousandths / 100);
  *end++ = static_cast<char>('0' + thousandths / 10 % 10);
  *end++ = static_cast<char>('0' + thousandths % 10);
  *end++ = ' ';
  std::memcpy(end, kUnits[unit].data(), kUnits[unit].size());
  return end + kUnits[unit].size();
}

void AppendHumanSize(uint64_t bytes, std::string* out) {
  char text[kHumanSizeMax];
  out->append(text, WriteHumanSize(bytes, text));
}

bool NeedsCsvQuotes(std::string_view field) {
  for (const char c : field) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  }
  return false;
}

void AppendCsvField(std::string_view field, std::string* out) {
  if (!NeedsCsvQuotes(field)) {
    out->append(field);
    return;
  }
  *out += '"';
  for (char c : field) {
    // An embedded quote is written twice.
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
  // Rounding up can reach 2^64, as with sum 2^65 - 1 and n 2, so the result is clamped before
  // narrowing.
  if (rounded > std::numeric_limits<uint64_t>::max()) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(rounded);
}

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // A path ending in a slash gives an empty name.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}


std::string Uint128Text(uint128 v) {
  std::string digits;
  // The body runs once even for zero, which gives "0".
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v > 0);
  return digits;
}

std::string Thousands(uint64_t v) {
  std::string digits = std::to_string(v);
  // Going right to left keeps the remaining positions valid: 1234567 takes commas at 4, then 1.
  // The index is signed because short numbers start at zero or below.
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(i, ",");
  return digits;
}

}  // namespace quarn
