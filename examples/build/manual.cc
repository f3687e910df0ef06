// The manual page and the bash completion, written from the option table.
#include "examples/build/manual.h"

#include <cctype>
#include <string>
#include <vector>

#include "defaults.h"
#include "examples/build/options.h"

namespace quarn {

namespace {

// The cast is needed because std::isalnum is undefined for a negative value, and a byte of a UTF-8
// letter is negative where char is signed. Digits count as word characters too, so the hyphens of
// a date such as 2026-12-20 are taken to join.
bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Escapes one character at a time for both RoffText and RoffLiteral, which differ only in the flag
// that decides about hyphens. It expects plain text: markup passed in would come out printed, as
// "\-" turns into "\e\-".
std::string Roff(std::string_view text, bool every_hyphen) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Line starts are judged within text alone, so its first character counts as one even when the
    // caller appends the result in the middle of a line. The extra \& prints nothing there.
    const bool line_start = i == 0 || text[i - 1] == '\n';
    // Only the guard is added here; the character itself follows in the last branch below. ".5"
    // comes out as "\&.5", which roff prints as text instead of looking for a request named 5.
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      // A hyphen between two letters joins a word ("bit-reversed"); any
      // other is a minus or begins an option and must print as one.
      const bool joins =
          i > 0 && i + 1 < text.size() && IsWordChar(text[i - 1]) && IsWordChar(text[i + 1]);
      // The condition reads as (every_hyphen || !joins). In running text "tls-auth-clients" keeps
      // both hyphens, while "-port" becomes "\-port" because nothing stands before its dash.
      out += every_hyphen || !joins ? "\\-" : "-";
    } else {
      out += c;
    }
  }
  return out;
}

// "-port, -p uint" as the usage text writes it, in bold and italics.
std::string OptionTag(const OptionSpec& o) {
  // The dash is joined to the name before escaping, so it goes through the same rule as the rest.
  // For port with the alias p the result is "\fB\-port\fR, \fB\-p\fR \fIuint\fR".
  std::string tag = "\\fB" + RoffLiteral("-" + o.name) + "\\fR";
  for (const std::string& a : o.aliases) tag += ", \\fB" + RoffLiteral("-" + a) + "\\fR";
  // A flag has an empty type and so shows no value after its names.
  if (!o.type.empty()) tag += " \\fI" + RoffText(o.type) + "\\fR";
  return tag;
}

// The entry of one option in SYNOPSIS: [-size serialized|memory|auto].
std::string SynopsisEntry(const OptionSpec& o) {
  // Aliases are left out here to keep the synopsis short; OptionTag lists them in OPTIONS.
  std::string entry = "[\\fB" + RoffLiteral("-" + o.name) + "\\fR";
  // The choices take the place of the type: an option that has both shows what can be typed, in
  // bold, and not the word "string" in italics.
  if (!o.choices.empty()) {
    entry += ' ';
    for (size_t i = 0; i < o.choices.size(); ++i) {
      if (i > 0) entry += '|';
      entry += "\\fB" + RoffLiteral(o.choices[i]) + "\\fR";
    }
  } else if (!o.type.empty()) {
    entry += " \\fI" + RoffText(o.type) + "\\fR";
  }
  return entry + "]";
}

// A command shown in EXAMPLES, with what it does.
struct Example {
  // Both members are views of string literals, which last as long as the program. Text built at
  // run time would need an owner elsewhere.
  std::string_view what;
  std::string_view command;
};

