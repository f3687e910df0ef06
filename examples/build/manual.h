// The manual page and the bash completion of quarn, both written from its
// option table, so that neither can drift from the usage text.
#ifndef QUARN_EXAMPLES_BUILD_MANUAL_H_
#define QUARN_EXAMPLES_BUILD_MANUAL_H_

#include <string>
#include <string_view>

namespace quarn {

// text made safe as running roff text: a backslash becomes \e, a '.' or '\''
// that would begin a line is preceded by \&, and a '-' that begins a word
// (an option name, a minus sign) becomes \-; a hyphen inside a word stays.
std::string RoffText(std::string_view text);

// As RoffText, but every '-' becomes \-: for commands meant to be copied.
std::string RoffLiteral(std::string_view text);

// How the value of -prefixes is read, as the manual page and the README state
// it (the usage text keeps its one line).
inline constexpr std::string_view kPrefixesRule =
    "The delimiters, split at commas; \\x stands for the character x, so \\, is a comma and "
    "\\\\ a backslash (a lone trailing \\ is a backslash). Any character works: quarn escapes "
    "what is special in the server's MATCH pattern itself";

// The manual page quarn(1) in roff, dated date ("2026-12-20").
std::string ManPage(std::string_view date);

// A bash completion script for quarn: option names and their aliases after
// one dash or two, the choices of an option that has them, and file and
// folder names for an option whose value is a path.
std::string BashCompletion();

}  // namespace quarn

#endif  // QUARN_EXAMPLES_BUILD_MANUAL_H_
