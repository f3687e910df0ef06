// Sweeps of a Redis Cluster against real clusters that the tests form on
// loopback: the merged report against an independent computation over the
// primaries' keys, sweeps on replicas, a node swept alone, a failover while
// a shard is being swept, and a shard that no node serves any more.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "analysis.h"
#include "examples/build/options.h"
#include "reports/report.h"
#include "sources/pace.h"
#include "storages/redis.h"
#include "tests/harness.h"
#include "tests/parse_options.h"
#include "tests/storages/cluster_node.h"
#include "util.h"

namespace {

using quarn_test::Exists;
using quarn_test::ReadFile;
using quarn_test::RedisCluster;
using quarn_test::RedisServer;
using quarn_test::Reply;
using quarn_test::RunQuarn;
using quarn_test::TempDir;

// What a report must say about one group, worked out apart from the tool.
struct Expected {
  uint64_t count = 0;
  uint64_t size = 0;
  uint64_t never_expire = 0;
  quarn::uint128 ttl_before = 0;  // TTLs read before the run...
  quarn::uint128 ttl_after = 0;   // ...and after it
};
using ExpectedGroups = std::map<std::string, Expected>;

// The group of a key by the plainest reading of the rule for "#,:".
std::optional<std::string> NaiveGroup(const std::string& key) {
  const size_t at = key.find_first_of("#:");
  if (at == std::string::npos) return std::nullopt;
  return key.substr(0, at + 1) + "*";
}

std::string Text(const Reply& r) { return r->str == nullptr ? "" : std::string(r->str, r->len); }

uint64_t DebugSize(RedisServer& node, const std::string& key) {
  const std::string text = Text(node.Command({"DEBUG", "OBJECT", key}));
  const size_t at = text.find("serializedlength:");
  EXPECT_NE(at, std::string::npos) << key << ": " << text;
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + 17));
}

// The keys of the cluster, by the index of the primary first given them.
using KeysByShard = std::map<size_t, std::vector<std::string>>;

// Writes n keys of several types, prefixes and hash tags ({user}:7 and
// {user}#7 share one slot), a third with an expiry, through the primaries.
KeysByShard Seed(RedisCluster& cluster, int n, uint32_t seed) {
  const std::vector<std::string> prefixes = {"user:",     "order#", "sess:", "{user}:", "{user}#",
                                             "cache:v2:", "{q}x:",  ":lead", "plain"};
  std::mt19937 rng(seed);
  KeysByShard keys;
  for (int i = 0; i < n; ++i) {
    const std::string key = prefixes[rng() % prefixes.size()] + std::to_string(i);
    const std::string value(rng() % 200, 'v');
    switch (rng() % 4) {
      case 0:
        cluster.KeyCommand({"SET", key, value});
        break;
      case 1:
        cluster.KeyCommand({"HSET", key, "f", value, "g", "x"});
        break;
      case 2:
        cluster.KeyCommand({"RPUSH", key, value, "a"});
        break;
      default:
        cluster.KeyCommand({"SADD", key, value, "m"});
        break;
    }
    if (rng() % 3 == 0) cluster.KeyCommand({"EXPIRE", key, std::to_string(100000 + rng() % 1000)});
    keys[cluster.ShardOf(quarn_test::KeySlot(key))].push_back(key);
  }
  cluster.Settle();
  return keys;
}

// Adds the keys of one shard, read from node, to *groups: sizes and the
// TTLs before the run.
void AddShard(RedisServer& node, const std::vector<std::string>& keys, ExpectedGroups* groups) {
  for (const std::string& key : keys) {
    const std::optional<std::string> group = NaiveGroup(key);
    if (!group) continue;
    Expected& e = (*groups)[*group];
    ++e.count;
    e.size += DebugSize(node, key);
    const long long ttl = node.Command({"TTL", key})->integer;
    if (ttl == -1) {
      ++e.never_expire;
    } else {
      e.ttl_before += static_cast<uint64_t>(ttl);
    }
  }
}

// Adds the TTLs after the run, for the bound below the averages.
void AddTtlsAfter(RedisServer& node, const std::vector<std::string>& keys, ExpectedGroups* groups) {
  for (const std::string& key : keys) {
    const std::optional<std::string> group = NaiveGroup(key);
    if (!group) continue;
    const long long ttl = node.Command({"TTL", key})->integer;
    if (ttl >= 0) (*groups)[*group].ttl_after += static_cast<uint64_t>(ttl);
  }
}

// Checks a CSV report against the groups: order, counts, sizes as the
// report writes them, never-expire counts, averages between the bounds.
void ExpectReport(const std::string& csv, const ExpectedGroups& groups) {
  std::vector<std::pair<std::string, Expected>> order(groups.begin(), groups.end());
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.second.size != b.second.size ? a.second.size > b.second.size : a.first < b.first;
  });
  const auto rows = quarn_test::ParseCsv(csv);
  ASSERT_EQ(rows.size(), order.size() + 1) << csv;
  for (size_t i = 0; i < order.size(); ++i) {
    const auto& [name, e] = order[i];
    const std::vector<std::string>& row = rows[i + 1];
    SCOPED_TRACE("group " + name);
    ASSERT_EQ(row.size(), 5u);
    EXPECT_EQ(row[0], name);
    EXPECT_EQ(row[1], std::to_string(e.count));
    EXPECT_EQ(row[2], quarn::FormatHumanSize(e.size));
    EXPECT_EQ(row[3], std::to_string(e.never_expire));
    const uint64_t with_ttl = e.count - e.never_expire;
    EXPECT_GE(std::stoull(row[4]), quarn::RoundedAverage(e.ttl_after, with_ttl));
    EXPECT_LE(std::stoull(row[4]), quarn::RoundedAverage(e.ttl_before, with_ttl));
  }
}

