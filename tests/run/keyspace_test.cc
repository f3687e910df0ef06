// The keyspace changing under a whole run, or left behind, in ways no
// reply tells of.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness.h"

namespace {

using quarn_test::QuarnProcess;
using quarn_test::RedisServer;
using quarn_test::TempDir;

std::string Read(const std::string& path) {
  std::string text;
  EXPECT_TRUE(quarn_test::ReadFile(path, &text)) << path;
  return text;
}

// Whether the server has answered any SCAN since it started.
bool Scanned(RedisServer& server) {
  return quarn_test::ReplyText(server.Command({"INFO", "commandstats"})).find("cmdstat_scan:") !=
         std::string::npos;
}

TEST(Keyspace, ASwapOfDatabasesUnderTheWalkHasTheDatabaseSweptAgain) {
  // SWAPDB gives quarn's connection the other database's keys under its
  // cursor: the walk goes on in that database's table, and its count held
  // keys of both (and missed some of each) with status 0.
  RedisServer server;
  quarn_test::Ok(server, {"DEBUG", "POPULATE", "20000", "a:"});
  quarn_test::Ok(server, {"SELECT", "1"});
  quarn_test::Ok(server, {"DEBUG", "POPULATE", "5000", "b:"});
  quarn_test::Ok(server, {"SELECT", "0"});
  TempDir dir;
  QuarnProcess quarn({"-port", server.port_text(), "-reportPath", dir.path(), "-rate", "10000",
                      "-format", "csv,json"});
  // Database 0 takes two seconds at this rate; it is swapped once walked.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Scanned(server) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(Scanned(server)) << "the walk never began";
  quarn_test::Ok(server, {"SWAPDB", "0", "1"});
  const quarn_test::Run run = quarn.Wait();
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.err.find("database 0: swept again from the start: SWAPDB ran during the walk"),
            std::string::npos)
      << run.err;
  // The reports are those of a run over the swapped keyspace, left alone.
  TempDir still;
  const quarn_test::Run again =
      quarn_test::RunQuarn({"-port", server.port_text(), "-reportPath", still.path()});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  const std::string file = "/redis-analysis-127.0.0.1-" + server.port_text();
  const std::string name = dir.path() + file;
  for (const char* db : {"-0.csv", "-1.csv"}) {
    EXPECT_EQ(Read(name + db), Read(still.path() + file + db)) << db;
  }
  EXPECT_NE(Read(name + "-0.csv").find("\nb:*,5000,"), std::string::npos);
  EXPECT_NE(Read(name + "-1.csv").find("\na:*,20000,"), std::string::npos);
  const nlohmann::json report = nlohmann::json::parse(Read(name + ".json"));
  ASSERT_EQ(report["databases"].size(), 2u);
  for (const auto& [db, keys] : {std::pair{0, 5000}, std::pair{1, 20000}}) {
    SCOPED_TRACE("database " + std::to_string(db));
    EXPECT_EQ(report["databases"][db]["keys"], keys) << "the server's count after the swap";
    EXPECT_EQ(report["databases"][db]["matched"], keys);
  }
}

TEST(Keyspace, AReplicaCutOffFromItsPrimaryIsSaidToBeStale) {
  // A replica whose link is down still answers with what it held: the
  // reports are right of the replica and stale of the data, and the run
  // ended 0 without a word.
  RedisServer primary({"repl-diskless-sync-delay 0"});
  quarn_test::Ok(primary, {"SET", "user:2", "v"});
  RedisServer replica({"replica-read-only no"});
  quarn_test::Ok(replica, {"SET", "user:1", "v"});
  const std::string warning =
      "warning: the server is a replica whose link to its primary was down when a database was "
      "swept";
  struct Case {
    std::string name;
    std::vector<std::string> replicaof;  // empty: stays a primary
    bool stale;
  };
  quarn_test::RefusingPort gone;
  const Case cases[] = {
      {"a primary", {}, false},
      {"a replica of a primary that answers", {"127.0.0.1", primary.port_text()}, false},
      {"a replica of a primary that is gone", {"127.0.0.1", std::to_string(gone.port())}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.replicaof.empty()) {
      quarn_test::Ok(replica, {"REPLICAOF", c.replicaof[0], c.replicaof[1]});
      // Linked, or given up on the first connect.
      const std::string want = c.stale ? "master_link_status:down" : "master_link_status:up";
      const auto linked = [&] {
        return quarn_test::ReplyText(replica.Command({"INFO", "replication"})).find(want) !=
               std::string::npos;
      };
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!linked() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ASSERT_TRUE(linked()) << want;
    }
    TempDir dir;
    const quarn_test::Run run =
        quarn_test::RunQuarn({"-port", replica.port_text(), "-reportPath", dir.path()});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err.find(warning) != std::string::npos, c.stale) << run.err;
    if (c.stale) {
      EXPECT_NE(run.err.find("the reports are of the keys it held, which may be stale"),
                std::string::npos)
          << run.err;
    }
    EXPECT_NE(Read(dir.path() + "/redis-analysis-127.0.0.1-" + replica.port_text() + "-0.csv")
                  .find("\nuser:*,"),
              std::string::npos);
  }
}

