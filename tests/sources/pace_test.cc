// The pace's probe against a real server at its connection limit: the
// refusal is named, and the sweep goes on unpaced.
#include "sources/pace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "storages/redis.h"
#include "tests/harness.h"

namespace {

using quarn::Pace;
using storages::RedisClient;
using storages::Status;

TEST(PaceProbe, AServerAtMaxclientsIsNamedAndTheSweepGoesUnpaced) {
  // The seeding connection and the sweep's take the two places.
  quarn_test::RedisServer server({"maxclients 2", "user sweeper on >pw ~* +@all"});
  for (const std::string user : {"", "sweeper"}) {
    SCOPED_TRACE(user.empty() ? "no AUTH" : "with AUTH");
    storages::ConnectOptions options;
    options.user = user;
    std::unique_ptr<RedisClient> sweep;
    ASSERT_TRUE(RedisClient::NewRedisClient("127.0.0.1", server.port(), user.empty() ? "" : "pw",
                                            &sweep, options)
                    .ok());
    ASSERT_TRUE(sweep->Ping().ok());
    std::unique_ptr<Pace> pace;
    std::string note;
    const Status s = Pace::StartOrGoUnpaced(*sweep, std::chrono::milliseconds(2), 64, &pace, &note);
    EXPECT_TRUE(s.ok()) << s.ToString();
    EXPECT_EQ(pace, nullptr);
    EXPECT_EQ(note,
              "the server refused the latency probe's connection (ERR max number of clients "
              "reached): the pace is not adapted to other clients' latency");
    EXPECT_TRUE(sweep->Ping().ok());
  }
}

}  // namespace