// One entry per kind of source or connection quarn can sweep; add to it as
// they come.
const Example kExamples[] = {
    {"Sweep a server on another host and port, grouping the keys at ':' and '|', "
     "with the reports in /var/tmp/keys:",
     "quarn -ip redis.internal -port 6380 -prefixes ':,|' -reportPath /var/tmp/keys"},
    {"Sweep as an ACL user, the password taken from the environment, asking about at most "
     "20000 keys a second:",
     "REDISCLI_AUTH=\"$PW\" quarn -ip redis.internal -user sweeper -rate 20000"},
    {"Sweep databases 0 and 3 only, one request at a time, waiting at most 5 seconds for "
     "each reply and trying 10 times after a fault:",
     "quarn -db 0,3 -pipeline 1 -timeout 5 -retries 10"},
    {"Sweep a managed server over TLS, trusting its CA, with a client certificate:",
     "quarn -tls -cacert ca.crt -cert client.crt -key client.key -ip redis.example.com -port 6380"},
    {"Sweep a local server through its Unix socket:", "quarn -socket /run/redis/redis.sock"},
    {"Sweep database 2 of the server a URI names (the password from the environment):",
     "REDISCLI_AUTH=\"$PW\" quarn -uri rediss://sweeper@redis.example.com:6380/2"},
    {"Write the JSON and HTML reports too, with each group's types and the 50 biggest keys:",
     "quarn -format csv,json,html -types -top 50"},
    {"Read a backup instead of asking a server:", "quarn -rdb /var/lib/redis/dump.rdb"},
    {"Read a snapshot straight from a server's replication stream:",
     "redis-cli --rdb - | quarn -rdb -"},
};

// This is finished roff: its backslashes and leading dots are markup and reach the page unchanged.
// It must not go through RoffText, which would print them. A hyphen that belongs to an option name
// is therefore written \- by hand, here and in the other page constants.
constexpr std::string_view kDescription = R"(.SH DESCRIPTION
.B quarn
walks every database of a Redis server with
.BR SCAN ,
groups the keys by the text before the earliest delimiter (by default
.B #
and
.BR : ,
so
.B user:1
and
.B user:2
fall into
.BR user:* ),
asks each key's
.B TTL
and size (see
.BR \-size ),
and writes one CSV report per database: per group the key count, the total
size, how many keys never expire and the average TTL of the others, largest
groups first.
.PP
Keys without any delimiter are not counted.
The server filters the keys with the pattern
.BI *[ delimiters ]*\fR.
)";

// It opens with .PP and not with .SH, because it continues DESCRIPTION after the paragraph on
// -prefixes.
constexpr std::string_view kOutput = R"(.PP
On success
.B quarn
prints nothing on standard output.
A fatal failure prints one line there,
.B something wrong:
and the error.
Warnings about failures it absorbed (a key whose
.B TTL
or size was refused) go to standard error, one line for each kind, and a live
progress line is drawn there when
.B \-progress
allows it.
Dropped connections, a server that is loading or busy, and refused pages are
tried again as
.B \-retries
says; a page is counted only when all of its keys have been answered, so no
key is counted twice because of a fault.
)";

// What -prefixes takes: a paragraph of the description.
std::string PrefixesParagraph() {
  // The rule is plain text shared with other documents, so its backslashes are escaped here: "\x"
  // becomes "\ex" and prints as \x. It has no full stop of its own, so one is added.
  return ".PP\n.BR \\-prefixes :\n" + RoffText(kPrefixesRule) + ".\n";
}

// Only the heading and the introduction stand here. ManPage has to append the entries of the
// tables directly after it, or they would land under another heading.
constexpr std::string_view kOptionsIntro = R"(.SH OPTIONS
Options are written in full with one dash or two, their value as the next
argument or after
.BR = :
.BR "\-port 6380" ,
.BR \-port=6380 ,
.BR "\-\-port 6380" .
)";

