// The operator's terminal: what quarn writes there cannot be steered by the
// bytes of a server's message, a key or a file name.
#include "examples/build/console.h"

#include <gtest/gtest.h>

#include <string>

namespace quarn {
namespace {

// Every control character reaches the terminal as \xNN, one per byte: the
// C0 ones and DEL, and the C1 ones (U+0080 to U+009F) in UTF-8 or as a
// lone byte, which terminals that honour C1 controls read as ESC sequences
// (U+009B is CSI: "\xc2\x9b" "2J" clears the screen). Other text, UTF-8
// beyond C1 included, is left as it is.
TEST(TerminalText, ControlCharactersAsTheirBytes) {
  struct Case {
    std::string text, shown;
  } cases[] = {
      {"ERR plain text", "ERR plain text"},
      {"a\x1b[2Kb\r\n\t", "a\\x1b[2Kb\\x0d\\x0a\\x09"},
      {"del\x7f", "del\\x7f"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"csi\xc2\x9b"
       "2J",
       "csi\\xc2\\x9b2J"},
      {"nel\xc2\x85", "nel\\xc2\\x85"},
      {"pad\xc2\x80", "pad\\xc2\\x80"},
      {"lone\x9b"
       "2J",
       "lone\\x9b2J"},
      {"nbsp\xc2\xa0 caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "nbsp\xc2\xa0 caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"latin1 caf\xe9", "latin1 caf\xe9"},
      {"back\\slash", "back\\slash"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TerminalText(c.text), c.shown) << c.shown;
  }
}

}  // namespace
}  // namespace quarn