std::string ReportOf(const std::string& folder, const RedisServer& node, int db = 0) {
  std::string text;
  EXPECT_TRUE(ReadFile(
      folder + "/redis-analysis-127.0.0.1-" + node.port_text() + "-" + std::to_string(db) + ".csv",
      &text))
      << "no report for " << node.port_text();
  return text;
}

// How many times the node has run a command ("ttl", "ping") so far.
uint64_t Calls(RedisServer& node, const std::string& command) {
  const std::string info = Text(node.Command({"INFO", "commandstats"}));
  const std::string field = "cmdstat_" + command + ":calls=";
  const size_t at = info.find(field);
  return at == std::string::npos ? 0 : std::stoull(info.substr(at + field.size()));
}

uint64_t TtlCalls(RedisServer& node) { return Calls(node, "ttl"); }

bool IsPrimary(RedisServer& node) {
  return Text(node.Command({"INFO", "replication"})).find("role:master") != std::string::npos;
}

void WaitUntil(const std::function<bool()>& done, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << what;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

constexpr int kKeys = 3000;

// One cluster of three primaries, each with a replica, shared by the tests
// that leave it as they found it.
class Cluster : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cluster_ = new RedisCluster(3, 1);
    keys_ = new KeysByShard(Seed(*cluster_, kKeys, 20261220));
  }
  static void TearDownTestSuite() {
    delete keys_;
    delete cluster_;
  }
  // The groups of the shards listed, read from their primaries.
  static ExpectedGroups ExpectedOf(const std::vector<size_t>& shards) {
    ExpectedGroups groups;
    for (size_t i : shards) AddShard(cluster_->primary(i), (*keys_)[i], &groups);
    return groups;
  }
  static void AddAfter(const std::vector<size_t>& shards, ExpectedGroups* groups) {
    for (size_t i : shards) AddTtlsAfter(cluster_->primary(i), (*keys_)[i], groups);
  }
  static RedisCluster* cluster_;
  static KeysByShard* keys_;
};

RedisCluster* Cluster::cluster_ = nullptr;
KeysByShard* Cluster::keys_ = nullptr;

TEST_F(Cluster, SeedSpreadsOverEveryShard) {
  // The keys the other tests rely on: every shard holds some, and the
  // hash tags keep {user} keys on one shard.
  for (size_t i = 0; i < 3; ++i) EXPECT_GT((*keys_)[i].size(), 500u) << "shard " << i;
  const size_t user_shard = cluster_->ShardOf(quarn_test::KeySlot("{user}:1"));
  for (const auto& [shard, keys] : *keys_) {
    for (const std::string& key : keys) {
      if (key.rfind("{user}", 0) == 0) {
        EXPECT_EQ(shard, user_shard) << key;
      }
    }
  }
  for (const std::string key : {"{user}:42", "plain7", "{}x:1", "a{b}c:{d}"}) {
    EXPECT_EQ(cluster_->primary(0).Command({"CLUSTER", "KEYSLOT", key})->integer,
              quarn_test::KeySlot(key))
        << key;
  }
}

TEST_F(Cluster, InProcessGroupsAreExact) {
  const ExpectedGroups expected = ExpectedOf({0, 1, 2});
  quarn::Analysis analysis;
  ASSERT_TRUE(analysis.Open("127.0.0.1", cluster_->primary(1).port(), "").ok());
  const quarn::Status s = analysis.Start();
  ASSERT_TRUE(s.ok()) << s.ToString();
  ASSERT_EQ(analysis.Reports.size(), 1u);
  std::vector<quarn::Report> got;
  ASSERT_TRUE(analysis.Reports[0].Load(&got).ok());
  ASSERT_EQ(got.size(), expected.size());
  for (const quarn::Report& r : got) {
    SCOPED_TRACE(r.Key);
    ASSERT_TRUE(expected.contains(r.Key));
    const Expected& e = expected.at(r.Key);
    EXPECT_EQ(r.Count, e.count);
    EXPECT_EQ(r.Size, e.size);
    EXPECT_EQ(r.NeverExpire, e.never_expire);
  }
  // The prefix tree, the shards' trees merged, holds the same first level,
  // and below it what the names hold.
  const std::shared_ptr<const quarn::Tree>& tree = analysis.Databases[0].tree;
  ASSERT_NE(tree, nullptr);
  const std::vector<quarn::Report> level1 = tree->Level(1);
  ASSERT_EQ(level1.size(), expected.size());
  for (const quarn::Report& r : level1) {
    SCOPED_TRACE("tree " + r.Key);
    ASSERT_TRUE(expected.contains(r.Key));
    EXPECT_EQ(r.Count, expected.at(r.Key).count);
    EXPECT_EQ(r.Size, expected.at(r.Key).size);
    EXPECT_EQ(r.NeverExpire, expected.at(r.Key).never_expire);
  }
  bool found = false;
  for (const quarn::Report& r : tree->Level(2)) {
    if (r.Key != "cache:v2:*") continue;
    found = true;
    EXPECT_EQ(r.Count, expected.at("cache:*").count);
    EXPECT_EQ(r.Size, expected.at("cache:*").size);
  }
  EXPECT_TRUE(found) << "no cache:v2:* at level 2";
  EXPECT_TRUE(analysis.Warnings().empty());
}