constexpr std::string_view kReports = R"(.SH REPORTS
One file per database that the server lists, named
.IP
.IB DIR /redis\-analysis\- HOST \- PORT \- DB .csv
.PP
in the folder
.I DIR
given by
.BR \-reportPath ,
where
.I HOST
and
.I PORT
are
.B \-ip
and
.B \-port
as given (only the first
.B :
of
.IB HOST : PORT
becomes
.BR \- )
and
.I DB
is the number of the database.
Its first line is the header:
.IP
.EX
Key,Count,Size,NeverExpire,AvgTtl(excluded never expire)
.EE
.PP
followed by one line per group:
.TP
.B Key
the group: the prefix, its delimiter and
.BR * ,
quoted as RFC 4180 says when it holds a comma, a double quote, CR or LF;
.TP
.B Count
the keys in the group;
.TP
.B Size
the sum of their sizes in Bytes, KB, MB, GB, TB, PB or EB (powers of 1024)
with three decimals;
.TP
.B NeverExpire
the keys without a TTL;
.TP
.B AvgTtl(excluded never expire)
the mean TTL in seconds of the keys that have one, rounded half to even;
0 when none has one.
.PP
Groups are ordered by
.BR Size ,
largest first, equal sizes by group name in byte order, so two runs on
unchanged data give identical files.
A database the server lists where no key holds a delimiter gets a file with
the header line only.
Each report is written under a temporary name in the same folder, flushed and
renamed over its final name, so an older report is replaced whole or not at
all.
)";

constexpr std::string_view kExitStatus = R"(.SH EXIT STATUS
.TP
.B 0
Every database was swept and every report written.
.TP
.B 1
The tool could not connect or authenticate, the keyspace listing failed, a
database's sweep could not complete, or a report could not be written.
.TP
.B 2
An option error, or
.B \-h
or
.BR \-help ;
the usage text goes to standard error.
.TP
.B 3
With
.BR \-fail\-on\-growth :
every report was written, and a group grew past its bounds (standard error
names each).
.TP
.BR 130 ", " 143
Interrupted by SIGINT or SIGTERM: the reports already written stay and no
temporary file is left behind.
)";

constexpr std::string_view kEnvironment = R"(.SH ENVIRONMENT
.TP
.B REDISCLI_AUTH
The password, when
.B \-password
is not given, as for the Redis command-line tools: it keeps the password out
of the process list.
)";

// The least rights, stated from the constants that a test checks the
// README and a real server against.
std::string AclSection() {
  // Mixes fixed roff with rights escaped by RoffLiteral, so that a command copied from the page
  // holds real minus signs.
  std::string s = ".SH ACL\nThe least rights an ACL user needs for a sweep:\n.IP\n.EX\n";
  // The rights come after -@all because Redis applies ACL rules from left to right: in the other
  // order -@all would take the granted commands away again.
  s += RoffLiteral("ACL SETUSER sweeper on >PASSWORD ~* -@all " + std::string(kSweepRights));
  s += "\n.EE\n.PP\nand for the estimates of big keys (see\n.BR \\-max\\-block )\nalso\n";
  // Lines of a no-fill display stay as they are: keep each within a
  // terminal's width.
  auto display = [](std::string_view rights) {
    // Fills lines greedily with whole rights, separated by single spaces, and does not break
    // inside one, since a right split in two could not be copied.
    std::string out = ".IP\n.EX\n";
    std::string line;
    // The step is taken at the end of the body, as the rights differ in length.
    for (size_t at = 0; at < rights.size();) {
      size_t end = rights.find(' ', at);
      // The last right has no space after it. Ending it at the size sets at to one past the size
      // below, which stops the loop.
      if (end == std::string_view::npos) end = rights.size();
      const std::string_view right = rights.substr(at, end - at);
      // The 1 is the space that would join them: 60 characters and a right of 3 make 64 and stay
      // together, a right of 4 starts a new line. The width is measured before escaping, as it
      // will be seen. A right longer than 64 gets a line to itself, since an empty line is not
      // flushed.
      if (!line.empty() && line.size() + 1 + right.size() > 64) {
        out += RoffLiteral(line) + "\n";
        line.clear();
      }
      line += (line.empty() ? "" : " ") + std::string(right);
      at = end + 1;
    }
    // The loop writes a line only when the next right does not fit, so the last one is still
    // pending here.
    return out + RoffLiteral(line) + "\n.EE\n";
  };
  s += display(kEstimateRights);
  s += ".PP\nand with\n.B \\-facts\nalso\n";
  s += display(kFactsRights);
  s += R"(.PP
(the estimates' rights hold them all;
.B +config|get
is optional there: without it the maxmemory-policy is learnt from
.BR OBJECT 's
replies; without
.B +object|idletime
or
.B +object|freq
the run goes on without the idle times and says so).
)";
  s += R"(.PP
