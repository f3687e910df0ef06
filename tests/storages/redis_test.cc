// The bounds every reply keeps, read on its bytes before the reply reader
// buffers them, and the strict reading of the numbers inside replies.
#include "storages/redis.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include "analysis.h"
#include "examples/build/options.h"
#include "reports/report.h"
#include "tests/harness.h"
#include "tests/storages/cluster_node.h"
#include "tests/parse_options.h"
#include "util.h"

namespace {

using storages::ReplyFrame;
using storages::Status;

// n items of ":1\r\n".
std::string Integers(size_t n) {
  std::string s;
  // Each item is four bytes, so this one reservation holds the whole string; for 1048576 items
  // that is 4 MiB built without regrowing.
  s.reserve(n * 4);
  for (size_t i = 0; i < n; ++i) s += ":1\r\n";
  return s;
}

// Each case goes to a fresh ReplyFrame and only the Status is judged. Many raws stop right after a
// header, so a case without an error means that nothing was refused so far, not that a reply was
// complete. A refused length has to be refused from its header alone, as none of its payload
// follows.
TEST(ReplyFrame, HeadersAreReadStrictlyAndWithinTheirBounds) {
  struct Case {
    std::string name;
    // May hold several replies in a row, which shows that the frame starts over after each one, or
    // may end in the middle of one.
    std::string raw;
    std::string error;  // empty: read without a failure (whole or not)
    // Only the HTTP cases set a reason. Every other refusal must leave kNone, so that a caller can
    // tell a server of another protocol from a broken Redis reply.
    Status::Reason reason = Status::Reason::kNone;
  };
  // Bounds are tried in pairs, the last value taken and the first refused, such as 536870912 and
  // 536870913 for a bulk string. A length of 2^64 - 1 still reads as a number and is refused for
  // its size, while 2^64 does not fit and is called unreadable. Elements add up over a whole
  // reply, the outer array's included: 3 + 1048576 + 1048576 = 2097155, over the 2097152 allowed.
  // As two replies the same arrays pass, since the count starts again.
  const std::vector<Case> cases = {
      {"status", "+OK\r\n", ""},
      {"error", "-ERR no\r\n", ""},
      {"a LF alone belongs to a status line", "+a\nb\r\n:1\r\n", ""},
      {"integers at both ends of the range",
       ":9223372036854775807\r\n:-9223372036854775808\r\n:0\r\n:-1\r\n", ""},
      {"an integer past the top", ":9223372036854775808\r\n", "an integer that is unreadable"},
      {"an integer past the bottom", ":-9223372036854775809\r\n", "an integer that is unreadable"},
      {"an integer of 20 nines", ":99999999999999999999\r\n", "an integer that is unreadable"},
      {"an integer with a leading zero", ":007\r\n", "an integer that is unreadable"},
      {"an integer with a plus", ":+5\r\n", "an integer that is unreadable"},
      {"an integer ended by LF alone", ":5\n", "does not end with CR LF"},
      {"an integer of 30 digits", ":" + std::string(30, '1') + "\r\n", "more than 20 digits"},
      {"nil bulk and array", "$-1\r\n*-1\r\n", ""},
      {"an empty bulk string", "$0\r\n\r\n", ""},
      {"a bulk string holding CR LF", "$3\r\na\r\n\r\n:1\r\n", ""},
      {"a bulk length of -2", "$-2\r\n", "an unreadable bulk string length"},
      {"a bulk of 512 MB is announced", "$536870912\r\n", ""},
      {"a bulk of 512 MB + 1", "$536870913\r\n", "a bulk string of 536870913 bytes"},
      {"a bulk of 2^40 bytes", "$1099511627776\r\n", "a bulk string of 1099511627776 bytes"},
      {"a bulk of 2^64 - 1 bytes", "$18446744073709551615\r\n",
       "a bulk string of 18446744073709551615 bytes"},
      {"a bulk of 2^64 bytes", "$18446744073709551616\r\n", "an unreadable bulk string length"},
      {"an array of 2^20", "*1048576\r\n", ""},
      {"an array of 2^20 + 1", "*1048577\r\n", "an array of more than 1048576 elements"},
      // Read as an int, 2^32 + 1 would be an array of one.
      {"an array of 2^32 + 1", "*4294967297\r\n", "an array of more than 1048576 elements"},
      {"arrays of 2^20 side by side, in one reply",
       "*3\r\n*1048576\r\n" + Integers(1048576) + "*1048576\r\n",
       "more than 2097152 elements in one reply"},
      {"arrays of 2^20, one reply each", "*1048576\r\n" + Integers(1048576) + "*1048576\r\n", ""},
      {"a status line of 1 MiB + 1", "+" + std::string((1 << 20) + 1, 'x'),
       "a line of more than 1048576 bytes"},
      {"an unknown type byte", "?what\r\n", "Protocol error, got \"?\" as reply type byte"},
      {"a type byte that is not text", "\x01\r\n", "got \"\\x01\""},
      {"an HTTP answer", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n",
       "does not speak the Redis protocol", Status::Reason::kNotRedis},
      {"an HTTP answer after a reply", "+OK\r\nHTTP/1.0 200 OK\r\n",
       "does not speak the Redis protocol", Status::Reason::kNotRedis},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, and a byte at a time: the state carries across every cut.
    for (const size_t slice : {c.raw.size(), size_t{1}}) {
      // The raws above 4096 bytes are the status line of 1 MiB and the two built with
      // Integers(1048576), each over 4 MiB; a byte at a time they would take millions of Scan
      // calls.
      if (slice == 1 && c.raw.size() > 4096) continue;  // one such run says enough
      // Made anew for each slicing, because the counts and a half-read header stay in the frame
      // between calls; a reused one would begin in the middle of the previous reply.
      ReplyFrame frame;
      Status s;
      // Stops at the first failure, so that s still holds the refusal checked below and no later
      // call overwrites it.
      for (size_t at = 0; at < c.raw.size() && s.ok(); at += slice) {
        s = frame.Scan(c.raw.data() + at, std::min(slice, c.raw.size() - at));
      }
      if (c.error.empty()) {
        EXPECT_TRUE(s.ok()) << slice << ": " << s.ToString();
      } else {
        // The code is kProtocol for each refusal in the table, an HTTP answer included; the
        // message and the reason tell them apart. Both slicings must give the same text, so a
        // refusal may not depend on where the bytes were cut.
        EXPECT_EQ(s.code(), Status::Code::kProtocol) << slice << ": " << s.ToString();
        EXPECT_NE(s.ToString().find(c.error), std::string::npos) << slice << ": " << s.ToString();
        EXPECT_EQ(s.reason(), c.reason) << slice;
      }
    }
  }
}

// Two payloads of 536870912 bytes come to exactly 1073741824, so it is the headers and line ends
// around them that take the reply over the bound. Each string is within its own limit, which
// leaves the limit on the whole reply as the one that can refuse.
TEST(ReplyFrame, OneReplyHoldsAtMost1GiB) {
  // Two bulk strings of 512 MB in one reply: the second header is refused
  // before its bytes come. The same two as replies of their own are read.
  for (const bool one_reply : {true, false}) {
    SCOPED_TRACE(one_reply ? "in one reply" : "as two replies");
    ReplyFrame frame;
    const std::string header = "$536870912\r\n";
    // One chunk of 1 MiB is scanned again and again, so half a GiB passes through the frame while
    // the test itself holds a single MiB.
    const std::string chunk(1 << 20, 'x');
    // The array header ties both strings into one reply. Without it the first string is a whole
    // reply by itself and the byte count begins again for the second.
    if (one_reply) {
      ASSERT_TRUE(frame.Scan("*2\r\n", 4).ok());
    }
    ASSERT_TRUE(frame.Scan(header.data(), header.size()).ok());
    // 512 chunks of 1048576 bytes are the 536870912 announced. One chunk fewer, and the CR LF
    // after the loop would be taken as payload.
    for (int i = 0; i < 512; ++i) {
      ASSERT_TRUE(frame.Scan(chunk.data(), chunk.size()).ok());
    }
    ASSERT_TRUE(frame.Scan("\r\n", 2).ok());
    // Left unasserted here because the two runs expect different answers. No payload of the second
    // string is sent, so the answer comes from its header and the bytes counted before it.
    const Status s = frame.Scan(header.data(), header.size());
    if (one_reply) {
      EXPECT_NE(s.ToString().find("more than 1073741824 bytes in one reply"), std::string::npos)
          << s.ToString();
    } else {
      EXPECT_TRUE(s.ok()) << s.ToString();
    }
  }
}

// A parser of whole replies has to refuse what Scan refuses. The text is well formed up to the
// length of its only key: cursor 0, an array of one, then 2^40 bytes announced with two present.
// Reporting a reply that is merely cut short would hide the real fault.
TEST(ReplyFrame, TheParseHelpersKeepTheBounds) {
  uint64_t cursor = 7;
  std::vector<std::string> keys;
  const Status s =
      storages::ParseScanReply("*2\r\n$1\r\n0\r\n*1\r\n$1099511627776\r\nab", &cursor, &keys);
  EXPECT_NE(s.ToString().find("a bulk string of 1099511627776 bytes"), std::string::npos)
      << s.ToString();
  // The cursor in the reply was readable before the key failed, yet neither output may change:
  // cursor keeps its 7 instead of taking the 0, which in SCAN means that the iteration is
  // finished.
  EXPECT_EQ(cursor, 7u);
  EXPECT_TRUE(keys.empty());
}

// Two failures are kept apart. A number that fits 64 bits but lies above 2^48 is kProtocol, as
// 281474976710657 is; one that does not fit at all, such as 2^64, is kBadReply, like any other
// text that is no number.
TEST(ParseSerializedLength, AbsurdLengthsAreRefusedNotSummed) {
  struct Case {
    std::string value;
    Status::Code code;
    uint64_t want;
  };
  const Case cases[] = {
      {"281474976710656", Status::Code::kOk, uint64_t{1} << 48},  // 256 TiB: the largest taken
      {"281474976710657", Status::Code::kProtocol, 0},
      {"9223372036854775807", Status::Code::kProtocol, 0},
      {"18446744073709551615", Status::Code::kProtocol, 0},
      {"18446744073709551616", Status::Code::kBadReply, 0},  // no number at all
      {"99999999999999999999999", Status::Code::kBadReply, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // No case expects 99, so a result of 0 shows that the call cleared n on failure and did not
    // just leave it alone.
    uint64_t n = 99;
    // The value stands between other fields, so the parser has to find its field by name and end
    // the number at the next blank.
    const Status s = storages::ParseSerializedLength(
        "Value at:0x7f refcount:1 encoding:raw serializedlength:" + c.value + " lru:1", &n);
    EXPECT_EQ(s.code(), c.code) << s.ToString();
    EXPECT_EQ(n, c.want);
    // The unreadable numbers are skipped here, because this message belongs to lengths that were
    // read and found too large.
    if (c.code == Status::Code::kProtocol) {
      EXPECT_NE(s.ToString().find("more than any key holds"), std::string::npos) << s.ToString();
    }
  }
}

}  // namespace

namespace quarn {
namespace {

using namespace std::string_literals;
// The map goes from database number to the text behind the colon, which is kept as it came and not
// taken apart. A line that does not fit is passed over without failing the rest: after a garbage
// line db5 is still read.
TEST(ParseKeyspace, ReadsOnlyDatabaseLines) {
  using Map = std::map<uint64_t, std::string>;
  struct Case {
    std::string info;
    Map want;
  };
  const Case cases[] = {
      {"# Keyspace\r\n", {}},
      {"", {}},
      {"# Keyspace\r\ndb0:keys=3,expires=1,avg_ttl=0\r\ndb3:keys=1,expires=0,avg_ttl=0\r\n",
       {{0, "keys=3,expires=1,avg_ttl=0"}, {3, "keys=1,expires=0,avg_ttl=0"}}},
      {"db12:keys=1\n", {{12, "keys=1"}}},  // no header, bare LF
      {"# Keyspace\r\ndbx:keys=1\r\ndb:keys=1\r\ndb-1:k\r\ndb1\r\ndb 2:k\r\n", {}},
      {"# Keyspace\r\ndb99999999999999999999:keys=1\r\n", {}},         // overflow
      {"db06:keys=1\r\ndb0:keys=2\r\n", {{0, "keys=2"}}},              // one spelling per number
      {"garbage\r\ndb5:keys=2,expires=0", {{5, "keys=2,expires=0"}}},  // no final line end
  };
  // Whole maps are compared, so an entry too many fails just as a missing one does.
  for (const Case& c : cases) EXPECT_EQ(storages::ParseKeyspace(c.info), c.want) << c.info;
}

// The answer is calls minus failed_calls: 3 calls of which 1 failed give 2. The rejected_calls=2
// on the same line is not subtracted, and a line without failed_calls loses nothing.
TEST(ParseCommandCalls, CallsThatRanLessThoseThatFailed) {
  struct Case {
    std::string info;
    // False when the line of the command is there but its numbers are missing, malformed or at
    // odds. One call with two failures would fall below zero and wrap in unsigned arithmetic. No
    // line at all is readable and means zero.
    bool readable;
    uint64_t swaps;
  };
  const Case cases[] = {
      {"# Commandstats\r\ncmdstat_scan:calls=9,usec=1,usec_per_call=0.11,rejected_calls=0,"
       "failed_calls=0\r\n",
       true, 0},  // never swapped
      {"", true, 0},
      {"# Commandstats\r\ncmdstat_swapdb:calls=3,usec=9,usec_per_call=3.00,rejected_calls=2,"
       "failed_calls=1\r\n",
       true, 2},  // a database out of range is a failed call, no swap
      {"cmdstat_swapdb:calls=2,usec=4,usec_per_call=2.00\n", true, 2},  // before Redis 7
      {"cmdstat_swapdbx:calls=5\r\ncmdstat_swapdb:calls=1,failed_calls=0\r\n", true, 1},
      {"cmdstat_swapdb:usec=4\r\n", false, 0},
      {"cmdstat_swapdb:calls=-1,failed_calls=0\r\n", false, 0},
      {"cmdstat_swapdb:calls=1,failed_calls=2\r\n", false, 0},
      {"cmdstat_swapdb:calls=1,failed_calls=x\r\n", false, 0},
      {"cmdstat_restore-asking:calls=7,failed_calls=0\r\n", true, 0},  // another command
  };
  for (const Case& c : cases) {
    // An absent command and an unreadable line both have to turn 99 into 0, so the return value is
    // the only thing that tells them apart.
    uint64_t swaps = 99;
    // The name must match as a whole: where cmdstat_swapdbx comes first, a match by prefix would
    // answer 5 instead of 1.
    EXPECT_EQ(storages::ParseCommandCalls(c.info, "swapdb", &swaps), c.readable) << c.info;
    EXPECT_EQ(swaps, c.swaps) << c.info;
  }
  // A name with a dash, as a resharding's keys arrive.
  uint64_t arrived = 0;
  EXPECT_TRUE(storages::ParseCommandCalls(
      "cmdstat_restore:calls=2\r\ncmdstat_restore-asking:calls=7,failed_calls=1\r\n",
      "restore-asking", &arrived));
  // 7 calls less 1 failed. Taking the line of the shorter name cmdstat_restore would give 2.
  EXPECT_EQ(arrived, 6u);
}

// A field counts only where its name starts it, so xserializedlength:5 is no match. Its value must
// be digits up to the end of the field: 12x is refused and not read as 12.
TEST(ParseSerializedLength, ReadsTheNamedField) {
  struct Case {
    std::string text;
    bool ok;
    uint64_t want;
  };
  const Case cases[] = {
      {"Value at:0x7f refcount:1 encoding:embstr serializedlength:6 lru:1 lru_seconds_idle:2", true,
       6},
      {"Value at:0x7f refcount:1 encoding:quicklist serializedlength:123456 lru:1 ql_nodes:1", true,
       123456},
      {"Value at:0x7f refcount:1 encoding:embstr", false, 0},  // too few fields
      {"Value at:0x7f refcount:1 encoding:x serializedlength:", false, 0},
      {"Value at:0x7f refcount:1 encoding:x serializedlength:-1 lru:1", false, 0},
      {"Value at:0x7f refcount:1 encoding:x serializedlength:12x lru:1", false, 0},
      {"Value at:0x7f xserializedlength:5 encoding:x", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    uint64_t n = 99;
    const storages::Status s = storages::ParseSerializedLength(c.text, &n);
    // An empty text and one that lacks the field fail in the same way as a bad number, each with n
    // set to 0.
    EXPECT_EQ(s.ok(), c.ok) << c.text;
    EXPECT_EQ(n, c.want) << c.text;
  }
}

// What -facts takes from a DEBUG OBJECT reply beside the serialized
// length: the encoding and lru_seconds_idle, each only as a field of its
// own name.
TEST(ParseDebugObject, TheEncodingAndIdleTimeBesideTheLength) {
  struct Case {
    std::string text;
    // Hangs on serializedlength alone. A missing encoding or a bad idle time still leaves the
    // reply readable, but a reply without the length fails, and then the encoding and idle time it
    // did carry are not handed out either.
    bool ok;
    uint64_t serialized;
    std::string encoding;
    // -1 says that no idle time is known: the field is absent, is no number, is negative like -3,
    // or does not fit.
    int64_t idle;
  };
  const Case cases[] = {
      {"Value at:0x7f refcount:1 encoding:embstr serializedlength:6 lru:1 lru_seconds_idle:2", true,
       6, "embstr", 2},
      {"Value at:0x7f refcount:1 encoding:quicklist serializedlength:9 lru:1 lru_seconds_idle:86400 "
       "ql_nodes:1 ql_avg_node:3.00",
       true, 9, "quicklist", 86400},
      {"Value at:0x7f refcount:1 serializedlength:5 lru:1", true, 5, "", -1},
      {"Value at:0x7f refcount:1 xencoding:raw serializedlength:5 lru_seconds_idle:x", true, 5, "",
       -1},
      {"Value at:0x7f encoding:int serializedlength:2 lru_seconds_idle:-3", true, 2, "int", -1},
      {"Value at:0x7f encoding:int serializedlength:2 lru_seconds_idle:99999999999999999999", true,
       2, "int", -1},
      {"Value at:0x7f encoding:int lru_seconds_idle:4", false, 0, "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    storages::DebugObject d;
    // Set to a value that no case expects, so that the -1 has to be written by the parser and
    // cannot be what the struct started with.
    d.idle = 7;
    const storages::Status s = storages::ParseDebugObject(c.text, &d);
    EXPECT_EQ(s.ok(), c.ok);
    EXPECT_EQ(d.serialized, c.serialized);
    EXPECT_EQ(d.encoding, c.encoding);
    EXPECT_EQ(d.idle, c.idle);
  }
}

// A number has exactly one accepted spelling. Signs of plus, blanks, leading zeros and even -0 are
// refused, so no two texts read as the same value.
TEST(ParseNumbers, Strict) {
  uint64_t u = 7;
  int64_t i = 7;
  EXPECT_TRUE(storages::ParseUint64("18446744073709551615", &u));
  EXPECT_EQ(u, std::numeric_limits<uint64_t>::max());
  // 18446744073709551616 is 2^64; arithmetic that wrapped would accept it as 0.
  for (const char* bad : {"", "-1", "+1", " 1", "1 ", "18446744073709551616", "0x10", "01"}) {
    EXPECT_FALSE(storages::ParseUint64(bad, &u)) << bad;
  }
  EXPECT_TRUE(storages::ParseInt64("-2", &i));
  EXPECT_EQ(i, -2);
  // 9223372036854775808 is one past the top of int64_t.
  for (const char* bad : {"", "--1", "9223372036854775808", "1.5", "-01", "-0", "007"}) {
    EXPECT_FALSE(storages::ParseInt64(bad, &i)) << bad;
  }
}

using quarn_test::Array;
using quarn_test::Bulk;
using quarn_test::Int;
using storages::ClusterNode;
using storages::ClusterShard;
using storages::SlotRange;

// Encoded text and not a name: it is passed to SlotsNode as an endpoint to stand for a node whose
// address the server does not know.
const std::string kNil = "$-1\r\n";

// A CLUSTER SLOTS node entry: endpoint, port, and optionally id and metadata.
std::string SlotsNode(const std::string& endpoint, int port, const std::string& id = "",
                      const std::vector<std::string>& meta = {}) {
  // The endpoint is taken as encoded already, while id and meta are encoded here. That is what
  // lets a caller pass kNil where a bulk string would usually stand.
  std::vector<std::string> e = {endpoint, Int(port)};
  // An empty id leaves the element out instead of sending an empty string, which gives the
  // two-element entry of old servers.
  if (!id.empty()) e.push_back(Bulk(id));
  // Names and values alternate in one flat array, so an odd count makes a broken map. Callers that
  // pass meta pass an id too, since without one the metadata would move up into the id's place.
  if (!meta.empty()) {
    std::vector<std::string> m;
    for (const std::string& x : meta) m.push_back(Bulk(x));
    e.push_back(Array(m));
  }
  return Array(e);
}

using quarn_test::Node;

// The reply has one entry for each range, so ranges must be gathered by primary. 0-100 and 200-300
// both belong to aaa and become one shard with its nodes listed once, although an entry of bbb
// stands between them. Shards keep the order in which their primaries first appear.
TEST(ParseClusterSlotsReply, GathersTheRangesOfEachPrimary) {
  struct Case {
    const char* name;
    std::string raw;
    bool ok;
    std::vector<ClusterShard> want;
  };
  const std::string a = SlotsNode(Bulk("10.0.0.1"), 7000, "aaa", {"hostname", "a.redis"});
  const std::string a2 = SlotsNode(Bulk("10.0.0.2"), 7001, "aab", {"ip", "10.0.0.2"});
  const std::string b = SlotsNode(Bulk("10.0.0.3"), 7002, "bbb");
  // The first node of an entry is the primary and those after it are replicas, hence true for na
  // and nb and false for na2. Metadata fills only the field it names.
  const ClusterNode na = Node("aaa", "10.0.0.1", 7000, true, "", "a.redis");
  const ClusterNode na2 = Node("aab", "10.0.0.2", 7001, false, "10.0.0.2");
  const ClusterNode nb = Node("bbb", "10.0.0.3", 7002, true);
  // A nil endpoint is expected as "?" and an empty one as "". The two must stay distinct, because
  // NodeAddress resolves them differently. Any bad entry fails the whole reply, with no shards
  // returned.
  const Case cases[] = {
      {"Redis 7: two ranges of one primary with its replica, and another primary",
       Array({Array({Int(0), Int(100), a, a2}), Array({Int(101), Int(16383), b}),
              Array({Int(200), Int(300), a, a2})}),
       true,
       {{{{0, 100}, {200, 300}}, {na, na2}}, {{{101, 16383}}, {nb}}}},
      {"Redis 3: no node names, primaries told apart by address",
       Array({Array({Int(0), Int(8000), SlotsNode(Bulk("h1"), 1), SlotsNode(Bulk("h2"), 2)}),
              Array({Int(8001), Int(16383), SlotsNode(Bulk("h2"), 3)})}),
       true,
       {{{{0, 8000}}, {Node("", "h1", 1, true), Node("", "h2", 2, false)}},
        {{{8001, 16383}}, {Node("", "h2", 3, true)}}}},
      {"unknown endpoint (nil) and an empty one",
       Array({Array({Int(7), Int(7), SlotsNode(kNil, 1, "x"), SlotsNode(Bulk(""), 2, "y")})}),
       true,
       {{{{7, 7}}, {Node("x", "?", 1, true), Node("y", "", 2, false)}}}},
      {"no slots served at all", Array({}), true, {}},
      {"a slot beyond 16383", Array({Array({Int(0), Int(16384), b})}), false, {}},
      {"a range that ends before it begins", Array({Array({Int(9), Int(8), b})}), false, {}},
      {"a range without a node", Array({Array({Int(0), Int(5)})}), false, {}},
      {"a node without a port", Array({Array({Int(0), Int(5), Array({Bulk("h")})})}), false, {}},
      {"a port beyond 65535",
       Array({Array({Int(0), Int(5), SlotsNode(Bulk("h"), 70000)})}),
       false,
       {}},
      {"metadata that is no map",
       Array({Array({Int(0), Int(5), SlotsNode(Bulk("h"), 1, "x", {"hostname"})})}),
       false,
       {}},
      {"not an array", Bulk("slots"), false, {}},
      {"cut short", Array({Array({Int(0), Int(5), b})}).substr(0, 20), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with a leftover shard: a success has to replace it, not append to it, and a failure
    // has to remove it.
    std::vector<ClusterShard> got = {ClusterShard{}};
    const storages::Status s = storages::ParseClusterSlotsReply(c.raw, &got);
    EXPECT_EQ(s.ok(), c.ok) << s.ToString();
    EXPECT_EQ(got, c.want);
  }
  std::vector<ClusterShard> got;
  const storages::Status s =
      storages::ParseClusterSlotsReply("-CLUSTERDOWN The cluster is down\r\n", &got);
  // The error word at the head of the reply becomes a reason, so a caller need not search the
  // message for it.
  EXPECT_EQ(s.reason(), storages::Status::Reason::kClusterDown);
}

TEST(ParseClusterShardsReply, ReadsSlotsAndNodesSkippingUnknownFields) {
  // Names are encoded here and values arrive encoded, so a value can be a number, an array or
  // another map. The result is flat, two elements for each field.
  auto map = [](const std::vector<std::pair<std::string, std::string>>& fields) {
    std::vector<std::string> e;
    for (const auto& [k, v] : fields) {
      e.push_back(Bulk(k));
      e.push_back(v);
    }
    return Array(e);
  };
  // Port 0 beside tls-port 7443 is a node reached over TLS alone. The unknown field has an array
  // as its value, so skipping must pass over a nested value too.
  const std::string primary = map({{"id", Bulk("p1")},
                                   {"port", Int(0)},
                                   {"tls-port", Int(7443)},
                                   {"ip", Bulk("10.1.1.1")},
                                   {"endpoint", Bulk("p.redis")},
                                   {"hostname", Bulk("p.redis")},
                                   {"role", Bulk("master")},
                                   {"replication-offset", Int(72156)},
                                   {"health", Bulk("online")},
                                   {"shiny-new-field", Array({Int(1)})}});
  // Has no tls-port and no hostname, so absent fields are tried as well. Its health takes it
  // offline but does not drop it from the shard.
  const std::string failed = map({{"id", Bulk("r1")},
                                  {"port", Int(7001)},
                                  {"ip", Bulk("10.1.1.2")},
                                  {"endpoint", Bulk("10.1.1.2")},
                                  {"role", Bulk("replica")},
                                  {"health", Bulk("failed")}});
  ClusterNode p = Node("p1", "p.redis", 0, true, "10.1.1.1", "p.redis");
  p.tls_port = 7443;
  ClusterNode r = Node("r1", "10.1.1.2", 7001, false, "10.1.1.2");
  r.tls_port = 0;
  r.online = false;
  std::vector<ClusterShard> got;
  storages::Status s = storages::ParseClusterShardsReply(
      Array({map({{"slots", Array({Int(0), Int(99), Int(200), Int(16383)})},
                  {"nodes", Array({primary, failed})}}),
             map({{"slots", Array({})}, {"nodes", Array({})}})}),
      &got);
  ASSERT_TRUE(s.ok()) << s.ToString();
  // The flat slot list is read in pairs: 0, 99, 200, 16383 become 0-99 and 200-16383. A shard with
  // neither slots nor nodes is kept as an empty one.
  const std::vector<ClusterShard> want = {{{{0, 99}, {200, 16383}}, {p, r}}, {{}, {}}};
  EXPECT_EQ(got, want);

  for (const std::string& bad : {
           Array({Array({Bulk("slots")})}),                     // a map cut in half
           Array({map({{"slots", Array({Int(0)})}})}),          // a range without its end
           Array({map({{"slots", Array({Int(5), Int(4)})}})}),  // backwards
           Array({map({{"nodes", Array({map({{"port", Bulk("1")}})})}})}),  // a port as text
           Array({map({{"nodes", Bulk("none")}})}),
       }) {
    // Refilled for each bad reply, so that finding it empty proves that this call cleared it.
    got = {ClusterShard{}};
    EXPECT_FALSE(storages::ParseClusterShardsReply(bad, &got).ok()) << bad;
    EXPECT_TRUE(got.empty());
  }
}

}  // namespace
}  // namespace quarn
