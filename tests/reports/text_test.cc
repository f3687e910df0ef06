// The text the writers share, in-process: UTF-8 recognised, base64 both
// ways, and bytes made safe for a page.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "reports/report.h"
#include "tests/harness.h"
#include "tests/reports/utf8_oracle.h"
#include "util.h"

namespace {

using namespace std::string_literals;
using json = nlohmann::json;
using quarn_test::Exists;
using quarn_test::ReadFile;
using quarn_test::RedisServer;
using quarn_test::Reply;
using quarn_test::RunQuarn;
using quarn_test::TempDir;

using quarn_test::Shown;
using quarn_test::ValidUtf8ByNlohmann;

// Both decoders judge each row, so an IsUtf8 error shows up apart from a wrong expectation in the
// table. The rows pair the first and last code point of a width with the nearest form that must
// fail: e0 a0 80 carries 0x20 << 6 = U+0800 and passes, while e0 9f bf carries U+07FF, which fits
// in two bytes, and fails.
TEST(IsUtf8, Table) {
  struct Case {
    std::string text;
    bool utf8;
    const char* what;
  };
  // The s suffix on the NUL row keeps the whole seven bytes; a plain literal would convert to a
  // std::string that ends at the NUL, and the row would test only "nul".
  const Case cases[] = {
      {"", true, "empty"},
      {"user:1 ~!", true, "ASCII"},
      {"nul\0key"s, true, "NUL is U+0000"},
      {"\x7f", true, "DEL"},
      {"\xc2\x80", true, "2 bytes, lowest (U+0080)"},
      {"caf\xc3\xa9", true, "2 bytes"},
      {"\xdf\xbf", true, "2 bytes, highest (U+07FF)"},
      {"\xc0\x80", false, "overlong NUL"},
      {"\xc1\xbf", false, "overlong U+007F"},
      {"\xe0\xa0\x80", true, "3 bytes, lowest (U+0800)"},
      {"\xe2\x82\xac", true, "3 bytes (euro sign)"},
      {"\xe0\x9f\xbf", false, "overlong U+07FF in 3 bytes"},
      {"\xed\x9f\xbf", true, "U+D7FF, just below the surrogates"},
      {"\xed\xa0\x80", false, "surrogate U+D800"},
      {"\xed\xbf\xbf", false, "surrogate U+DFFF"},
      {"\xee\x80\x80", true, "U+E000, just above the surrogates"},
      {"\xef\xbf\xbf", true, "U+FFFF"},
      {"\xf0\x90\x80\x80", true, "4 bytes, lowest (U+10000)"},
      {"\xf0\x9f\x99\x82", true, "4 bytes (emoji)"},
      {"\xf4\x8f\xbf\xbf", true, "U+10FFFF, the highest"},
      {"\xf0\x8f\xbf\xbf", false, "overlong U+FFFF in 4 bytes"},
      {"\xf4\x90\x80\x80", false, "U+110000"},
      {"\xf5\x80\x80\x80", false, "lead byte 0xf5"},
      {"\xf8\x88\x80\x80\x80", false, "5-byte form"},
      {"\xfe", false, "0xfe"},
      {"\xff", false, "0xff"},
      {"\x80", false, "lone continuation byte"},
      {"a\xbf", false, "continuation byte after ASCII"},
      {"\xc3", false, "2 bytes, truncated at the end"},
      {"\xe2\x82", false, "3 bytes, truncated at the end"},
      {"\xf0\x9f\x99", false, "4 bytes, truncated at the end"},
      {"\xe2\x82:x", false, "3 bytes, cut by ASCII"},
      {"\xc3\xa9\xc3", false, "valid, then truncated"},
      {"h:\xc3\xa9:\xd0\xba\xe2\x82\xac\xf0\x9f\x99\x82", true, "mixed widths"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quarn::IsUtf8(c.text), c.utf8) << c.what;
    // The table itself is checked against the other decoder.
    EXPECT_EQ(ValidUtf8ByNlohmann(c.text), c.utf8) << "table entry: " << c.what;
  }
}

// Random strings reach combinations the table does not list, such as a valid sequence directly
// followed by a broken one. No expected value is stored; the two decoders only have to agree.
TEST(IsUtf8, AgreesWithAnotherDecoder) {
  // Short strings of the bytes where the rules have their edges.
  const unsigned char edges[] = {0x00, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf,
                                 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xed, 0xee, 0xef, 0xf0,
                                 0xf1, 0xf4, 0xf5, 0xf7, 0xf8, 0xfc, 0xfe, 0xff};
  // The fixed seed, with the engine's output reduced by % and not by a distribution, gives the
  // same strings on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 200000; ++i) {
    // Lengths run from 1 to 6, which leaves room for a full four-byte sequence with bytes around
    // it. The NULs are filler that the next loop overwrites.
    std::string s(1 + rng() % 6, '\0');
    for (char& c : s) c = static_cast<char>(edges[rng() % std::size(edges)]);
    // ASSERT ends the test at the first disagreement, where EXPECT could print a line for many of
    // the 200000 strings.
    ASSERT_EQ(quarn::IsUtf8(s), ValidUtf8ByNlohmann(s)) << Shown(s);
  }
}

