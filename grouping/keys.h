// Key names: the delimiters a key is split at, the SCAN MATCH class that
// keeps the keys holding one, where a key splits and the name of its group.
#ifndef QUARN_GROUPING_KEYS_H_
#define QUARN_GROUPING_KEYS_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

// One delimiter: the bytes a key is split at.
struct Delimiter {
  std::string text;
};

// Turns delimiter texts into Delimiters, dropping empty ones (an empty
// delimiter would split every key before its first byte).
std::vector<Delimiter> MakeDelimiters(const std::vector<std::string>& texts);

// The SCAN MATCH pattern that keeps keys holding a byte of some delimiter:
// "*[" + the delimiters' bytes + "]*", "*[#:]*" by default. The bytes that
// are special inside a glob class (\ [ ] ^ -) are escaped, so every
// delimiter matches as the text it is.
std::string MatchPattern(const std::vector<Delimiter>& delimiters);

// Whether key matches a glob pattern as the server's SCAN MATCH reads it:
// * any bytes, ? one byte, [abc] [a-z] [^a] a class, \x the byte x; byte
// by byte, case-sensitive, a range's bounds compared as plain chars, as
// the server's own code compares them (signed on x86-64, unsigned on ARM).
bool GlobMatch(std::string_view pattern, std::string_view key);

// Where a key splits: the delimiter whose first occurrence comes earliest,
// the earlier one in the list on a tie. A match at the key's first byte is a
// match: ":a" splits at 0 and falls into the group ":*".
struct Split {
  size_t position;   // byte position of the delimiter in the key
  size_t delimiter;  // index into the delimiter list
};
std::optional<Split> FindSplit(std::string_view key, const std::vector<Delimiter>& delimiters);

// Sets *name to the group of a key split at split: the bytes before the
// delimiter, the delimiter, "*".
void GroupName(std::string_view key, const Split& split, const std::vector<Delimiter>& delimiters,
               std::string* name);

// The group name of a key, or nothing when no delimiter occurs in it.
std::optional<std::string> GroupOf(std::string_view key, const std::vector<Delimiter>& delimiters);

}  // namespace quarn

#endif  // QUARN_GROUPING_KEYS_H_