.B +memory
alone, without
.BR +debug ,
also works: the default
.B "\-size auto"
then uses
.BR "MEMORY USAGE" .
.B +type
is needed with
.B \-types
too; no
.B +info
with
.B \-db
(it uses
.B +dbsize
for the key counts where it may).
)";
  return s;
}

constexpr std::string_view kFiles = R"(.SH FILES
.TP
.IB DIR /redis\-analysis\- HOST \- PORT \- DB .csv
The reports (see
.BR REPORTS ).
.TP
.IB DIR /.redis\-analysis\- HOST \- PORT \- DB .csv. PID .tmp
A report while it is written; removed on failure and on SIGINT or SIGTERM.
.TP
.I /usr/share/doc/quarn/README.md
The longer account of the sweep, its faults and its speed.
)";

constexpr std::string_view kSeeAlso = R"(.SH SEE ALSO
.BR redis\-cli (1),
.BR redis\-server (1)
)";

// s in single quotes for bash.
std::string ShellQuoted(std::string_view s) {
  // Inside single quotes bash treats no character specially except the closing quote, so that is
  // the only one to handle.
  std::string q = "'";
  // The quote is closed, an escaped one is added and the quoting is opened again: it's becomes
  // 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The names of o without dashes, as alternatives of a bash case pattern.
std::string CasePattern(const OptionSpec& o) {
  // The quotes also make bash compare the name literally, where an unquoted * or ? would act as a
  // pattern. For port the result is 'port'|'p'.
  std::string p = ShellQuoted(o.name);
  for (const std::string& a : o.aliases) p += "|" + ShellQuoted(a);
  return p;
}

}  // namespace

std::string RoffText(std::string_view text) { return Roff(text, false); }

std::string RoffLiteral(std::string_view text) { return Roff(text, true); }

// Joins the sections in page order. Each piece ends with a newline, because roff sees the .SH or
// .PP that opens the next piece only at the start of a line.
std::string ManPage(std::string_view date) {
  const std::string version = VersionLine();
  // The line begins with .\" and is a roff comment, which does not print.
  std::string m = ".\\\" quarn(1), written by quarn_docgen from the option table.\n";
  // The arguments of .TH are split at spaces, so the version line, which holds one, has to be
  // quoted.
  m += ".TH QUARN 1 \"" + RoffText(date) + "\" \"" + RoffText(version) + "\" \"User Commands\"\n";
  m += ".SH NAME\nquarn \\- break the keys of a Redis server down by key prefix\n";

  // No hyphenation: an option name broken across lines reads as two.
  m += ".SH SYNOPSIS\n.nh\n.B quarn\n";
  // One entry to a line is enough: roff fills them into a paragraph. Each begins with "[", so none
  // can be mistaken for a request.
  for (const OptionSpec& o : OptionTable()) m += SynopsisEntry(o) + "\n";
  // .br starts the second form of the command on a new line, and .hy turns hyphenation back on for
  // the rest of the page.
  m += ".br\n.B quarn\n\\fB\\-h\\fR | \\fB\\-version\\fR\n.hy\n";

  m += kDescription;
  m += PrefixesParagraph();
  m += kOutput;
  m += kOptionsIntro;
  // The list holds addresses because references cannot be put in one. Both tables are static, so
  // the addresses stay valid.
  for (const auto* list : {&OptionTable(), &StandaloneOptions()}) {
    for (const OptionSpec& o : *list) {
      // .TP takes the line after it as the tag and what follows as the indented text, so the tag
      // must stay on one line.
      m += ".TP\n" + OptionTag(o) + "\n";
      std::string text = o.description;
      // The default is shown as the table states it, with quotes for a text option, the same way
      // as Usage does.
      if (!o.default_value.empty()) text += " (default " + o.default_value + ")";
      m += RoffText(text) + "\n";
    }
  }
  m += kReports;
  m += kExitStatus;
  m += kEnvironment;
  m += AclSection();
  m += kFiles;

  m += ".SH EXAMPLES\n";
  for (const Example& e : kExamples) {
    // The explanation is running text and keeps its joining hyphens; the command is literal, and
    // .EX keeps its line as typed.
    m += ".PP\n" + RoffText(e.what) + "\n.IP\n.EX\n" + RoffLiteral(e.command) + "\n.EE\n";
  }
  m += kSeeAlso;
  return m;
}

