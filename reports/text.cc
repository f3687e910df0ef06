/*
 * Turns raw bytes into text that can be printed, and base64 back into bytes. Utf8SequenceAt is the
 * one decoder: IsUtf8 steps through a text with it, and Shown uses it to choose between copying a
 * character and writing its bytes as escapes. ShownText is Shown without a limit, while HtmlText
 * passes the result of Shown on to AppendEscaped. Base64 and FromBase64 share one alphabet table,
 * and nothing is kept between calls.
 */
#include "reports/text.h"

#include <cstdio>
#include <cstring>
#include <limits>

namespace quarn {

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// *code_point is written only on success, so a caller must test for 0 before reading it.
size_t Utf8SequenceAt(std::string_view t, size_t i, uint32_t* code_point) {
  const auto c = static_cast<unsigned char>(t[i]);
  size_t n = 0;
  uint32_t cp = 0;
  if (c < 0x80) {
    *code_point = c;
    return 1;
  } else if ((c & 0xe0) == 0xc0) {
    n = 1;
    cp = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    n = 2;
    cp = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    n = 3;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // The last continuation byte is t[i + n], so a sequence cut off by the end of the text is
  // refused before the loop reads past it.
  if (i + n >= t.size()) return 0;
  // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
  for (size_t k = 1; k <= n; ++k) {
    const auto cc = static_cast<unsigned char>(t[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3f);
  }
  // Indexed by the number of continuation bytes. A smaller value is an overlong form: C0 80
  // decodes to 0, below 0x80.
  static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  *code_point = cp;
  return n + 1;
}

// Empty text is valid.
bool IsUtf8(std::string_view t) {
  uint32_t cp = 0;
  for (size_t i = 0; i < t.size();) {
    const size_t n = Utf8SequenceAt(t, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string Base64(std::string_view b) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < b.size(); i += 3) {
    // The casts keep a byte above 0x7f from being sign-extended over its neighbours where char is
    // signed.
    const uint32_t v = static_cast<uint8_t>(b[i]) << 16 | static_cast<uint8_t>(b[i + 1]) << 8 |
                       static_cast<uint8_t>(b[i + 2]);
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  if (i + 1 == b.size()) {
    // One byte fills two characters, the second padded with zero bits: "M" (0x4d) gives indexes 19
    // and 16, "TQ==".
    const uint32_t v = static_cast<uint8_t>(b[i]) << 16;
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == b.size()) {
    const uint32_t v = static_cast<uint8_t>(b[i]) << 16 | static_cast<uint8_t>(b[i + 1]) << 8;
    out += kBase64[v >> 18];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

bool FromBase64(std::string_view t, std::string* bytes) {
  bytes->clear();
  if (t.size() % 4 != 0) return false;
  // strchr also finds the terminating NUL, so '\0' is excluded by hand. '=' is not in the table
  // and gives -1, which refuses padding anywhere but at the end.
  auto value = [](char c) -> int {
    const char* p = std::strchr(kBase64, c);
    return c != '\0' && p != nullptr ? static_cast<int>(p - kBase64) : -1;
  };
  for (size_t i = 0; i < t.size(); i += 4) {
    const bool last = i + 4 == t.size();
    const int a = value(t[i]), b = value(t[i + 1]);
    const bool pad2 = last && t[i + 2] == '=' && t[i + 3] == '=';
    const bool pad1 = last && !pad2 && t[i + 3] == '=';
    const int c = pad2 ? 0 : value(t[i + 2]);
    const int d = pad1 || pad2 ? 0 : value(t[i + 3]);
    // Tested before the shifts, since a -1 would spoil the other bits. After a failure *bytes may
    // hold the groups already decoded.
    if (a < 0 || b < 0 || c < 0 || d < 0) return false;
    const uint32_t v = static_cast<uint32_t>(a << 18 | b << 12 | c << 6 | d);
    *bytes += static_cast<char>(v >> 16);
    if (!pad2) *bytes += static_cast<char>((v >> 8) & 0xff);
    if (!pad1 && !pad2) *bytes += static_cast<char>(v & 0xff);
    // Canonical only: the bits padding leaves unused are zero.
    if ((pad2 && (v & 0xffff) != 0) || (pad1 && (v & 0xff) != 0)) return false;
  }
  return true;
}

namespace {

constexpr char kEllipsis[] = "\xe2\x80\xa6";

// Whether a code point is better shown by its bytes: controls (C0, DEL,
// C1) would vanish or break lines, and the text-direction marks and
// overrides would reorder what follows them.
bool ShownAsBytes(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x200e || cp == 0x200f ||
         (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

void AppendByte(unsigned char c, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  *out += "\\x";
  *out += kHex[c >> 4];
  *out += kHex[c & 15];
}

// The bytes as the page shows them, before HTML escaping: valid UTF-8; what
// would pass max_chars characters is cut and ends in an ellipsis.
std::string Shown(std::string_view bytes, size_t max_chars) {
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < bytes.size();) {
    uint32_t cp = 0;
    const size_t n = Utf8SequenceAt(bytes, i, &cp);
    const bool as_bytes = n == 0 || ShownAsBytes(cp);
    // An invalid byte is passed alone, so decoding can pick up again at the very next one.
    const size_t length = n == 0 ? 1 : n;
    const size_t width = as_bytes ? 4 * length : cp == '\\' ? 2 : 1;
    // Tested before anything is appended, so an escape is never split. The ellipsis is not
    // counted: "abcdef" with a limit of 5 becomes "abcde" and the ellipsis.
    if (chars + width > max_chars) {
      out += kEllipsis;
      break;
    }
    if (as_bytes) {
      for (size_t k = 0; k < length; ++k) {
        AppendByte(static_cast<unsigned char>(bytes[i + k]), &out);
      }
    } else if (cp == '\\') {
      out += "\\\\";
    } else {
      out.append(bytes.substr(i, n));
    }
    chars += width;
    i += length;
  }
  return out;
}

// Going byte by byte is enough, as these five ASCII characters never occur inside a multibyte
// UTF-8 sequence.
void AppendEscaped(std::string_view text, std::string* out) {
  for (const char c : text) {
    switch (c) {
      case '&':
        *out += "&amp;";
        break;
      case '<':
        *out += "&lt;";
        break;
      case '>':
        *out += "&gt;";
        break;
      case '"':
        *out += "&quot;";
        break;
      case '\'':
        *out += "&#39;";
        break;
      default:
        *out += c;
    }
  }
}

}  // namespace

std::string ShownText(std::string_view bytes) {
  return Shown(bytes, std::numeric_limits<size_t>::max());
}

std::string HtmlText(std::string_view bytes, size_t max_chars) {
  std::string out;
  // Cutting comes before escaping, so no character reference is cut in half.
  AppendEscaped(Shown(bytes, max_chars), &out);
  return out;
}

std::string ShareText(uint64_t part, uint64_t whole) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%",
                100.0 * static_cast<double>(part) / static_cast<double>(whole));
  // The rounded text is compared, not the ratio, so the test agrees with the printed rounding:
  // 9996 of 10000 prints as "100.0%" and becomes ">99.9%", while 0 of 10 stays "0.0%".
  const std::string_view shown = text;
  if (part > 0 && shown == "0.0%") return "<0.1%";
  if (part < whole && shown == "100.0%") return ">99.9%";
  return text;
}

}  // namespace quarn
