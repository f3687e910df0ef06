// The bounds every reply keeps, read on its bytes before the reply reader
// buffers them, and the strict reading of the numbers inside replies.
#include "storages/redis.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using storages::ReplyFrame;
using storages::Status;

// n items of ":1\r\n".
std::string Integers(size_t n) {
  std::string s;
  s.reserve(n * 4);
  for (size_t i = 0; i < n; ++i) s += ":1\r\n";
  return s;
}

TEST(ReplyFrame, HeadersAreReadStrictlyAndWithinTheirBounds) {
  struct Case {
    std::string name;
    std::string raw;
    std::string error;  // empty: read without a failure (whole or not)
    Status::Reason reason = Status::Reason::kNone;
  };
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
      if (slice == 1 && c.raw.size() > 4096) continue;  // one such run says enough
      ReplyFrame frame;
      Status s;
      for (size_t at = 0; at < c.raw.size() && s.ok(); at += slice) {
        s = frame.Scan(c.raw.data() + at, std::min(slice, c.raw.size() - at));
      }
      if (c.error.empty()) {
        EXPECT_TRUE(s.ok()) << slice << ": " << s.ToString();
      } else {
        EXPECT_EQ(s.code(), Status::Code::kProtocol) << slice << ": " << s.ToString();
        EXPECT_NE(s.ToString().find(c.error), std::string::npos) << slice << ": " << s.ToString();
        EXPECT_EQ(s.reason(), c.reason) << slice;
      }
    }
  }
}

TEST(ReplyFrame, OneReplyHoldsAtMost1GiB) {
  // Two bulk strings of 512 MB in one reply: the second header is refused
  // before its bytes come. The same two as replies of their own are read.
  for (const bool one_reply : {true, false}) {
    SCOPED_TRACE(one_reply ? "in one reply" : "as two replies");
    ReplyFrame frame;
    const std::string header = "$536870912\r\n";
    const std::string chunk(1 << 20, 'x');
    if (one_reply) {
      ASSERT_TRUE(frame.Scan("*2\r\n", 4).ok());
    }
    ASSERT_TRUE(frame.Scan(header.data(), header.size()).ok());
    for (int i = 0; i < 512; ++i) {
      ASSERT_TRUE(frame.Scan(chunk.data(), chunk.size()).ok());
    }
    ASSERT_TRUE(frame.Scan("\r\n", 2).ok());
    const Status s = frame.Scan(header.data(), header.size());
    if (one_reply) {
      EXPECT_NE(s.ToString().find("more than 1073741824 bytes in one reply"), std::string::npos)
          << s.ToString();
    } else {
      EXPECT_TRUE(s.ok()) << s.ToString();
    }
  }
}

TEST(ReplyFrame, TheParseHelpersKeepTheBounds) {
  uint64_t cursor = 7;
  std::vector<std::string> keys;
  const Status s =
      storages::ParseScanReply("*2\r\n$1\r\n0\r\n*1\r\n$1099511627776\r\nab", &cursor, &keys);
  EXPECT_NE(s.ToString().find("a bulk string of 1099511627776 bytes"), std::string::npos)
      << s.ToString();
  EXPECT_EQ(cursor, 7u);
  EXPECT_TRUE(keys.empty());
}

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
    uint64_t n = 99;
    const Status s = storages::ParseSerializedLength(
        "Value at:0x7f refcount:1 encoding:raw serializedlength:" + c.value + " lru:1", &n);
    EXPECT_EQ(s.code(), c.code) << s.ToString();
    EXPECT_EQ(n, c.want);
    if (c.code == Status::Code::kProtocol) {
      EXPECT_NE(s.ToString().find("more than any key holds"), std::string::npos) << s.ToString();
    }
  }
}

}  // namespace
