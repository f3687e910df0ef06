// A strict JSON reader, pulled value by value, for the reports quarn
// writes and reads back (-merge), with the typed reads a report's fields
// need. Meant for one source file's hot loop: everything is inline, and
// the few helpers a group's fields are read by are forced inline, as -O3
// inlines them: at -O2 (the default build) they were calls, at every field.
#ifndef QUARN_SOURCES_JSON_IN_H_
#define QUARN_SOURCES_JSON_IN_H_

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "util.h"

namespace quarn::json {

// Base64 as the JSON report writes it (RFC 4648, padded): false on
// anything else.
inline bool DecodeBase64(std::string_view text, std::string* bytes) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  bytes->clear();
  if (text.size() % 4 != 0) return false;
  uint32_t acc = 0;
  int bits = 0;
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=') {
      if (i + 2 < text.size()) return false;
      ++padding;
      continue;
    }
    if (padding > 0) return false;
    const size_t v = kAlphabet.find(text[i]);
    if (v == std::string_view::npos) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes->push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return true;
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether key is the literal word: a compare of a length known when
// compiled, which the compiler inlines (a report has a dozen keys a group).
template <size_t N>
inline bool Is(std::string_view key, const char (&word)[N]) {
  return key.size() == N - 1 && std::memcmp(key.data(), word, N - 1) == 0;
}

// A strict JSON reader over a report's bytes, pulled value by value: the
// grammar of RFC 8259, strings checked as UTF-8 (no lone surrogate), and
// numbers told apart as nlohmann-json tells them (an integer that fits 64
// bits unsigned, a negative one that fits 64 bits signed, or any other
// number), so that what a document of the file would accept, field by
// field, this accepts, without building one. The first failure stops it:
// every read after returns false, and why() says what and where.
class JsonIn {
 public:
  explicit JsonIn(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  bool failed() const { return failed_; }
  const std::string& why() const { return why_; }
  size_t offset() const { return static_cast<size_t>(p_ - begin_); }
  // The bytes after the offset.
  size_t left() const { return static_cast<size_t>(end_ - p_); }

  // Stops at bytes that are not JSON.
  bool Syntax(const char* expected) {
    return Stop("is not JSON (" + std::string(expected) + " expected at byte " +
                std::to_string(offset()) + ")");
  }
  // Stops at JSON that is not what a report holds there, which began at
  // byte at.
  bool Bad(const std::string& what, size_t at) {
    return Stop(what + " (at byte " + std::to_string(at) + ")");
  }

  // The next byte that is not white space; 0 at the end.
  char Peek() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    return p_ < end_ ? *p_ : '\0';
  }
  bool Expect(char c, const char* what) {
    if (Peek() == c && p_ < end_) {
      ++p_;
      return true;
    }
    return Syntax(what);
  }
  // The end of the text: white space only.
  bool End() { return Peek() == '\0' && p_ == end_ ? true : Syntax("the end"); }

  // The next member of an object whose '{' was read, its key into *key
  // (valid until the next string is read): false at the object's '}' or
  // at a failure.
  bool Member(bool* first, std::string_view* key) {
    if (!Next(first, '}', "',' or '}'")) return false;
    return String(key) && Expect(':', "':'");
  }
  // The next item of an array whose '[' was read: false at its ']'.
  bool Item(bool* first) { return Next(first, ']', "',' or ']'"); }

