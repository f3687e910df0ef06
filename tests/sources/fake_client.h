// A client of the scripted fake server, for the sources' tests.
#ifndef QUARN_TESTS_SOURCES_FAKE_CLIENT_H_
#define QUARN_TESTS_SOURCES_FAKE_CLIENT_H_

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "storages/redis.h"
#include "tests/harness.h"

namespace quarn_test {

// Connects to fake (with AUTH when password is not empty); null, with a
// test failure, when that fails.
inline std::unique_ptr<storages::RedisClient> Connect(FakeServer& fake,
                                                     const std::string& password = "") {
  storages::ConnectOptions connect;
  connect.timeout = std::chrono::seconds(5);  // against a hang, never reached when all is well
  std::unique_ptr<storages::RedisClient> client;
  const storages::Status s =
      storages::RedisClient::NewRedisClient("127.0.0.1", fake.port(), password, &client, connect);
  EXPECT_TRUE(s.ok()) << s.ToString();
  return client;
}

}  // namespace quarn_test

#endif  // QUARN_TESTS_SOURCES_FAKE_CLIENT_H_