// A replica that never reached its primary lists no database: with no walk
// to read its link, the run said "the server holds no keys" with status 0
// and not a word of the keys its primary holds.
TEST(Keyspace, AReplicaThatNeverSyncedIsNotTakenForAnEmptyServer) {
  quarn_test::RefusingPort gone;
  RedisServer replica({"replicaof 127.0.0.1 " + std::to_string(gone.port())});
  const auto down = [&] {
    return quarn_test::ReplyText(replica.Command({"INFO", "replication"}))
               .find("master_link_status:down") != std::string::npos;
  };
  ASSERT_TRUE(down());
  TempDir dir;
  const quarn_test::Run run = quarn_test::RunQuarn(
      {"-port", replica.port_text(), "-reportPath", dir.path(), "-max-latency", "0"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err.rfind("warning: the server is a replica whose link to its primary is down", 0),
            0u)
      << run.err;
  EXPECT_NE(run.err.find("it lists no keys: it may not have synced yet, and the reports hold none "
                         "of its primary's keys\n"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("nothing to report: the server holds no keys"), std::string::npos)
      << run.err;
}

// A field of a command's line in INFO commandstats ("calls",
// "rejected_calls"), 0 before the command was first asked for.
uint64_t CommandStat(RedisServer& server, const std::string& command, const std::string& field) {
  const std::string info = quarn_test::ReplyText(server.Command({"INFO", "commandstats"}));
  const size_t line = info.find("cmdstat_" + command + ":");
  if (line == std::string::npos) return 0;
  const size_t at = info.find(field + "=", line);
  if (at == std::string::npos || at > info.find('\n', line)) return 0;
  return std::stoull(info.substr(at + field.size() + 1));
}

// A replica told not to serve stale data answers MASTERDOWN to every key
// while its link is down. The keys asked about in a blip of the link were
// counted as expiring at once (and as 0 bytes), under a warning, in a
// report of status 0; they are asked again once the replica answers.
TEST(Keyspace, AReplicaThatStopsServingForABlipOfItsLinkIsWaitedFor) {
  RedisServer primary({"repl-diskless-sync-delay 0"});
  constexpr int kKeys = 1500;
  std::string seed;
  for (int i = 0; i < kKeys; ++i) {
    const std::string key = "a:" + std::to_string(i);
    quarn_test::AppendCommand({"SET", key, "v"}, &seed);
    if (i % 3 == 0) quarn_test::AppendCommand({"EXPIRE", key, "100000"}, &seed);
  }
  quarn_test::PipeCommands(primary.port(), seed);
  RedisServer replica({"replica-serve-stale-data no"});
  quarn_test::Ok(replica, {"REPLICAOF", "127.0.0.1", primary.port_text()});
  const auto link = [&](const char* status) {
    return quarn_test::ReplyText(replica.Command({"INFO", "replication"}))
               .find(std::string("master_link_status:") + status) != std::string::npos;
  };
  const auto wait = [](const std::function<bool()>& done, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << what;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  wait([&] { return link("up") && replica.Command({"DBSIZE"})->integer == kKeys; }, "synced");

  TempDir dir;
  // About three seconds of sweep, and retries enough to outlast the blip;
  // one request at a time, so that a page is answered whole before the
  // next SCAN, which the replica refuses too.
  QuarnProcess quarn({"-port", replica.port_text(), "-reportPath", dir.path(), "-format", "csv",
                      "-rate", "500", "-retries", "10", "-pipeline", "1"});
  wait([&] { return CommandStat(replica, "ttl", "calls") > 100; }, "the sweep began");
  // Its next link to the primary fails to authenticate.
  quarn_test::Ok(replica, {"CONFIG", "SET", "masteruser", "nosuch"});
  quarn_test::Ok(replica, {"CONFIG", "SET", "masterauth", "nothing"});
  replica.Command({"CLIENT", "KILL", "TYPE", "master"});
  // The first request refused may be a key's TTL or the next page's SCAN,
  // as the blip falls; both are asked again.
  wait(
      [&] {
        return CommandStat(replica, "ttl", "rejected_calls") +
                   CommandStat(replica, "scan", "rejected_calls") >
               0;
      },
      "a request was refused");
  ASSERT_LT(CommandStat(replica, "ttl", "calls"), static_cast<uint64_t>(kKeys)) << "mid-sweep";
  quarn_test::Ok(replica, {"CONFIG", "SET", "masteruser", ""});
  quarn_test::Ok(replica, {"CONFIG", "SET", "masterauth", ""});
  wait([&] { return link("up"); }, "the link came back");
  const quarn_test::Run run = quarn.Wait();
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err.find("could not be read"), std::string::npos) << run.err;
  const std::vector<std::vector<std::string>> rows = quarn_test::ParseCsv(
      Read(dir.path() + "/redis-analysis-127.0.0.1-" + replica.port_text() + "-0.csv"));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][0], "a:*");
  EXPECT_EQ(rows[1][1], std::to_string(kKeys));
  EXPECT_EQ(rows[1][3], std::to_string(kKeys - (kKeys + 2) / 3)) << "never expire";
}

