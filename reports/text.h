// Text as the reports write it: UTF-8 recognised, bytes in base64, and
// bytes made safe for an HTML page.
#ifndef QUARN_REPORTS_TEXT_H_
#define QUARN_REPORTS_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace quarn {

// Whether text is valid UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF): such keys are written as text, others as base64.
bool IsUtf8(std::string_view text);
// The length (1 to 4) of the valid UTF-8 sequence that starts at text[i],
// with its code point in *code_point; 0 when the bytes there are not one.
// REQUIRES: i < text.size().
size_t Utf8SequenceAt(std::string_view text, size_t i, uint32_t* code_point);
std::string Base64(std::string_view bytes);
// Decodes Base64; false on anything that is not canonical base64.
bool FromBase64(std::string_view text, std::string* bytes);

// Bytes as plain text that is valid UTF-8: valid UTF-8 passes, except
// control and text-direction characters; those and every byte that is not
// part of valid UTF-8 become \xNN, and a backslash itself becomes \\, so
// each \xNN is one byte of the key.
std::string ShownText(std::string_view bytes);

// Bytes as HTML text: valid UTF-8 passes, except control and text-direction
// characters; those and every byte that is not part of valid UTF-8 become
// \xNN (a backslash itself becomes \\, so each \xNN is one byte of the
// key); & < > " ' become character references. Safe in text and in quoted
// attribute values. What would pass max_chars characters (as shown, before
// the references) is cut and ends in an ellipsis.
std::string HtmlText(std::string_view bytes,
                     size_t max_chars = std::numeric_limits<size_t>::max());

// part as a percent of whole, one decimal, as the table and the page show
// a share: one that is neither none nor all never reads as either, so a
// share that rounds to 0.0% or to 100.0% reads "<0.1%" or ">99.9%".
// REQUIRES: whole > 0.
std::string ShareText(uint64_t part, uint64_t whole);

}  // namespace quarn

#endif  // QUARN_REPORTS_TEXT_H_