  bool String(std::string_view* out) {
    if (Peek() != '"') return Syntax("a string");
    const char* start = ++p_;
    // Most strings are printable ASCII without escapes: a view of the text.
    // Eight bytes are looked at at once while eight are left.
    while (end_ - p_ >= 8) {
      const uint64_t special = Special(Load8(p_));
      if (special != 0) {
        p_ += __builtin_ctzll(special) / 8;
        break;
      }
      p_ += 8;
    }
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        *out = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) break;
      ++p_;
    }
    return SlowString(start, out);
  }

  enum class Kind { kUnsigned, kNegative, kOther };
  // A number; *magnitude its absolute value when it is an integer of
  // kUnsigned or kNegative.
  bool Number(Kind* kind, uint64_t* magnitude) {
    Peek();
    bool negative = false;
    if (p_ < end_ && *p_ == '-') {
      negative = true;
      ++p_;
    }
    if (p_ >= end_ || !IsDigit(*p_)) return Syntax("a value");
    uint64_t v = 0;
    bool overflow = false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && IsDigit(*p_)) {
        overflow |= __builtin_mul_overflow(v, 10, &v);
        overflow |= __builtin_add_overflow(v, static_cast<uint64_t>(*p_ - '0'), &v);
        ++p_;
      }
    }
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (p_ >= end_ || !IsDigit(*p_)) return Syntax("a digit");
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_ || !IsDigit(*p_)) return Syntax("a digit");
      while (p_ < end_ && IsDigit(*p_)) ++p_;
    }
    *magnitude = v;
    if (!integer || overflow) {
      *kind = Kind::kOther;
    } else if (!negative) {
      *kind = Kind::kUnsigned;
    } else {
      *kind = v <= (uint64_t{1} << 63) ? Kind::kNegative : Kind::kOther;
    }
    return true;
  }

  // true, false or null: *value for the first two.
  bool Literal(bool* is_null, bool* value) {
    Peek();
    for (const auto& [word, null, truth] :
         {std::tuple<std::string_view, bool, bool>{"true", false, true},
          {"false", false, false},
          {"null", true, false}}) {
      if (static_cast<size_t>(end_ - p_) >= word.size() &&
          std::string_view(p_, word.size()) == word) {
        p_ += word.size();
        *is_null = null;
        *value = truth;
        return true;
      }
    }
    return Syntax("a value");
  }

  // Reads a value of any kind, checking it.
  bool Skip(int depth = 0) {
    if (depth > kMaxDepth) return Syntax("a value less deeply nested");
    switch (Peek()) {
      case '{': {
        ++p_;
        bool first = true;
        std::string_view key;
        while (Member(&first, &key)) {
          if (!Skip(depth + 1)) return false;
        }
        return !failed_;
      }
      case '[': {
        ++p_;
        bool first = true;
        while (Item(&first)) {
          if (!Skip(depth + 1)) return false;
        }
        return !failed_;
      }
      case '"': {
        std::string_view s;
        return String(&s);
      }
      case 't':
      case 'f':
      case 'n': {
        bool is_null = false, value = false;
        return Literal(&is_null, &value);
      }
      default: {
        Kind kind;
        uint64_t v;
        return Number(&kind, &v);
      }
    }
  }

  // Consumes bytes that are exactly text, with no white space before
  // them; false (nothing consumed) otherwise.
  template <size_t N>
  [[gnu::always_inline]] bool Take(const char (&text)[N]) {
    if (static_cast<size_t>(end_ - p_) < N - 1 || !Same<N - 1>(p_, text)) return false;
    p_ += N - 1;
    return true;
  }
  // An unsigned integer of 64 bits right here, as quarn writes it: false
  // (nothing consumed) for anything else, which the reading of any JSON
  // then judges.
  [[gnu::always_inline]] bool TakeUnsigned(uint64_t* value) {
    const char* p = p_;
    if (p == end_ || !IsDigit(*p)) return false;
    uint64_t v;
    if (*p != '0' && end_ - p >= 8) {
      // Up to eight digits at once, from eight bytes of which the first is
      // one (SWAR): most numbers of a report are shorter.
      const uint64_t x = Load8(p) ^ (kOnes * '0');
      // A digit's byte is 0 to 9 now; a byte of a higher nibble, or whose
      // low one passes 9, is none. A carry out of a byte that is no digit
      // only changes those after it: the first is found right.
      const uint64_t none = (x | (x + kOnes * 6)) & (kOnes * 0xf0);
      const int n = none == 0 ? 8 : __builtin_ctzll(none) / 8;
      v = EightDigits(x << (64 - 8 * n));
      p += n;
    } else {
      v = static_cast<uint64_t>(*p++ - '0');
    }
    if (v != 0) {
      // Nineteen digits stay below 2^64: only a twentieth can pass it.
      const char* const sure = p_ + std::min<ptrdiff_t>(19, end_ - p_);
      while (p < sure && IsDigit(*p)) v = v * 10 + static_cast<uint64_t>(*p++ - '0');
      if (p < end_ && IsDigit(*p)) {
        if (__builtin_mul_overflow(v, 10, &v) ||
            __builtin_add_overflow(v, static_cast<uint64_t>(*p - '0'), &v)) {
          return false;
        }
        ++p;
      }
    }
    if (p < end_ && (IsDigit(*p) || *p == '.' || *p == 'e' || *p == 'E')) return false;
    p_ = p;
    *value = v;
    return true;
  }
  // Back to offset, where a quicker reading gave up. REQUIRES: !failed().
  void Rewind(size_t offset) { p_ = begin_ + offset; }

  // Reads a value of any kind, its text into *raw.
  bool Raw(std::string_view* raw) {
    Peek();
    const char* start = p_;
    if (!Skip()) return false;
    *raw = std::string_view(start, static_cast<size_t>(p_ - start));
    return true;
  }

 private:
  static constexpr int kMaxDepth = 512;

  static constexpr uint64_t kOnes = 0x0101010101010101ULL;

  [[gnu::always_inline]] static uint64_t Load8(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  // The high bit of each byte of eight (as loaded, little-endian) that ends
  // a plain string's run: '"', a backslash, a control character or a byte past
  // ASCII. Exact for every byte (no carry crosses from one to the next), so
  // that the lowest bit set is the first such byte.
  [[gnu::always_inline]] static uint64_t Special(uint64_t v) {
    static_assert(std::endian::native == std::endian::little, "the first byte is the lowest");
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    const uint64_t low7 = v & ~kHigh;
    // Per byte, on its low seven bits (each sum stays below 0x100): the
    // high bit set where the byte equals the one sought, or is below 0x20.
    const uint64_t quote = ~((low7 ^ (kOnes * '"')) + ~kHigh) & kHigh;
    const uint64_t slash = ~((low7 ^ (kOnes * '\\')) + ~kHigh) & kHigh;
    const uint64_t control = ~(low7 + kOnes * (0x80 - 0x20)) & kHigh;
    // A byte past ASCII ends the run whatever its low bits say.
    return ((quote | slash | control) & ~v) | (v & kHigh);
  }
  // The number of eight digits' values, one a byte, the first (most
  // significant) in the lowest: pairs, then fours, then all eight.
  [[gnu::always_inline]] static uint64_t EightDigits(uint64_t x) {
    x = x * 10 + (x >> 8);
    return ((x & 0x000000ff000000ffULL) * (100 + (1000000ULL << 32)) +
            ((x >> 16) & 0x000000ff000000ffULL) * (1 + (10000ULL << 32))) >>
           32;
  }
  // Whether the n bytes at p are those of text, n known when compiled: a
  // few compares of eight bytes, inlined (a group has a dozen fields).
  template <size_t n>
  [[gnu::always_inline]] static bool Same(const char* p, const char* text) {
    if constexpr (n < 8) {
      return std::memcmp(p, text, n) == 0;
    } else {
      uint64_t differ = 0;
      for (size_t i = 0; i + 8 <= n; i += 8) differ |= Load8(p + i) ^ Load8(text + i);
      if constexpr (n % 8 != 0) differ |= Load8(p + n - 8) ^ Load8(text + n - 8);
      return differ == 0;
    }
  }

  bool Stop(std::string why) {
    if (!failed_) {
      failed_ = true;
      why_ = std::move(why);
    }
    p_ = end_;
    return false;
  }

  bool Next(bool* first, char close, const char* what) {
    const char c = Peek();
    if (c == close && p_ < end_) {
      ++p_;
      return false;
    }
    if (*first) {
      *first = false;
      return !failed_;
    }
    if (c != ',' || p_ == end_) return Syntax(what);
    ++p_;
    return true;
  }

  // Four hex digits of a \u escape.
  bool Hex4(uint32_t* v) {
    if (end_ - p_ < 4) return Syntax("four hex digits");
    *v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      uint32_t d;
      if (IsDigit(c)) {
        d = static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        --p_;
        return Syntax("a hex digit");
      }
      *v = *v << 4 | d;
    }
    return true;
  }

  static void PutUtf8(uint32_t cp, std::string* out) {
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xc0 | cp >> 6));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xe0 | cp >> 12));
      out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out->push_back(static_cast<char>(0xf0 | cp >> 18));
      out->push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3f)));
      out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }

  // The rest of a string from the first byte that is not plain ASCII:
  // escapes decoded and UTF-8 checked, into scratch_.
  bool SlowString(const char* start, std::string_view* out) {
    scratch_.assign(start, p_);
    while (true) {
      if (p_ >= end_) return Syntax("'\"'");
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        *out = scratch_;
        return true;
      }
      if (c < 0x20) return Syntax("an escaped control character");
      if (c == '\\') {
        ++p_;
        if (p_ >= end_) return Syntax("an escape");
        const char e = *p_++;
        switch (e) {
          case '"':
          case '\\':
          case '/':
            scratch_.push_back(e);
            break;
          case 'b':
            scratch_.push_back('\b');
            break;
          case 'f':
            scratch_.push_back('\f');
            break;
          case 'n':
            scratch_.push_back('\n');
            break;
          case 'r':
            scratch_.push_back('\r');
            break;
          case 't':
            scratch_.push_back('\t');
            break;
          case 'u': {
            uint32_t cp = 0;
            if (!Hex4(&cp)) return false;
            if (cp >= 0xdc00 && cp <= 0xdfff) return Syntax("no lone low surrogate");
            if (cp >= 0xd800 && cp <= 0xdbff) {
              uint32_t low = 0;
              if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return Syntax("a low surrogate");
              p_ += 2;
              if (!Hex4(&low)) return false;
              if (low < 0xdc00 || low > 0xdfff) return Syntax("a low surrogate");
              cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
            }
            PutUtf8(cp, &scratch_);
            break;
          }
          default:
            --p_;
            return Syntax("an escape");
        }
        continue;
      }
      if (c < 0x80) {
        scratch_.push_back(static_cast<char>(c));
        ++p_;
        continue;
      }
      // A UTF-8 sequence (RFC 3629): no overlong form, no surrogate, no
      // code point past U+10FFFF.
      size_t n;
      uint32_t low = 0x80, high = 0xbf;
      if (c >= 0xc2 && c <= 0xdf) {
        n = 1;
      } else if (c >= 0xe0 && c <= 0xef) {
        n = 2;
        if (c == 0xe0) low = 0xa0;
        if (c == 0xed) high = 0x9f;
      } else if (c >= 0xf0 && c <= 0xf4) {
        n = 3;
        if (c == 0xf0) low = 0x90;
        if (c == 0xf4) high = 0x8f;
      } else {
        return Syntax("UTF-8");
      }
      if (static_cast<size_t>(end_ - p_) <= n) return Syntax("UTF-8");
      for (size_t i = 1; i <= n; ++i) {
        const auto b = static_cast<unsigned char>(p_[i]);
        if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xbf)) {
          p_ += i;
          return Syntax("UTF-8");
        }
      }
      scratch_.append(p_, n + 1);
      p_ += n + 1;
    }
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  bool failed_ = false;
  std::string why_;
  std::string scratch_;
};

