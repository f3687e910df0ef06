// Hostile replies against the whole binary, under an address-space limit:
// each ends the run with status 1, one line that says what was wrong and
// no report, in bounded memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace {

using namespace std::string_literals;
using quarn_test::FakeRedis;
using quarn_test::FakeServer;
using quarn_test::TempDir;

// Under AddressSanitizer the process reserves terabytes of address space
// for its shadow memory and cannot start under an address-space limit.
constexpr uint64_t kAddressSpace = quarn_test::kSanitized ? 0 : 512ull << 20;
// More than the limit: a client that buffers what a header announces runs
// out of memory long before the stream ends.
constexpr size_t kStream = 640u << 20;

TEST(HostileReplies, EndTheRunInBoundedMemory) {
  struct Case {
    std::string name;
    std::string command;  // the requests answered (about key a:2 when they name a key)...
    std::function<std::string()> reply;  // ...with this, built when asked for
    bool close;
    std::string in_line;
  };
  const std::vector<Case> cases = {
      {"a bulk string of 2^40 bytes that streams", "SCAN",
       [] { return "$1099511627776\r\n" + std::string(kStream, 'x'); }, false,
       "SCAN 0 failed: malformed reply: a bulk string of 1099511627776 bytes, more than the "
       "536870912 a server sends"},
      {"a status line that never ends", "TTL", [] { return "+" + std::string(kStream, 'x'); },
       false, "TTL failed: malformed reply: a line of more than 1048576 bytes"},
      {"a serialized length of 2^64 - 1", "DEBUG",
       [] { return quarn_test::DebugReply(18446744073709551615ull); }, false,
       "DEBUG OBJECT failed: DEBUG OBJECT reply holds a serializedlength of "
       "18446744073709551615, more than any key holds"},
      {"an integer reply out of range", "TTL", [] { return ":99999999999999999999\r\n"s; }, false,
       "TTL failed: malformed reply: an integer that is unreadable or out of range: "
       "\"99999999999999999999\""},
      {"a reply cut short", "TTL", [] { return "$100\r\nab"s; }, true,
       "TTL failed: connection closed"},
      {"an HTTP server", "INFO",
       [] { return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"s; }, true,
       "the server does not speak the Redis protocol (it answered in HTTP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRedis redis;
    redis.pages[0]["0"] = {"0", {"a:1", "a:2"}};
    redis.hook = [&](const std::vector<std::string>& cmd,
                     bool* close) -> std::optional<std::string> {
      if (cmd[0] != c.command || (cmd[0] == "DEBUG" && cmd.back() != "a:2")) return std::nullopt;
      *close = c.close;
      return c.reply();
    };
    FakeServer fake([&](const auto& cmd, bool* close) { return redis.Handle(cmd, close); });
    TempDir dir;
    const quarn_test::Run run =
        quarn_test::RunQuarn({"-port", fake.port_text(), "-reportPath", dir.path(), "-retries", "1",
                              "-max-block", "0", "-max-latency", "0"},
                             {}, kAddressSpace);
    EXPECT_EQ(run.signal, 0) << run.err;
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.out.rfind("something wrong: ", 0), 0u) << run.out;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    EXPECT_NE(run.out.find(c.in_line), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find("bad_alloc"), std::string::npos) << run.err;
    EXPECT_TRUE(quarn_test::ListDir(dir.path()).empty());
    if (!quarn_test::kSanitized) {
      // Refused at the header: nothing of what it announced was held.
      EXPECT_LT(run.max_rss_kb, 64 * 1024);
    }
  }
}

}  // namespace