// Builds the list of option names and the arms of a case statement, then puts both into a fixed
// script. The arms complete a value; what matches none of them falls through to the names.
std::string BashCompletion() {
  // Names are kept without dashes, since the script puts back one or two to match what was typed.
  std::string words;
  for (const auto* list : {&OptionTable(), &StandaloneOptions()}) {
    for (const OptionSpec& o : *list) {
      words += words.empty() ? "" : " ";
      words += o.name;
      for (const std::string& a : o.aliases) words += " " + a;
    }
  }

  std::string cases;
  std::string plain_values;  // options whose value has no completion
  for (const OptionSpec& o : OptionTable()) {
    // A flag gets no arm, so the word after it is completed as the next option.
    if (o.type.empty()) continue;
    if (!o.choices.empty()) {
      // Separated by spaces, because compgen -W splits its list there; a choice holding a space
      // would be offered as two words.
      std::string choices;
      for (const std::string& c : o.choices) choices += (choices.empty() ? "" : " ") + c;
      // The prefix "$eq" puts back what was cut off when bash hands over one word: for -size=me,
      // eq is "-size=", cur is "me" and the offer is -size=memory. In the other cases eq is empty.
      cases += "    " + CasePattern(o) +
               ")\n      mapfile -t COMPREPLY < <(compgen -P \"$eq\" -W " + ShellQuoted(choices) +
               " -- \"$cur\")\n      return 0 ;;\n";
    } else if (o.path) {
      // The filenames option makes bash treat the offers as paths, adding a slash after a folder.
      cases += "    " + CasePattern(o) +
               ")\n      compopt -o filenames 2>/dev/null\n"
               "      mapfile -t COMPREPLY < <(compgen -P \"$eq\" -f -- \"$cur\")\n"
               "      return 0 ;;\n";
    } else {
      plain_values += (plain_values.empty() ? "" : "|") + CasePattern(o);
    }
  }
  // One arm serves them all and returns with COMPREPLY empty, so that nothing is offered after
  // "-port " instead of option names. With no such option the arm is left out, as a case arm
  // without a pattern is a syntax error in bash.
  if (!plain_values.empty()) cases += "    " + plain_values + ")\n      return 0 ;;\n";

  // The script first works out which option the word belongs to, then runs the arms. With none
  // matched it offers names: for "--po" dashes is "--", "po" is looked up and --port is offered;
  // for an empty word one dash is used.
  return R"(# Bash completion for quarn, written by quarn_docgen from its option table.
_quarn() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev= word= eq=
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  # The value of "-name=value" is completed too: bash hands it over as
  # "-name" "=" "value" when COMP_WORDBREAKS holds "=", as one word otherwise.
  if [[ $cur == = ]]; then
    word=$prev cur=
  elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
    word=${COMP_WORDS[COMP_CWORD - 2]}
  elif [[ $cur == -*=* ]]; then
    word=${cur%%=*} eq=${cur%%=*}= cur=${cur#*=}
  else
    word=$prev
  fi
  local name=
  case $word in
    --*) name=${word#--} ;;
    -*) name=${word#-} ;;
  esac
  COMPREPLY=()
  case $name in
)" + cases +
         R"(  esac
  local dashes=-
  [[ $cur == --* ]] && dashes=--
  mapfile -t COMPREPLY < <(compgen -P "$dashes" -W )" +
         ShellQuoted(words) + R"( -- "${cur#"$dashes"}")
}
complete -F _quarn quarn
)";
}

}  // namespace quarn