TEST(Base64, EncodesAndDecodesBack) {
  // The known pairs pin the alphabet and the padding, which a round trip alone would not. For "f",
  // 0x66 is 01100110: 011001 is 25, Z, and 10 filled up with zeros is 100000, 32, g, then two
  // padding characters. The last two rows reach + and /.
  const std::pair<std::string, std::string> known[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\0\xff\xfe"s, "AP/+"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [bytes, text] : known) {
    EXPECT_EQ(quarn::Base64(bytes), text);
    std::string back;
    EXPECT_TRUE(quarn::FromBase64(text, &back)) << text;
    EXPECT_EQ(back, bytes) << text;
  }
  std::string every;
  for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
  std::mt19937 rng(11);
  // The lengths cover every remainder modulo 3, and so each amount of padding, from the empty
  // string up to 256 bytes, where every byte value occurs once.
  for (size_t len = 0; len <= 256; ++len) {
    std::string bytes = every.substr(0, len);
    std::shuffle(bytes.begin(), bytes.end(), rng);
    std::string back;
    ASSERT_TRUE(quarn::FromBase64(quarn::Base64(bytes), &back)) << len;
    ASSERT_EQ(back, bytes) << len;
  }
}

// A byte string must have a single accepted text. Z then h is 011001 100001: the first eight bits
// are "f" again, but the four left over are 0001, so accepting "Zh==" would give "f" a second
// spelling beside "Zg==".
TEST(FromBase64, RejectsWhatIsNotCanonical) {
  const std::pair<std::string, const char*> cases[] = {
      {"Zg=", "length not a multiple of 4"},
      {"Zm9vY", "length not a multiple of 4"},
      {"Zh==", "bits under the padding not zero"},
      {"Zm9=", "bits under the padding not zero"},
      {"Z===", "three padding characters"},
      {"====", "padding only"},
      {"=Zg=", "padding first"},
      {"Zg=A", "a character after the padding"},
      {"Zg==Zg==", "padding before the end"},
      {"Zm8=Zm9v", "padding before the end"},
      {"Zm9v====", "a block of padding at the end"},
      {"Zm-v", "URL-safe alphabet"},
      {"Zm_v", "URL-safe alphabet"},
      {"Zm9v\n", "line break"},
      {" Zm9v", "space"},
      {"Z\0=="s, "NUL"},
      {"Zm\xc3\xa9", "non-ASCII"},
  };
  // Only the return value is checked; what the output string holds after a rejection is left open
  // here.
  for (const auto& [text, what] : cases) {
    std::string bytes;
    EXPECT_FALSE(quarn::FromBase64(text, &bytes)) << what << ": " << text;
  }
}

TEST(ShareText, NeitherNoneNorAllReadsAsEither) {
  // "0.0%" of the keys never expiring where one does, or "100.0%" beside
  // an average TTL, said what the numbers were not.
  struct Case {
    uint64_t part, whole;
    std::string text;
  };
  // The limits follow rounding to one decimal: 4 of 10000 is 0.04%, which would round to 0.0, and
  // 9995 of 10000 is 99.95%, which would round to 100.0, so both get a sign instead. The
  // UINT64_MAX rows need the none and all cases decided on the integers, since as doubles
  // UINT64_MAX - 1 and UINT64_MAX are equal. A part above the whole is not capped.
  const Case cases[] = {
      {0, 10, "0.0%"},
      {1, 10000, "<0.1%"},
      {4, 10000, "<0.1%"},
      {5, 10000, "0.1%"},
      {1, 3, "33.3%"},
      {2, 3, "66.7%"},
      {9994, 10000, "99.9%"},
      {9995, 10000, ">99.9%"},
      {9999, 10000, ">99.9%"},
      {10000, 10000, "100.0%"},
      {11, 10, "110.0%"},
      {1, UINT64_MAX, "<0.1%"},
      {UINT64_MAX - 1, UINT64_MAX, ">99.9%"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quarn::ShareText(c.part, c.whole), c.text) << c.part << " of " << c.whole;
  }
}

TEST(HtmlText, EscapesMarkupAndShowsOtherBytesAsHex) {
  struct Case {
    std::string bytes;
    std::string html;
  };
  // Being valid UTF-8 is not enough to pass through: U+0085 and the direction override are well
  // formed, yet appear as hex. In a broken sequence only the offending byte is replaced, so "(x"
  // after the lone 0xe2 stays as it is.
  const Case cases[] = {
      {"user:*", "user:*"},
      {"<script>alert(1)</script>:x", "&lt;script&gt;alert(1)&lt;/script&gt;:x"},
      {"a&b\"c'd", "a&amp;b&quot;c&#39;d"},
      {"&amp;", "&amp;amp;"},                        // no double meaning
      {"caf\xc3\xa9:*", "caf\xc3\xa9:*"},            // two-byte UTF-8 passes
      {"\xf0\x9f\x94\x91:1", "\xf0\x9f\x94\x91:1"},  // four bytes too
      {"bin\xff\xfe:1", "bin\\xff\\xfe:1"},          // never UTF-8
      {"cut\xc3", "cut\\xc3"},                       // a sequence cut short at the end
      {"\xe2(x", "\\xe2(x"},                         // a lead byte without its followers
      {"\xc0\xaf", "\\xc0\\xaf"},                    // overlong '/'
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
      {"\x80x", "\\x80x"},                           // a lone continuation byte
      {std::string("a\0b", 3), "a\\x00b"},           // NUL
      {"l1\nl2\tend\r\x7f", "l1\\x0al2\\x09end\\x0d\\x7f"},
      {"c1\xc2\x85", "c1\\xc2\\x85"},                           // U+0085, a C1 control
      {"rlo\xe2\x80\xaegnp.exe", "rlo\\xe2\\x80\\xaegnp.exe"},  // a direction override
      {"back\\slash", "back\\\\slash"},                         // so that \xNN always means a byte
      {"\\xff", "\\\\xff"},                                     // the text, not the byte
      {"", ""},
  };
  // The expected text labels a failure because the input may hold control bytes or invalid UTF-8.
  for (const Case& c : cases) EXPECT_EQ(quarn::HtmlText(c.bytes), c.html) << c.html;
}

}  // namespace