using Kind = JsonIn::Kind;

// A value that must be an unsigned integer: nullopt for a value of
// another kind (read all the same) or at a failure.
inline std::optional<uint64_t> Unsigned(JsonIn& in) {
  const char c = in.Peek();
  if (c == '-' || IsDigit(c)) {
    Kind kind;
    uint64_t v;
    if (in.Number(&kind, &v) && kind == Kind::kUnsigned) return v;
    return std::nullopt;
  }
  (void)in.Skip();
  return std::nullopt;
}

// A count that is null where the run did not learn it: false when the
// value is neither that nor an integer of 64 bits, unsigned.
inline bool UnsignedOrNull(JsonIn& in, std::optional<uint64_t>* v) {
  if (in.Peek() == 'n') {
    *v = std::nullopt;
    return in.Skip();
  }
  *v = Unsigned(in);
  return v->has_value();
}

// A value that must be an integer (of 64 bits, signed).
inline std::optional<int64_t> Signed(JsonIn& in) {
  const char c = in.Peek();
  if (c == '-' || IsDigit(c)) {
    Kind kind;
    uint64_t v;
    if (!in.Number(&kind, &v)) return std::nullopt;
    if (kind == Kind::kUnsigned && v <= INT64_MAX) return static_cast<int64_t>(v);
    if (kind == Kind::kNegative) return static_cast<int64_t>(0 - v);
    return std::nullopt;
  }
  (void)in.Skip();
  return std::nullopt;
}