TEST_F(Cluster, OneMergedReportFromAnyNodeAndAnyWay) {
  struct Case {
    const char* name;
    bool seed_replica;  // started from a replica, else a primary
    size_t seed_shard;
    std::vector<std::string> args;
    bool on_replicas;  // where the TTLs must be asked
  };
  const Case cases[] = {
      {"from a primary", false, 0, {}, false},
      {"from a replica", true, 2, {}, false},
      {"-cluster yes, one shard at a time, one request at a time",
       false,
       1,
       {"-cluster", "yes", "-parallel", "1", "-pipeline", "1"},
       false},
      {"-replicas", false, 1, {"-replicas"}, true},
      {"with the progress line", false, 2, {"-progress", "always", "-rate", "3000"}, false},
      {"at full speed", false, 0, {"-max-latency", "0"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectedGroups expected = ExpectedOf({0, 1, 2});
    std::vector<uint64_t> primary_ttls, replica_ttls, primary_pings, replica_pings;
    for (size_t i = 0; i < 3; ++i) {
      primary_ttls.push_back(TtlCalls(cluster_->primary(i)));
      replica_ttls.push_back(TtlCalls(cluster_->replica(i, 0)));
      primary_pings.push_back(Calls(cluster_->primary(i), "ping"));
      replica_pings.push_back(Calls(cluster_->replica(i, 0), "ping"));
    }
    RedisServer& seed =
        c.seed_replica ? cluster_->replica(c.seed_shard, 0) : cluster_->primary(c.seed_shard);
    TempDir dir;
    std::vector<std::string> args = {"-port", seed.port_text(), "-reportPath", dir.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const quarn_test::Run run = RunQuarn(args);
    std::vector<uint64_t> primary_asked, replica_asked, primary_probed, replica_probed;
    for (size_t i = 0; i < 3; ++i) {
      primary_asked.push_back(TtlCalls(cluster_->primary(i)) - primary_ttls[i]);
      replica_asked.push_back(TtlCalls(cluster_->replica(i, 0)) - replica_ttls[i]);
      primary_probed.push_back(Calls(cluster_->primary(i), "ping") - primary_pings[i]);
      replica_probed.push_back(Calls(cluster_->replica(i, 0), "ping") - replica_pings[i]);
    }
    AddAfter({0, 1, 2}, &expected);
    const bool paced = std::find(c.args.begin(), c.args.end(), "-max-latency") == c.args.end();
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "");
    std::string err = run.err;
    const std::string kClear = "\r\033[K";
    if (const size_t cleared = err.rfind(kClear); cleared != std::string::npos) {
      // The whole database on one line: the shards done, and 100% once
      // all are, never going back.
      const std::string lines = err.substr(0, cleared);
      double shown = 0;
      for (size_t at = 0; (at = lines.find(kClear, at)) != std::string::npos; ++at) {
        const size_t percent = lines.find('%', at);
        if (percent == std::string::npos) break;
        const size_t number = lines.rfind(' ', percent) + 1;
        const double p = std::stod(lines.substr(number, percent - number));
        EXPECT_GE(p, shown) << lines;
        shown = p;
      }
      const std::string last = lines.substr(lines.rfind(kClear) + kClear.size());
      EXPECT_NE(last.find("100.0%"), std::string::npos) << last;
      EXPECT_NE(last.find("3/3 shards"), std::string::npos) << last;
      err = err.substr(cleared + kClear.size());
    }
    EXPECT_EQ(err, "cluster: 3 shards, swept on 3 nodes\n") << "no warning, no fallback";
    EXPECT_EQ(quarn_test::ListDir(dir.path()).size(), 1u) << "one merged report";
    ExpectReport(ReportOf(dir.path(), seed), expected);
    for (size_t i = 0; i < 3; ++i) {
      // Each key with a delimiter asked about once, on the node chosen.
      uint64_t keys = 0;
      for (const std::string& key : (*keys_)[i]) keys += NaiveGroup(key) ? 1 : 0;
      EXPECT_EQ(replica_asked[i], c.on_replicas ? keys : 0) << "replica of shard " << i;
      EXPECT_EQ(primary_asked[i], c.on_replicas ? 0 : keys) << "primary of shard " << i;
      // The pace's latency is that of the node swept: its probe times its
      // baseline's PINGs there before the sweep, and none elsewhere. (A
      // primary sends its replicas a PING every 10 s, so "none" is fewer.)
      const uint64_t baseline = quarn::Pace::Options().baseline_samples;
      const uint64_t swept = c.on_replicas ? replica_probed[i] : primary_probed[i];
      const uint64_t other = c.on_replicas ? primary_probed[i] : replica_probed[i];
      if (paced) {
        EXPECT_GE(swept, baseline) << "the node swept for shard " << i << " was not probed";
      } else {
        EXPECT_LT(swept, baseline) << "probed at full speed, shard " << i;
      }
      EXPECT_LT(other, baseline) << "a node not swept for shard " << i << " was probed";
    }
  }
}

TEST_F(Cluster, ClusterNoSweepsTheNodeAlone) {
  for (const bool replica : {false, true}) {
    SCOPED_TRACE(replica ? "a replica (READONLY)" : "a primary");
    RedisServer& node = replica ? cluster_->replica(1, 0) : cluster_->primary(1);
    ExpectedGroups expected = ExpectedOf({1});
    TempDir dir;
    const quarn_test::Run run =
        RunQuarn({"-port", node.port_text(), "-reportPath", dir.path(), "-cluster", "no"});
    AddAfter({1}, &expected);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "") << "no cluster line, no absorbed failure";
    ExpectReport(ReportOf(dir.path(), node), expected);
  }
}

// A connection made from a replica's (the latency probe's, the SCANs' own)
// is opened as it was: after READONLY it reads the keys of its primary's
// slots instead of being redirected, and without it it is redirected.
TEST_F(Cluster, ANewConnectionOfAReplicaReadsAsTheFirstDoes) {
  RedisServer& node = cluster_->replica(1, 0);
  const std::string& key = (*keys_)[1].front();
  for (const bool read_only : {true, false}) {
    SCOPED_TRACE(read_only ? "after READONLY" : "without it");
    std::unique_ptr<storages::RedisClient> first, second;
    ASSERT_TRUE(storages::RedisClient::NewRedisClient("127.0.0.1", node.port(), "", &first).ok());
    if (read_only) {
      ASSERT_TRUE(first->ReadOnly().ok());
    }
    ASSERT_TRUE(first->NewConnection(&second).ok());
    int64_t ttl = 0;
    second->SendTtl(key);
    const quarn::Status s = second->ReceiveTtl(&ttl);
    if (read_only) {
      EXPECT_TRUE(s.ok()) << s.ToString();
      EXPECT_NE(ttl, -2) << key << " is the primary's";
    } else {
      EXPECT_EQ(s.reason(), quarn::Status::Reason::kMoved) << s.ToString();
    }
  }
}

// With -facts each shard's sweep asks every key's facts, and they reach
// the run's biggest keys (here every key) as the key's primary tells them.
// A user refused INFO cannot read INFO cluster, but the node it is sent to
// still says it is one (CLUSTER MYID): every shard is swept, not that
// node's alone.
TEST_F(Cluster, AUserRefusedInfoStillHasEveryShardSwept) {
  std::vector<RedisServer*> nodes;
  for (size_t i = 0; i < 3; ++i) {
    nodes.push_back(&cluster_->primary(i));
    nodes.push_back(&cluster_->replica(i, 0));
  }
  for (RedisServer* node : nodes) {
    node->Command({"ACL", "SETUSER", "noinfo", "on", ">pw", "~*", "+@all", "-info"});
  }
  ExpectedGroups expected = ExpectedOf({0, 1, 2});
  TempDir dir;
  const quarn_test::Run run =
      RunQuarn({"-port", cluster_->primary(1).port_text(), "-user", "noinfo", "-password", "pw",
                "-reportPath", dir.path(), "-max-latency", "0"});
  for (RedisServer* node : nodes) node->Command({"ACL", "DELUSER", "noinfo"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  AddAfter({0, 1, 2}, &expected);
  ExpectReport(ReportOf(dir.path(), cluster_->primary(1)), expected);
}

TEST_F(Cluster, FactsOfEveryShardsKeys) {
  quarn::RunOptions options;
  options.facts = true;
  options.top = 2 * kKeys;
  options.max_block = 0;
  quarn::Analysis analysis(options);
  ASSERT_TRUE(analysis.Open("127.0.0.1", cluster_->primary(2).port(), "").ok());
  const quarn::Status s = analysis.Start();
  ASSERT_TRUE(s.ok()) << s.ToString();
  const std::vector<quarn::TopKey>& top = analysis.Databases[0].top_keys;
  size_t grouped = 0;  // the seeded keys with a delimiter
  for (const auto& [shard, keys] : *keys_) {
    for (const std::string& key : keys) grouped += key.find_first_of(":#") != std::string::npos;
  }
  ASSERT_EQ(top.size(), grouped);
  const std::map<quarn::KeyType, std::string> lengths = {{quarn::KeyType::kString, "STRLEN"},
                                                         {quarn::KeyType::kHash, "HLEN"},
                                                         {quarn::KeyType::kList, "LLEN"},
                                                         {quarn::KeyType::kSet, "SCARD"}};
  for (const quarn::TopKey& k : top) {
    SCOPED_TRACE(k.key);
    ASSERT_TRUE(lengths.contains(k.type));
    EXPECT_EQ(k.elements, cluster_->KeyCommand({lengths.at(k.type), k.key})->integer);
    RedisServer& primary = cluster_->primary(cluster_->ShardOf(quarn_test::KeySlot(k.key)));
    EXPECT_EQ(quarn::EncodingName(k.encoding),
              Text(primary.Command({"OBJECT", "ENCODING", k.key})));
    EXPECT_GE(k.idle, 0);
  }
  EXPECT_TRUE(analysis.Warnings().empty());
}

// A key whose exact size would keep its node busy past -max-block is
// estimated on that shard, and the run says so as a single server's does.
TEST_F(Cluster, BigKeyOverTheBoundIsNotedAsAnEstimate) {
  std::string value;
  for (int i = 0; value.size() < (1u << 20); ++i) value += std::to_string(i * 7919) + ",";
  cluster_->KeyCommand({"SET", "big:1", value});
  TempDir dir;
  const quarn_test::Run run = RunQuarn(
      {"-port", cluster_->primary(0).port_text(), "-reportPath", dir.path(), "-max-block", "1"});
  cluster_->KeyCommand({"DEL", "big:1"});
  cluster_->Settle();
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.err.find("the sizes of 1 keys are estimates"), std::string::npos) << run.err;
  EXPECT_NE(ReportOf(dir.path(), cluster_->primary(0)).find("big:*,1,"), std::string::npos);
}

TEST_F(Cluster, ShardsAndSlotsDescribeTheSameTopology) {
  std::unique_ptr<storages::RedisClient> client;
  ASSERT_TRUE(storages::RedisClient::NewRedisClient("127.0.0.1", cluster_->replica(0, 0).port(), "",
                                                    &client)
                  .ok());
  std::vector<storages::ClusterShard> shards, slots;
  ASSERT_TRUE(client->ClusterShards(&shards).ok());
  ASSERT_TRUE(client->ClusterSlots(&slots).ok());
  ASSERT_EQ(shards.size(), 3u);
  ASSERT_EQ(slots.size(), 3u);
  auto summary = [](const std::vector<storages::ClusterShard>& topology) {
    // slots -> (primary, replicas, port of the primary)
    std::map<uint32_t, std::tuple<std::string, std::set<std::string>, uint16_t>> out;
    for (const storages::ClusterShard& s : topology) {
      auto& [primary, replicas, port] = out[s.slots.at(0).first];
      for (const storages::ClusterNode& n : s.nodes) {
        if (n.primary) {
          primary = n.id;
          port = n.port;
        } else {
          replicas.insert(n.id);
        }
      }
    }
    return out;
  };
  EXPECT_EQ(summary(shards), summary(slots));
  for (size_t i = 0; i < 3; ++i) {
    const uint32_t first = cluster_->FirstSlot(i);
    ASSERT_TRUE(summary(shards).contains(first));
    EXPECT_EQ(std::get<2>(summary(shards)[first]), cluster_->primary(i).port());
  }
}

TEST(ClusterMode, YesOnAPlainServerFails) {
  RedisServer plain;
  plain.Command({"SET", "a:1", "v"});
  TempDir dir;
  const quarn_test::Run run =
      RunQuarn({"-port", plain.port_text(), "-reportPath", dir.path(), "-cluster", "yes"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("something wrong: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("no cluster node"), std::string::npos) << run.out;
  EXPECT_TRUE(quarn_test::ListDir(dir.path()).empty());
  // auto on the same server: swept as a server, as before.
  const quarn_test::Run plain_run =
      RunQuarn({"-port", plain.port_text(), "-reportPath", dir.path()});
  EXPECT_EQ(plain_run.status, 0) << plain_run.out << plain_run.err;
  EXPECT_EQ(plain_run.err, "");
}

TEST(ClusterMode, SlotsServedByNoNodeFailTheRun) {
  // One node holding a third of the slots is a cluster that leaves the
  // rest unserved.
  RedisServer node({"cluster-enabled yes", "cluster-config-file nodes.conf"});
  node.Command({"CLUSTER", "ADDSLOTSRANGE", "0", "5460"});
  node.Command({"CLUSTER", "ADDSLOTSRANGE", "8000", "8000"});
  TempDir dir;
  const quarn_test::Run run = RunQuarn({"-port", node.port_text(), "-reportPath", dir.path()});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("slots 5461-7999, 8001-16383 are served by no node"), std::string::npos)
      << run.out;
  EXPECT_TRUE(quarn_test::ListDir(dir.path()).empty());
}

// A slot's migration left open (a resharding that stopped half way): the
// keys moved so far are on the node importing the slot, which redirects
// them unless asked after ASKING, and the rest on the node it comes from.
// The shard was swept again on every retry, and the run failed with status
// 1; each key is counted once now, where it is, on replicas too (a
// replica of the importing node redirects them whatever it is asked, so
// that shard is swept on its primary).
TEST(ClusterSlots, AMigrationLeftOpenHasEachKeyCountedOnce) {
  RedisCluster cluster(3, 1);
  const KeysByShard seeded = Seed(cluster, 600, 23);
  uint64_t grouped = 0;
  for (const auto& [shard, keys] : seeded) {
    for (const std::string& key : keys) grouped += NaiveGroup(key) ? 1 : 0;
  }
  std::string tag;
  for (int n = 0; tag.empty(); ++n) {
    const std::string t = "{m" + std::to_string(n) + "}";
    if (cluster.ShardOf(quarn_test::KeySlot(t)) == 0) tag = t;
  }
  const std::string slot = std::to_string(quarn_test::KeySlot(tag));
  RedisServer& from = cluster.primary(0);
  RedisServer& to = cluster.primary(1);
  constexpr int kMoving = 30;
  std::vector<std::string> moved = {"MIGRATE", "127.0.0.1", to.port_text(), "",
                                    "0",       "5000",      "KEYS"};
  for (int i = 0; i < kMoving; ++i) {
    const std::string key = "mig:" + tag + std::to_string(i);
    quarn_test::Ok(from, {"SET", key, "v"});
    if (i < kMoving / 2) moved.push_back(key);
  }
  quarn_test::Ok(
      to, {"CLUSTER", "SETSLOT", slot, "IMPORTING", Text(from.Command({"CLUSTER", "MYID"}))});
  quarn_test::Ok(from,
                 {"CLUSTER", "SETSLOT", slot, "MIGRATING", Text(to.Command({"CLUSTER", "MYID"}))});
  quarn_test::Ok(from, moved);
  ASSERT_EQ(to.Command({"CLUSTER", "COUNTKEYSINSLOT", slot})->integer, kMoving / 2);
  cluster.Settle();
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"-replicas"}}) {
    SCOPED_TRACE(extra.empty() ? "on the primaries" : "-replicas");
    TempDir dir;
    std::vector<std::string> args = {
        "-port", cluster.primary(2).port_text(), "-reportPath", dir.path(), "-retries", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    const quarn_test::Run run = RunQuarn(args);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const auto rows = quarn_test::ParseCsv(ReportOf(dir.path(), cluster.primary(2)));
    uint64_t counted = 0;
    std::optional<std::string> migrated;
    for (size_t r = 1; r < rows.size(); ++r) {
      counted += std::stoull(rows[r][1]);
      if (rows[r][0] == "mig:*") migrated = rows[r][1];
    }
    EXPECT_EQ(migrated, std::to_string(kMoving));
    EXPECT_EQ(counted, grouped + kMoving);
    // The replica that redirected the moved keys leaves its shard to the
    // primary, and stderr says so: the operator asked for the replicas.
    if (!extra.empty()) {
      EXPECT_NE(run.err.find("is passed over after"), std::string::npos) << run.err;
    }
  }
}

// A failover while a shard is being swept: the shard is swept again on the
// node that serves it afterwards, and every key is counted once.
TEST(ClusterFailover, ShardSweptAgainOnTheNodeThatServesIt) {
  RedisCluster cluster(3, 1);
  const KeysByShard keys = Seed(cluster, 1800, 7);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    size_t shard;
    bool replica_swept;  // the promoted replica is the node being swept
  };
  const Case cases[] = {
      {"the primary being swept is demoted", {}, 0, false},
      {"the replica being swept is promoted", {"-replicas"}, 1, true},
      // One retry is enough: the shard is swept again once, on the node
      // the failover made its primary.
      {"the primary being swept is demoted, -retries 1", {"-retries", "1"}, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Roles as at the start: the replica of each shard is the node that is
    // not primary now (the first case swaps shard 0's roles).
    auto primary = [&](size_t i) -> RedisServer& {
      return IsPrimary(cluster.primary(i)) ? cluster.primary(i) : cluster.replica(i, 0);
    };
    auto replica = [&](size_t i) -> RedisServer& {
      return IsPrimary(cluster.primary(i)) ? cluster.replica(i, 0) : cluster.primary(i);
    };
    ExpectedGroups expected;
    for (size_t i = 0; i < 3; ++i) AddShard(primary(i), keys.at(i), &expected);
    RedisServer& swept = c.replica_swept ? replica(c.shard) : primary(c.shard);
    RedisServer& promoted = replica(c.shard);
    const uint64_t before = TtlCalls(swept);

    TempDir dir;
    // About 600 keys a shard at 300 a second: two seconds a shard.
    std::vector<std::string> args = {
        "-port", cluster.primary(2).port_text(), "-reportPath", dir.path(), "-rate", "300"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    quarn_test::QuarnProcess quarn(args);
    WaitUntil([&] { return TtlCalls(swept) > before + 50; }, "the sweep of the shard began");
    const Reply r = promoted.Command({"CLUSTER", "FAILOVER"});
    ASSERT_NE(r->type, REDIS_REPLY_ERROR) << Text(r);
    WaitUntil([&] { return IsPrimary(promoted); }, "the replica was promoted");
    ASSERT_LT(TtlCalls(swept), before + keys.at(c.shard).size()) << "failed over mid-sweep";
    const quarn_test::Run run = quarn.Wait();
    for (size_t i = 0; i < 3; ++i) AddTtlsAfter(primary(i), keys.at(i), &expected);

    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.err.find("swept again from the start"), std::string::npos) << run.err;
    // The shard alone: a failover moves no key between shards.
    EXPECT_EQ(run.err.find("database 0: swept again"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
    // The shard's first node and the one it was swept again on, beside
    // one node of each other shard.
    EXPECT_NE(run.err.find("cluster: 3 shards, swept on 4 nodes"), std::string::npos) << run.err;
    ExpectReport(ReportOf(dir.path(), cluster.primary(2)), expected);
    cluster.Settle();
  }
}

// The replica being swept is made to follow another shard's primary: its
// data is that shard's from then on, so the shard it was swept for is swept
// again, here on its primary (it has no replica left), and every key is
// counted once.
TEST(ClusterFailover, ReplicaMadeToFollowAnotherPrimaryIsSweptAgain) {
  RedisCluster cluster(3, 1);
  const KeysByShard keys = Seed(cluster, 1800, 13);
  ExpectedGroups expected;
  for (size_t i = 0; i < 3; ++i) AddShard(cluster.primary(i), keys.at(i), &expected);
  RedisServer& swept = cluster.replica(1, 0);
  const uint64_t before = TtlCalls(swept);
  TempDir dir;
  quarn_test::QuarnProcess quarn({"-port", cluster.primary(2).port_text(), "-reportPath",
                                  dir.path(), "-rate", "300", "-replicas"});
  WaitUntil([&] { return TtlCalls(swept) > before + 50; }, "the sweep of the shard began");
  const std::string other = Text(cluster.primary(0).Command({"CLUSTER", "MYID"}));
  const Reply r = swept.Command({"CLUSTER", "REPLICATE", other});
  ASSERT_NE(r->type, REDIS_REPLY_ERROR) << Text(r);
  ASSERT_LT(TtlCalls(swept), before + keys.at(1).size()) << "made to follow mid-sweep";
  const quarn_test::Run run = quarn.Wait();
  for (size_t i = 0; i < 3; ++i) AddTtlsAfter(cluster.primary(i), keys.at(i), &expected);

  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // Told by a key that moved away, or by the role read at the end.
  EXPECT_NE(run.err.find("slots " + std::to_string(cluster.FirstSlot(1)) + "-"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("swept again from the start"), std::string::npos) << run.err;
  ExpectReport(ReportOf(dir.path(), cluster.primary(2)), expected);
}

// The primary being swept is killed and started again from its dump before
// its replica takes over: it hashes its keys anew, so its shard is swept
// again from the start rather than resumed at the old cursor.
TEST(ClusterFailover, RestartedNodeHasItsShardSweptAgain) {
  RedisCluster cluster(3, 1);
  const KeysByShard keys = Seed(cluster, 1800, 17);
  cluster.Settle();
  ExpectedGroups expected;
  for (size_t i = 0; i < 3; ++i) AddShard(cluster.primary(i), keys.at(i), &expected);
  RedisServer& swept = cluster.primary(0);
  swept.Command({"SAVE"});
  const uint64_t before = TtlCalls(swept);
  TempDir dir;
  // Small pages (-max-block 1), so that the walk has a cursor to resume.
  quarn_test::QuarnProcess quarn({"-port", cluster.primary(2).port_text(), "-reportPath",
                                  dir.path(), "-rate", "300", "-max-block", "1"});
  WaitUntil([&] { return TtlCalls(swept) > before + 100; }, "the sweep of the shard began");
  swept.Kill();
  swept.Restart();
  const quarn_test::Run run = quarn.Wait();
  ASSERT_TRUE(IsPrimary(cluster.primary(0))) << "no failover: the same node serves the shard";
  for (size_t i = 0; i < 3; ++i) AddTtlsAfter(cluster.primary(i), keys.at(i), &expected);

  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.err.find("swept again from the start after 127.0.0.1:" + swept.port_text() +
                         ": the server restarted"),
            std::string::npos)
      << run.err;
  ExpectReport(ReportOf(dir.path(), cluster.primary(2)), expected);
}

// Both nodes of a shard stopped: the run fails, and the older report of the
// database stays as it was.
TEST(ClusterFailover, ShardWithNoNodeLeftFailsTheRun) {
  RedisCluster cluster(3, 1);
  Seed(cluster, 600, 11);
  cluster.primary(2).Kill();
  cluster.replica(2, 0).Kill();
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"-db", "0"}}) {
    SCOPED_TRACE(extra.empty() ? "databases listed by the nodes" : "-db 0");
    TempDir dir;
    const std::string old_report =
        dir.path() + "/redis-analysis-127.0.0.1-" + cluster.primary(0).port_text() + "-0.csv";
    quarn_test::WriteFile(old_report, "older report\n");
    std::vector<std::string> args = {
        "-port", cluster.primary(0).port_text(), "-reportPath", dir.path(), "-retries", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    const quarn_test::Run run = RunQuarn(args);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("slots " + std::to_string(cluster.FirstSlot(2)) + "-16383"),
              std::string::npos)
        << run.out;
    std::string text;
    ASSERT_TRUE(ReadFile(old_report, &text));
    EXPECT_EQ(text, "older report\n");
    EXPECT_EQ(quarn_test::ListDir(dir.path()).size(), 1u) << "no temporary file left";
  }
}

// A replica whose link to its primary is down still answers, with the keys
// it held then, and CLUSTER SHARDS still calls it online: -replicas swept
// it, and its shard's newer keys were missing from a report of status 0.
TEST(ClusterReplicas, AReplicaCutOffFromItsPrimaryIsNotSwept) {
  RedisCluster cluster(3, 1);
  Seed(cluster, 600, 13);
  RedisServer& cut_off = cluster.replica(0, 0);
  // Its next link to the primary fails to authenticate.
  quarn_test::Ok(cut_off, {"CONFIG", "SET", "masteruser", "nosuch"});
  quarn_test::Ok(cut_off, {"CONFIG", "SET", "masterauth", "nothing"});
  cut_off.Command({"CLIENT", "KILL", "TYPE", "master"});
  WaitUntil(
      [&] {
        return quarn_test::ReplyText(cut_off.Command({"INFO", "replication"}))
                   .find("master_link_status:down") != std::string::npos;
      },
      "the replica's link went down");
  std::string fresh;
  for (int n = 0; fresh.empty(); ++n) {
    const std::string key = "fresh" + std::to_string(n) + ":1";
    if (cluster.ShardOf(quarn_test::KeySlot(key)) == 0) fresh = key;
  }
  quarn_test::Ok(cluster.primary(0), {"SET", fresh, "v"});
  ASSERT_EQ(cut_off.Command({"EXISTS", fresh})->integer, 0) << "the replica never got it";

  TempDir dir;
  const quarn_test::Run run =
      RunQuarn({"-port", cluster.primary(1).port_text(), "-reportPath", dir.path(), "-replicas"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.err.find("the replica's link to its primary is down"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("have no online replica; swept on their primary 127.0.0.1:" +
                         cluster.primary(0).port_text()),
            std::string::npos)
      << run.err;
  const std::string group = fresh.substr(0, fresh.find(':')) + ":*,1,";
  EXPECT_NE(ReportOf(dir.path(), cluster.primary(1)).find("\n" + group), std::string::npos);
}

// A replica that died is still called online by CLUSTER SHARDS until
// cluster-node-timeout has passed (here a minute): -replicas chose it again
// on every retry, and the run failed with status 1 while its primary served
// the shard. It is passed over, and the shard swept on its primary.
TEST(ClusterReplicas, AReplicaThatCannotBeReachedIsPassedOver) {
  RedisCluster cluster(3, 1, {"cluster-node-timeout 60000"});
  const KeysByShard keys = Seed(cluster, 600, 19);
  RedisServer& lost = cluster.replica(0, 0);
  lost.Kill();
  const std::string shards =
      quarn_test::ReplyText(cluster.primary(1).Command({"CLUSTER", "NODES"}));
  ASSERT_EQ(shards.find("fail"), std::string::npos) << "still taken for online: " << shards;
  ExpectedGroups expected;
  for (size_t i = 0; i < 3; ++i) AddShard(cluster.primary(i), keys.at(i), &expected);
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"lost at the listing of the databases", {}},
      {"lost at the sweep (-db 0: no listing)", {"-db", "0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> args = {
        "-port", cluster.primary(1).port_text(), "-reportPath", dir.path(), "-replicas", "-retries",
        "2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const quarn_test::Run run = RunQuarn(args);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.err.find("cluster: slots 0-5460: the replica 127.0.0.1:" + lost.port_text() +
                           " is passed over after "),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("have no online replica; swept on their primary 127.0.0.1:" +
                           cluster.primary(0).port_text()),
              std::string::npos)
        << run.err;
    ExpectedGroups after = expected;
    for (size_t i = 0; i < 3; ++i) AddTtlsAfter(cluster.primary(i), keys.at(i), &after);
    ExpectReport(ReportOf(dir.path(), cluster.primary(1)), after);
  }
}

// Over TLS, every node is reached on the TLS port it announces, with the
// first node's certificates and checks.
TEST(ClusterTls, TheWholeClusterOverTls) {
  quarn_test::TestCertificates certs;
  std::vector<std::string> config =
      certs.ServerConfig(certs.server_cert(), certs.server_key(), false);
  config.insert(config.end(), {"tls-cluster yes", "tls-replication yes"});
  RedisCluster cluster(3, 0, config, true);
  for (int i = 0; i < 3000; ++i) {
    const std::string key = "t" + std::to_string(i % 5) + ":" + std::to_string(i);
    cluster.KeyCommand({"SET", key, std::string(static_cast<size_t>(i % 90), 'v')});
  }
  TempDir plain, tls;
  RedisServer& seed = cluster.primary(1);
  ASSERT_EQ(RunQuarn({"-port", seed.port_text(), "-reportPath", plain.path()}).status, 0);
  const quarn_test::Run run =
      RunQuarn({"-tls", "-cacert", certs.ca(), "-port", std::to_string(seed.tls_port()),
                "-reportPath", tls.path()});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "cluster: 3 shards, swept on 3 nodes\n");
  std::string want, got;
  ASSERT_TRUE(quarn_test::ReadFile(
      plain.path() + "/redis-analysis-127.0.0.1-" + seed.port_text() + "-0.csv", &want));
  ASSERT_TRUE(quarn_test::ReadFile(
      tls.path() + "/redis-analysis-127.0.0.1-" + std::to_string(seed.tls_port()) + "-0.csv",
      &got));
  EXPECT_EQ(got, want);
  EXPECT_NE(want.find("t0:*,600,"), std::string::npos) << want;
}

}  // namespace

