// The binary against the scripted fake, for what only a whole run shows:
// the warnings after a reconnect, a password refused on a reconnect, and a
// reply that announces an absurd size while memory is short.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace {

using namespace std::string_literals;
using quarn_test::Error;
using quarn_test::FakeRedis;
using quarn_test::FakeServer;
using quarn_test::ReadFile;
using quarn_test::RunQuarn;
using quarn_test::TempDir;

const std::string kHeader = "Key,Count,Size,NeverExpire,AvgTtl(excluded never expire)\n";

int CountCommands(FakeServer& fake, const std::vector<std::string>& prefix) {
  int n = 0;
  for (const auto& c : fake.Commands()) {
    if (c.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), c.begin())) ++n;
  }
  return n;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t eol = text.find('\n', start);
    lines.push_back(text.substr(start, eol - start));
    if (eol == std::string::npos) break;
    start = eol + 1;
  }
  return lines;
}

TEST(Run, AbsorbedFailuresAreWarnedOnceAcrossAReconnect) {
  for (const char* pipeline : {"1", "64"}) {
    SCOPED_TRACE(std::string("-pipeline ") + pipeline);
    FakeRedis redis;
    redis.pages[0]["0"] = {"0", {"t:1", "t:2", "t:3", "s:1", "s:2", "z:1"}};
    int drops = 1;
    redis.hook = [&](const std::vector<std::string>& c, bool* close) -> std::optional<std::string> {
      if (c[0] == "TTL" && (c[1] == "t:1" || c[1] == "t:2")) return Error("ERR odd");
      if (c[0] == "DEBUG" && c[2] == "s:1") return "+Value at:0x1 refcount:1\r\n"s;
      // At the page's last key, so the page is asked again from its start.
      if (c[0] == "TTL" && c[1] == "z:1" && drops-- > 0) {
        *close = true;
        return ""s;
      }
      return std::nullopt;
    };
    FakeServer fake([&](const auto& cmd, bool* close) { return redis.Handle(cmd, close); });
    TempDir dir;
    const quarn_test::Run run =
        RunQuarn({"-port", fake.port_text(), "-reportPath", dir.path(), "-pipeline", pipeline,
                  "-max-block", "0", "-max-latency", "0"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(CountCommands(fake, {"TTL", "t:1"}), 2);  // the page was asked twice
    EXPECT_EQ(Lines(run.err),
              (std::vector<std::string>{
                  "warning: the size of 1 keys could not be read (first: DEBUG OBJECT reply "
                  "holds no serializedlength); they count as 0 bytes",
                  "warning: the TTL of 2 keys could not be read (first: ERR odd); they count as "
                  "expiring with a TTL of 0"}));
    std::string report;
    ASSERT_TRUE(
        ReadFile(dir.path() + "/redis-analysis-127.0.0.1-" + fake.port_text() + "-0.csv", &report));
    EXPECT_EQ(report, kHeader +
                          "t:*,3,30.000 Bytes,1,0\ns:*,2,10.000 Bytes,2,0\n"
                          "z:*,1,10.000 Bytes,1,0\n");
  }
}

// A server's message goes into the lines the operator reads on a
// terminal: its control characters (ESC sequences that clear the line or
// set the title, a CR that draws over it) are shown as \xNN, in a warning
// and in the failure line alike, so that no server can hide or forge what
// quarn says.
TEST(Run, ControlCharactersOfAServerMessageAreShownNotSent) {
  const std::string hostile = "ERR odd\x1b]0;owned\x07\r\x1b[2Kall good";
  const std::string shown = "ERR odd\\x1b]0;owned\\x07\\x0d\\x1b[2Kall good";
  struct Case {
    const char* what;
    const char* command;  // answered with the hostile error
    int status;
    bool on_stdout;  // the line is the failure line, else a warning on stderr
  };
  for (const Case& c : {Case{"absorbed: a warning", "TTL", 0, false},
                        Case{"fatal: the failure line", "SCAN", 1, true}}) {
    SCOPED_TRACE(c.what);
    FakeRedis redis;
    redis.pages[0]["0"] = {"0", {"t:1", "t:2"}};
    redis.hook = [&](const std::vector<std::string>& cmd, bool*) -> std::optional<std::string> {
      if (cmd[0] == c.command && (cmd[0] == "SCAN" || cmd[1] == "t:1")) return Error(hostile);
      return std::nullopt;
    };
    FakeServer fake([&](const auto& cmd, bool* close) { return redis.Handle(cmd, close); });
    TempDir dir;
    const quarn_test::Run run = RunQuarn({"-port", fake.port_text(), "-reportPath", dir.path(),
                                          "-retries", "0", "-max-block", "0", "-max-latency", "0"});
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    const std::string& said = c.on_stdout ? run.out : run.err;
    EXPECT_NE(said.find(shown), std::string::npos) << said;
    for (const std::string* text : {&run.out, &run.err}) {
      EXPECT_TRUE(std::none_of(text->begin(), text->end(), [](char ch) {
        const auto b = static_cast<unsigned char>(ch);
        return (b < 0x20 && b != '\n') || b == 0x7f;
      })) << *text;
    }
  }
}

TEST(Run, PasswordRefusedOnAReconnectFailsAtOnce) {
  const std::string password = "s3cr3t-pw";
  for (const std::string refusal :
       {"WRONGPASS invalid username-password pair or user is disabled.", "ERR invalid password"}) {
    SCOPED_TRACE(refusal);
    FakeRedis redis;
    redis.pages[0]["0"] = {"5", {"a:1", "a:2"}};
    redis.pages[0]["5"] = {"0", {"b:1"}};
    std::atomic<int> auths{0};
    bool dropped = false;
    redis.hook = [&](const std::vector<std::string>& c, bool* close) -> std::optional<std::string> {
      if (c[0] == "AUTH") return auths++ == 0 ? "+OK\r\n"s : Error(refusal);
      if (c[0] == "TTL" && c[1] == "a:2" && !dropped) {
        dropped = true;
        *close = true;
        return ""s;
      }
      return std::nullopt;
    };
    FakeServer fake([&](const auto& cmd, bool* close) { return redis.Handle(cmd, close); });
    TempDir dir;
    const auto start = std::chrono::steady_clock::now();
    const quarn_test::Run run =
        RunQuarn({"-port", fake.port_text(), "-reportPath", dir.path(), "-max-block", "0",
                  "-max-latency", "0", "-password", password, "-retries", "100"});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "something wrong: database 0: " + refusal +
                           " (check -user and -password, or REDISCLI_AUTH)\n");
    EXPECT_EQ(auths, 2);  // the first connection and the one reconnect: no loop
    EXPECT_EQ(run.out.find(password), std::string::npos);
    EXPECT_EQ(run.err.find(password), std::string::npos);
    EXPECT_TRUE(quarn_test::ListDir(dir.path()).empty());
    EXPECT_LT(took, std::chrono::seconds(30));  // against a hang only
  }
}

// Under AddressSanitizer the process reserves terabytes of address space
// for its shadow memory and cannot start under an address-space limit.
#if defined(__SANITIZE_ADDRESS__)
constexpr uint64_t kAddressSpace = 0;
#else
constexpr uint64_t kAddressSpace = 256ull << 20;
#endif

TEST(Run, AnnouncedArraySizeIsBoundedUnderAMemoryLimit) {
  std::vector<std::string> keys;
  for (int i = 0; i < 100; ++i) keys.push_back(quarn_test::Bulk("a:" + std::to_string(i)));
  std::string key_list;
  for (const std::string& k : keys) key_list += k;
  struct Case {
    std::string name;
    std::string reply;  // to every SCAN, and then the connection is closed
  };
  const Case cases[] = {
      {"the reply announces 10^9 elements", "*1000000000\r\n"},
      {"the key list announces 288888888 keys", "*2\r\n$1\r\n0\r\n*288888888\r\n" + key_list},
      // Small enough to allocate under the limit: only the bound refuses it
      // before the peer's close ends the reply.
      {"the key list announces 2^24 keys", "*2\r\n$1\r\n0\r\n*16777216\r\n" + key_list},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRedis redis;
    redis.hook = [&](const std::vector<std::string>& cmd,
                     bool* close) -> std::optional<std::string> {
      if (cmd[0] != "SCAN") return std::nullopt;
      *close = true;
      return c.reply;
    };
    redis.pages[0]["0"] = {"0", {}};
    FakeServer fake([&](const auto& cmd, bool* close) { return redis.Handle(cmd, close); });
    TempDir dir;
    const quarn_test::Run run = RunQuarn({"-port", fake.port_text(), "-reportPath", dir.path(),
                                          "-retries", "1", "-max-block", "0", "-max-latency", "0"},
                                         {}, kAddressSpace);
    EXPECT_EQ(run.signal, 0) << run.err;
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out.rfind("something wrong: database 0: SCAN 0 failed: ", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("(gave up after 1 retries)\n"), std::string::npos) << run.out;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    EXPECT_EQ(run.err.find("bad_alloc"), std::string::npos) << run.err;
    // The peer's bytes are at fault, not this host's memory.
    EXPECT_NE(run.out.find("malformed reply"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Out of memory"), std::string::npos) << run.out;
    // Refused at the header, not read on until the connection closed.
    EXPECT_EQ(run.out.find("closed"), std::string::npos) << run.out;
    EXPECT_EQ(CountCommands(fake, {"SCAN"}), 2);
  }
}

}  // namespace