// Seeds n keys PREFIX0..PREFIXn-1 (and a value) on the primary of each
// one's slot, through redis-cli --pipe on each primary.
void SeedCluster(quarn_test::RedisCluster& cluster, const std::string& prefix, int n) {
  std::vector<std::string> resp(cluster.primaries());
  for (int i = 0; i < n; ++i) {
    const std::string key = prefix + std::to_string(i);
    quarn_test::AppendCommand({"SET", key, "v"}, &resp[cluster.ShardOf(quarn_test::KeySlot(key))]);
  }
  for (size_t p = 0; p < cluster.primaries(); ++p) {
    quarn_test::PipeCommands(cluster.primary(p).port(), resp[p]);
  }
}

// Moves every key of slot from the primary of shard from to that of shard
// to, as a resharding does (SETSLOT IMPORTING and MIGRATING, MIGRATE in
// batches, SETSLOT NODE on every primary).
void MoveSlot(quarn_test::RedisCluster& cluster, uint16_t slot, size_t from, size_t to) {
  RedisServer& source = cluster.primary(from);
  RedisServer& target = cluster.primary(to);
  const std::string source_id = quarn_test::ReplyText(source.Command({"CLUSTER", "MYID"}));
  const std::string target_id = quarn_test::ReplyText(target.Command({"CLUSTER", "MYID"}));
  const std::string number = std::to_string(slot);
  quarn_test::Ok(target, {"CLUSTER", "SETSLOT", number, "IMPORTING", source_id});
  quarn_test::Ok(source, {"CLUSTER", "SETSLOT", number, "MIGRATING", target_id});
  while (true) {
    const quarn_test::Reply keys = source.Command({"CLUSTER", "GETKEYSINSLOT", number, "200"});
    ASSERT_EQ(keys->type, REDIS_REPLY_ARRAY);
    if (keys->elements == 0) break;
    std::vector<std::string> migrate = {"MIGRATE", "127.0.0.1", target.port_text(), "", "0",
                                        "5000",    "KEYS"};
    for (size_t k = 0; k < keys->elements; ++k) {
      migrate.emplace_back(keys->element[k]->str, keys->element[k]->len);
    }
    quarn_test::Ok(source, migrate);
  }
  for (size_t p = 0; p < cluster.primaries(); ++p) {
    quarn_test::Ok(cluster.primary(p), {"CLUSTER", "SETSLOT", number, "NODE", target_id});
  }
}

// A hash tag whose keys fall into slot.
std::string TagOfSlot(uint16_t slot) {
  for (int n = 0;; ++n) {
    const std::string tag = "{t" + std::to_string(n) + "}";
    if (quarn_test::KeySlot(tag) == slot) return tag;
  }
}

TEST(Keyspace, KeysMovedBetweenShardsUnderTheSweepHaveItSweptAgain) {
  // A resharding moves keys from one shard to another while both are
  // swept: some were counted on both, others on neither, and a shard
  // followed by its first slot, once that slot had moved, was swept on the
  // other shard's node while its own went unswept, all with status 0.
  struct Case {
    std::string name;
    bool first_slot;  // the slot moved is the first of its shard's
  };
  const Case cases[] = {{"a slot inside a shard's ranges", false},
                        {"the first slot of a shard", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quarn_test::RedisCluster cluster(3, 0);
    SeedCluster(cluster, "k:", 15000);
    const uint16_t slot =
        c.first_slot ? static_cast<uint16_t>(cluster.FirstSlot(1)) : quarn_test::KeySlot("{moved}");
    const size_t from = cluster.ShardOf(slot);
    const std::string tag = c.first_slot ? TagOfSlot(slot) : "{moved}";
    SeedCluster(cluster, tag + ":", 3000);  // one slot of many keys
    TempDir dir;
    QuarnProcess quarn(
        {"-port", cluster.primary(0).port_text(), "-reportPath", dir.path(), "-rate", "4000"});
    // Each shard takes two seconds at this rate; the slot moves half-way
    // through its shard's walk, and the other's.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Scanned(cluster.primary(from)) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(Scanned(cluster.primary(from))) << "the walk never began";
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    MoveSlot(cluster, slot, from, (from + 1) % cluster.primaries());
    const quarn_test::Run run = quarn.Wait();
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.err.find("database 0: swept again from the start: keys moved between the "
                           "cluster's shards during the sweep"),
              std::string::npos)
        << run.err;
    const std::string report =
        Read(dir.path() + "/redis-analysis-127.0.0.1-" + cluster.primary(0).port_text() + "-0.csv");
    EXPECT_NE(report.find("\nk:*,15000,"), std::string::npos) << report;
    EXPECT_NE(report.find("\n" + tag + ":*,3000,"), std::string::npos) << report;
  }
}

}  // namespace