namespace quarn {
namespace {

using namespace std::string_literals;
using storages::ClusterNode;
using storages::ClusterShard;
using storages::SlotRange;

using quarn_test::Node;

TEST(UncoveredSlots, ListsTheGapsInOrder) {
  struct Case {
    std::vector<std::vector<SlotRange>> shards;
    std::string missing;
  };
  const Case cases[] = {
      {{{{0, 16383}}}, ""},
      {{{{0, 5460}}, {{10923, 16383}}}, "5461-10922"},
      {{{{1, 16382}}}, "0, 16383"},
      {{{{0, 100}, {50, 200}}, {{202, 16383}}}, "201"},  // overlaps count once
      {{}, "0-16383"},
  };
  for (const Case& c : cases) {
    std::vector<ClusterShard> shards;
    for (const auto& slots : c.shards) shards.push_back(ClusterShard{slots, {}});
    EXPECT_EQ(FormatSlots(UncoveredSlots(shards)), c.missing);
  }
}

TEST(ChooseNode, PrimaryUnlessAnOnlineReplicaIsWanted) {
  ClusterNode primary = Node("p", "h", 1, true);
  ClusterNode loading = Node("r1", "h", 2, false);
  loading.online = false;
  const ClusterNode online = Node("r2", "h", 3, false);
  struct Case {
    std::vector<ClusterNode> nodes;
    bool replicas;
    const char* chosen;  // id, or nullptr for none
    bool fell_back;
  };
  const Case cases[] = {
      {{primary, loading, online}, false, "p", false},
      {{loading, online, primary}, true, "r2", false},
      {{primary, loading}, true, "p", true},  // a replica still syncing is not used
      {{primary}, true, "p", true},
      {{loading}, false, nullptr, false},
  };
  for (const Case& c : cases) {
    bool fell_back = !c.fell_back;
    const ClusterShard shard{{{0, 16383}}, c.nodes};  // outlives the node chosen
    const ClusterNode* got = ChooseNode(shard, c.replicas, &fell_back);
    EXPECT_EQ(got == nullptr ? "(none)" : got->id, c.chosen == nullptr ? "(none)" : c.chosen);
    EXPECT_EQ(fell_back, c.fell_back);
  }
}

TEST(NodeAddress, TheEndpointAnnouncedOrWhatStandsForIt) {
  struct Case {
    std::string endpoint, ip, hostname;
    uint16_t port, tls_port;
    bool tls;
    bool ok;
    std::string host;
    uint16_t want_port;
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1", "", 7000, 0, false, true, "10.0.0.1", 7000},
      {"a.redis", "10.0.0.1", "a.redis", 7000, 7443, true, true, "a.redis", 7443},
      {"", "10.0.0.1", "", 7000, 0, false, true, "seed.host", 7000},  // the host asked
      {"?", "10.0.0.1", "", 7000, 0, false, true, "10.0.0.1", 7000},
      {"?", "", "b.redis", 7000, 0, false, true, "b.redis", 7000},
      {"?", "", "", 7000, 0, false, false, "", 7000},
      {"10.0.0.1", "", "", 7000, 0, true, false, "10.0.0.1", 0},  // no TLS port
  };
  for (const Case& c : cases) {
    ClusterNode n = Node("x", c.endpoint, c.port, true, c.ip, c.hostname);
    n.tls_port = c.tls_port;
    std::string host;
    uint16_t port = 1;
    EXPECT_EQ(NodeAddress(n, "seed.host", c.tls, &host, &port), c.ok) << c.endpoint;
    EXPECT_EQ(host, c.host) << c.endpoint;
    EXPECT_EQ(port, c.want_port) << c.endpoint;
  }
}

}  // namespace
}  // namespace quarn
