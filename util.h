// Small helpers shared by the stages: the report writer's formatting, and
// raw records that stay within the process.
#ifndef QUARN_UTIL_H_
#define QUARN_UTIL_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace quarn {

__extension__ typedef unsigned __int128 uint128;

// A value's bytes as they are in memory, appended to *bytes, and read back
// from p (which holds them), for records that never leave the process.
template <typename T>
void AppendRaw(std::string* bytes, const T& value) {
  bytes->append(reinterpret_cast<const char*>(&value), sizeof value);
}
template <typename T>
const char* TakeRaw(const char* p, T* value) {
  std::memcpy(value, p, sizeof *value);
  return p + sizeof *value;
}

struct HumanSizeValue {
  double value;           // rounded to three decimals
  std::string_view unit;  // "Bytes", "KB", "MB", "GB", "TB", "PB" or "EB"
};

// Scales a byte count by powers of 1024 until it is below 1024 (or the unit
// is EB), then rounds it to three decimals. The unit is chosen before the
// rounding, so 1024^3 - 1 bytes gives 1024.000 MB.
HumanSizeValue HumanSize(uint64_t bytes);

// The size column of a report line: "%0.3f %s" of HumanSize, "1.500 KB".
std::string FormatHumanSize(uint64_t bytes);

// Appends FormatHumanSize(bytes) to *out.
void AppendHumanSize(uint64_t bytes, std::string* out);
// Writes FormatHumanSize(bytes) at out, which has room for kHumanSizeMax
// bytes; returns the end of what it wrote.
inline constexpr size_t kHumanSizeMax = 40;
char* WriteHumanSize(uint64_t bytes, char* out);

// Whether CsvField(field) quotes it.
bool NeedsCsvQuotes(std::string_view field);

// Appends CsvField(field) to *out.
void AppendCsvField(std::string_view field, std::string* out);

// A CSV field: the bytes as they are, unless they hold a comma, a double
// quote, CR or LF; then in double quotes with inner quotes doubled.
std::string CsvField(std::string_view field);

// sum / n rounded to the nearest whole number, an exact half to the even
// neighbour; 0 when n is 0. Exact for any 128-bit sum.
uint64_t RoundedAverage(uint128 sum, uint64_t n);

// v in decimal digits, of any size: a TTL sum past 2^64 too.
std::string Uint128Text(uint128 v);

// v in decimal with a comma every three digits: "1,234,567".
std::string Thousands(uint64_t v);

// The last part of a path, which names the reports of a Unix socket or an
// RDB file: "/run/redis/redis.sock" gives "redis.sock".
std::string FileNameOf(const std::string& path);

}  // namespace quarn

#endif  // QUARN_UTIL_H_
