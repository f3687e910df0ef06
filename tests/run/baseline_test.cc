// Baselines of runs limited to some databases (-db), end to end through
// the binary on a real redis-server: a database's groups are the same
// groups whichever others were swept beside it, so the databases both runs
// asked for compare exactly and the others are not compared at all; the
// reports say which databases a run asked for, and a merge of such runs
// asks for all of theirs.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace {

using quarn_test::ReadFile;
using quarn_test::RedisServer;
using quarn_test::RunQuarn;
using quarn_test::TempDir;

nlohmann::json ReadJson(const std::string& path) {
  std::string text;
  EXPECT_TRUE(ReadFile(path, &text)) << path;
  return nlohmann::json::parse(text, nullptr, false);
}

class LimitedBaseline : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new RedisServer();
    for (const auto& [db, key] : std::vector<std::pair<std::string, std::string>>{
             {"0", "user:"}, {"1", "order#"}, {"2", "queue:"}}) {
      server_->Command({"SELECT", db});
      for (int i = 0; i < 20; ++i) server_->Command({"SET", key + std::to_string(i), "v"});
    }
  }
  static void TearDownTestSuite() { delete server_; }

  // Runs quarn on the server into folder, as json, with extra options.
  static quarn_test::Run Sweep(const std::string& folder, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"-port",   server_->port_text(), "-reportPath",  folder,
                                     "-format", "csv,json",           "-max-latency", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunQuarn(args);
  }
  static std::string Json(const std::string& folder) {
    return folder + "/redis-analysis-127.0.0.1-" + server_->port_text() + ".json";
  }

  static RedisServer* server_;
};

RedisServer* LimitedBaseline::server_ = nullptr;

// A baseline of -db 0 set against a run of every database showed every
// group of databases 1 and 2 as new, and -fail-on-growth ended the run
// with status 3 on growth that was none.
TEST_F(LimitedBaseline, OnlyTheDatabasesBothRunsAskedForAreCompared) {
  struct Case {
    const char* name;
    std::vector<std::string> baseline_db, run_db;  // -db of each; empty: every database
    std::vector<uint64_t> compared;                // the databases set against the baseline
    std::string note;                              // the end of the line on stderr; "": none
  };
  const Case cases[] = {
      {"a baseline of database 0, a run of every database",
       {"-db", "0"},
       {},
       {0},
       "is of a run of database 0 and this run is of every database: the changes are those of "
       "database 0 alone"},
      {"a baseline of every database, a run of database 1",
       {},
       {"-db", "1"},
       {1},
       "is of a run of every database (or of an older quarn, which did not name -db) and this run "
       "is of database 1: the changes are those of database 1 alone"},
      {"a baseline of databases 0 and 1, a run of 1 and 2",
       {"-db", "1,0"},
       {"-db", "2,1"},
       {1},
       "is of a run of databases 0 and 1 and this run is of databases 1 and 2: the changes are "
       "those of database 1 alone"},
      {"no database in common",
       {"-db", "0"},
       {"-db", "2"},
       {},
       "is of a run of database 0 and this run is of database 2: no database is compared with "
       "it"},
      {"the same databases", {"-db", "0"}, {"-db", "0"}, {0}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir before, after;
    ASSERT_EQ(Sweep(before.path(), c.baseline_db).status, 0);
    const nlohmann::json baseline = ReadJson(Json(before.path()));
    if (c.baseline_db.empty()) {
      EXPECT_FALSE(baseline.contains("only_databases")) << "as a report of an earlier quarn";
    } else {
      EXPECT_TRUE(baseline["only_databases"].is_array()) << baseline.dump();
    }
    std::vector<std::string> extra = c.run_db;
    extra.insert(extra.end(), {"-baseline", Json(before.path()), "-fail-on-growth", "10"});
    const quarn_test::Run run = Sweep(after.path(), extra);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    if (c.note.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_EQ(run.err, "the baseline " + Json(before.path()) + " " + c.note + "\n");
    }
    const nlohmann::json j = ReadJson(Json(after.path()));
    std::vector<uint64_t> compared;
    for (const nlohmann::json& d : j["databases"]) {
      ASSERT_FALSE(d["groups"].empty());
      // The groups of a database compared have their size then; the
      // others are not new, they are not compared.
      const bool has_before = d["groups"][0].contains("before");
      for (const nlohmann::json& g : d["groups"]) EXPECT_EQ(g.contains("before"), has_before);
      if (has_before) {
        compared.push_back(d["db"].get<uint64_t>());
        EXPECT_FALSE(d["groups"][0]["before"].is_null()) << d.dump();
      }
    }
    EXPECT_EQ(compared, c.compared);
    EXPECT_TRUE(!j.contains("gone_databases") || j["gone_databases"].empty()) << j.dump();
  }
}

// The reports of runs limited to other databases merge into the report a
// run of all their databases would write; one of every database makes the
// merge one of every database.
TEST_F(LimitedBaseline, AMergeAsksForTheDatabasesOfItsRuns) {
  TempDir zero, one, all, merged;
  ASSERT_EQ(Sweep(zero.path(), {"-db", "0"}).status, 0);
  ASSERT_EQ(Sweep(one.path(), {"-db", "1"}).status, 0);
  ASSERT_EQ(Sweep(all.path(), {}).status, 0);
  struct Case {
    const char* name;
    std::vector<std::string> reports;
    nlohmann::json only;  // null: the field is absent
  };
  for (const Case& c : {Case{"databases 0 and 1",
                             {Json(zero.path()), Json(one.path())},
                             nlohmann::json::parse("[0,1]")},
                        Case{"and every database",
                             {Json(zero.path()), Json(one.path()), Json(all.path())},
                             nlohmann::json()}}) {
    SCOPED_TRACE(c.name);
    TempDir out;
    std::vector<std::string> args = {"-reportPath", out.path(), "-format", "json"};
    for (const std::string& r : c.reports) args.insert(args.end(), {"-merge", r});
    const quarn_test::Run run = RunQuarn(args);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::vector<std::string> files = quarn_test::ListDir(out.path());
    ASSERT_EQ(files.size(), 1u);
    const nlohmann::json j = ReadJson(out.path() + "/" + files[0]);
    if (c.only.is_null()) {
      EXPECT_FALSE(j.contains("only_databases")) << j.dump();
    } else {
      EXPECT_EQ(j["only_databases"], c.only);
    }
  }
  // A list that is no list of databases stops the merge, naming it.
  nlohmann::json edited = ReadJson(Json(zero.path()));
  for (const auto& [value, says] : std::vector<std::pair<nlohmann::json, std::string>>{
           {nlohmann::json("0"), "holds a list of only_databases that cannot be read"},
           {nlohmann::json::parse("[0,\"1\"]"),
            "holds a database of only_databases that cannot be read"}}) {
    SCOPED_TRACE(value.dump());
    TempDir out;
    edited["only_databases"] = value;
    const std::string path = out.path() + "/edited.json";
    quarn_test::WriteFile(path, edited.dump());
    const quarn_test::Run run = RunQuarn(
        {"-merge", Json(one.path()), "-merge", path, "-reportPath", out.path() + "/merged"});
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_EQ(run.err, "cannot merge " + path + ": it " + says + "\n");
  }
}

}  // namespace