// A value that must be a string: nullopt otherwise. The view is valid
// until the next string is read.
inline std::optional<std::string_view> Text(JsonIn& in) {
  if (in.Peek() == '"') {
    std::string_view s;
    if (in.String(&s)) return s;
    return std::nullopt;
  }
  (void)in.Skip();
  return std::nullopt;
}

inline std::optional<bool> Boolean(JsonIn& in) {
  const char c = in.Peek();
  if (c == 't' || c == 'f') {
    bool is_null = false, value = false;
    if (in.Literal(&is_null, &value)) return value;
    return std::nullopt;
  }
  (void)in.Skip();
  return std::nullopt;
}

// An unsigned count, or its digits as a string past 64 bits (a TTL or
// idle sum).
inline std::optional<uint128> Sum(JsonIn& in) {
  const char c = in.Peek();
  if (c != '"') {
    const std::optional<uint64_t> v = Unsigned(in);
    if (v) return uint128{*v};
    return std::nullopt;
  }
  const std::optional<std::string_view> digits = Text(in);
  if (!digits || digits->empty() || digits->size() > 39) return std::nullopt;
  uint128 v = 0;
  for (const char d : *digits) {
    if (!IsDigit(d)) return std::nullopt;
    const uint128 before = v;
    v = v * 10 + static_cast<unsigned>(d - '0');
    if (v / 10 != before) return std::nullopt;  // past 2^128
  }
  return v;
}

}  // namespace quarn::json

#endif  // QUARN_SOURCES_JSON_IN_H_
