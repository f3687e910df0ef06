// The JSON report's changes since a baseline on plain values: exact at the
// ends of 64 bits, where a difference takes 65.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "defaults.h"
#include "grouping/sorted.h"
#include "reports/report.h"
#include "tests/harness.h"
#include "tests/reports/facts_fixture.h"
#include "tests/reports/utf8_oracle.h"
#include "util.h"

namespace quarn {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Count and size get the same pair of values, so one expected text serves both halves of the
// "change" object. The check is made on the file's text and not on the parsed number, because a
// parser that turns -18446744073709551615 into a double rounds it to -2^64 and would hide an error
// in the last digits.
TEST(JsonChange, ExactAtTheEndsOf64Bits) {
  struct Case {
    uint64_t now, before;
    std::string change;  // as the JSON writes it
  };
  // The rows sit on both sides of the signed limits. 2^63 against 0 is one more than int64_t can
  // hold, 0 against 2^63 is exactly its lowest value, and the two rows with kMax need a sign
  // beside all 64 bits. The row 5 against 7 shows that an ordinary unsigned subtraction, which
  // would wrap to 18446744073709551614, is not what gets written.
  const Case cases[] = {
      {0, kMax, "-18446744073709551615"},
      {kMax, 0, "18446744073709551615"},
      {kMax, kMax, "0"},
      {uint64_t{1} << 63, 0, "9223372036854775808"},
      {0, uint64_t{1} << 63, "-9223372036854775808"},
      {5, 7, "-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    Report r;
    r.Key = "g:*";
    r.Count = c.now;
    r.Size = c.now;
    // All keys of the group are counted as having no TTL, here and in histogram slot 0, so that
    // the report's figures agree with each other and no key is left over for an average TTL.
    r.NeverExpire = c.now;
    r.TtlHistogram[0] = c.now;
    const std::vector<Report> groups = {r};
    // SortedGroups is given the address of groups, and d holds the address of sorted. Both must
    // therefore stay alive and unchanged until WriteJsonReport has returned.
    const SortedGroups sorted(&groups);
    DatabaseReport d;
    d.groups = &sorted;
    d.matched = c.now;
    Baseline baseline;
    baseline.address = "127.0.0.1:6379";
    // A "change" is written only for a group that the baseline holds under the same database and
    // the same name, so both must match r.Key and the database of d. The two values are the
    // earlier count and the earlier size.
    baseline.databases[0]["g:*"] = {c.before, c.before};
    RunInfo run;
    run.address = "127.0.0.1:6379";
    run.size_metric = "serialized";
    quarn_test::TempDir dir;
    ASSERT_TRUE(WriteJsonReport(dir.path(), "127.0.0.1:6379", run, {d}, &baseline).ok());
    std::string text;
    ASSERT_TRUE(quarn_test::ReadFile(dir.path() + "/redis-analysis-127.0.0.1-6379.json", &text));
    EXPECT_NE(text.find("\"change\":{\"count\":" + c.change + ",\"size\":" + c.change + "}"),
              std::string::npos)
        << text;
    // Still JSON, and a number (past -2^63 a parser may read it as a
    // double).
    const nlohmann::json j = nlohmann::json::parse(text);
    EXPECT_TRUE(j["databases"][0]["groups"][0]["change"]["size"].is_number());
  }
}

}  // namespace
}  // namespace quarn

namespace {

using namespace std::string_literals;
using json = nlohmann::json;
using quarn_test::Exists;
using quarn_test::ReadFile;
using quarn_test::RedisServer;
using quarn_test::Reply;
using quarn_test::RunQuarn;
using quarn_test::TempDir;
using quarn_test::Shown;
using quarn_test::ValidUtf8ByNlohmann;


// --- The report of a real server ---------------------------------------

// The group of a key by the plainest reading of the rule: the first byte
// where some delimiter starts, the earlier delimiter on a tie.
std::optional<std::string> NaiveGroup(const std::string& key,
                                      const std::vector<std::string>& delims) {
  // Walking the positions outside and the delimiters inside is what makes the earliest position
  // win, with the order of delims deciding only at one position. With "#" and ":", the key
  // "cache:v2:7" stops at index 5 and gives "cache:*"; the later ":" is not looked at.
  for (size_t i = 0; i < key.size(); ++i) {
    for (const std::string& d : delims) {
      // compare cuts the range off at the end of the key, so a delimiter longer than the rest of
      // the key simply does not match. A key that ends in its delimiter still has a group: "user:"
      // gives "user:*". An empty delimiter would match at index 0, so delims must not hold one.
      if (key.compare(i, d.size(), d) == 0) return key.substr(0, i) + d + "*";
    }
  }
  return std::nullopt;
}

// The order is that of the indexes Bucket returns, and the number of names is the length of
// Group::histogram. CheckRun uses one index for both, so a bucket added or moved here has to
// change in all three places.
const char* const kBuckets[] = {"none", "lt_1m", "lt_1h", "lt_1d", "lt_7d", "lt_30d", "ge_30d"};

size_t Bucket(long long ttl) {
  // Redis answers -1 for a key without a TTL. Its other negative answer, -2 for a key that does
  // not exist, is not caught here and falls into bucket 1 like a short TTL; ReadTtlsAfter tests
  // for it separately.
  if (ttl == -1) return 0;
  const long long bounds[] = {60, 3600, 86400, 7 * 86400, 30 * 86400};
  // The bounds are exclusive upper ends. A TTL of 59 stays in bucket 1, lt_1m, while 60 passes the
  // first bound and lands in bucket 2, lt_1h. From 30 days on all five bounds are passed, and the
  // size check ends the loop at 6, ge_30d, before bounds is read past its end.
  size_t b = 1;
  while (b <= std::size(bounds) && ttl >= bounds[b - 1]) ++b;
  return b;
}

// A key as the test read it, apart from the tool.
struct Key {
  std::string name;
  std::string group;
  uint64_t size = 0;    // DEBUG OBJECT serializedlength
  uint64_t memory = 0;  // MEMORY USAGE key SAMPLES 0
  std::string type;     // TYPE
  // The two readings enclose the moment at which the tool looks at the key. A TTL only runs down,
  // so what the tool reports must lie from ttl_after to ttl_before; -1 in both means that the key
  // does not expire.
  long long ttl_before = -1;
  long long ttl_after = -1;
};

struct Group {
  std::string name;
  uint64_t count = 0, size = 0, memory = 0, never_expire = 0;
  // Sums of the TTLs read before and after the run, over the expiring keys only. They give the
  // upper and the lower bound of the group's average TTL.
  quarn::uint128 ttl_before = 0, ttl_after = 0;
  uint64_t histogram[7] = {};
  std::map<std::string, uint64_t> types;
  // Points into the vector of keys that was handed to Groups, so a Group can be used only as long
  // as that vector lives and is not resized.
  const Key* biggest = nullptr;
};

// Bigger size first, then the lower name. Names are unique within a database, so the order has no
// ties left and std::sort gives one result only. std::string compares its characters as unsigned
// bytes, which puts a key that starts with 0xff after the ASCII ones.
bool Bigger(const Key& a, const Key& b) {
  return a.size != b.size ? a.size > b.size : a.name < b.name;
}

// The bytes of a name field: "name" as text or "name_b64"; exactly one
// must be there, and the base64 one only when the bytes are not UTF-8.
std::string Bytes(const json& j, const std::string& name) {
  const bool text = j.contains(name), b64 = j.contains(name + "_b64");
  // For two booleans, unequal means that exactly one is true, so this fails both when the two
  // forms are missing and when both are there.
  EXPECT_NE(text, b64) << name << " in " << j.dump();
  if (text) return j[name].get<std::string>();
  // The expectation above has already failed the test by now. Returning here keeps the code from
  // using operator[] for an absent name on a const json, which is undefined.
  if (!b64) return "";
  std::string bytes;
  EXPECT_TRUE(quarn::FromBase64(j[name + "_b64"].get<std::string>(), &bytes)) << j.dump();
  EXPECT_FALSE(ValidUtf8ByNlohmann(bytes)) << "UTF-8 written as base64: " << j.dump();
  return bytes;
}

// The tests of this suite share one server, started before the first and stopped after the last,
// and one connection through Cmd. What a test leaves behind outside the keys, such as the server's
// statistics, is still there for the next one, so tests that look at counters reset them first.
class JsonReport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new RedisServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Empties all databases, not only the selected one, since the tests write to several. It does
  // not touch the counters of INFO.
  void SetUp() override { Cmd({"FLUSHALL"}); }

  static Reply Cmd(const std::vector<std::string>& args) {
    Reply r = server_->Command(args);
    // A failed command is reported without ending the test, because ASSERT macros cannot be used
    // in a function that returns a value. The text after << is evaluated only on failure, when the
    // reply is an error and does carry a string; an integer reply has none to print.
    EXPECT_NE(r->type, REDIS_REPLY_ERROR) << args[0] << ": " << std::string(r->str, r->len);
    return r;
  }
  static std::string Port() { return server_->port_text(); }
  // The length is passed along so that a reply with NUL bytes in it is not cut at the first one.
  // It is meant for replies that carry a string.
  static std::string Text(const Reply& r) { return std::string(r->str, r->len); }

  // A field of an INFO section's text ("redis_version", "cmdstat_scan"),
  // or nothing when it is not there.
  static std::optional<std::string> Info(const std::string& section, const std::string& field) {
    const std::string text = Text(Cmd({"INFO", section}));
    // The line break before the name and the colon after it make sure that a whole field name is
    // matched and not the tail of a longer one. The first field is found as well, since INFO
    // begins a section with a heading line.
    const size_t at = text.find("\r\n" + field + ":");
    if (at == std::string::npos) return std::nullopt;
    // The 3 bytes are the line break's two and the colon. The value then runs up to the next line
    // break.
    const size_t start = at + 3 + field.size();
    return text.substr(start, text.find("\r\n", start) - start);
  }

  static uint64_t SerializedLength(const std::string& key) {
    const std::string text = Text(Cmd({"DEBUG", "OBJECT", key}));
    const size_t at = text.find(" serializedlength:");
    EXPECT_NE(at, std::string::npos) << text;
    // 18 is the length of " serializedlength:" with its leading space and its colon. stoull stops
    // at the first character that is not a digit, so the fields after the number do no harm. If
    // the field is missing, the test has failed already and 0 is returned in place of a lookup at
    // npos.
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + 18));
  }

  // A value of about n letters that LZF cannot shrink much, so that sizes
  // differ from key to key.
  static std::string Letters(std::mt19937* rng, size_t n) {
    // A length of 0 is allowed and gives an empty value, which Seed does ask for now and then.
    std::string v(n, 'a');
    for (char& c : v) c = static_cast<char>('a' + (*rng)() % 26);
    return v;
  }

  static void Write(const std::string& key, int kind, const std::string& v) {
    // The six kinds are six Redis types, so a random kind spreads the types over the groups for
    // the -types check. Each command stores v as a value or member, which makes the key's size
    // follow the length of v whatever its type.
    switch (kind % 6) {
      case 0:
        Cmd({"SET", key, v});
        break;
      case 1:
        Cmd({"HSET", key, "f1", v, "f2", "x"});
        break;
      case 2:
        Cmd({"RPUSH", key, v, "a", "b"});
        break;
      case 3:
        Cmd({"SADD", key, v, "m1", "m2"});
        break;
      case 4:
        Cmd({"ZADD", key, "1", v, "2", "z"});
        break;
      case 5:
        Cmd({"XADD", key, "*", "field", v});
        break;
    }
  }

  // A TTL inside one histogram bucket and far from its edges, so that the
  // bucket cannot change while the test runs.
  static long long TtlIn(size_t bucket, std::mt19937* rng) {
    const long long day = 86400;
    const std::pair<long long, long long> ranges[] = {
        {40, 55},           {600, 3000},         {7200, 80000},
        {2 * day, 6 * day}, {8 * day, 29 * day}, {31 * day, 365 * day}};
    // The bucket must be 1 to 6, as bucket 0 means no TTL and has no range here; 0 would index
    // before the array. The upper end is left out, so bucket 1 yields 40 to 54 seconds. The
    // shortest TTL is therefore 40 seconds, and a run that takes longer than that can lose keys.
    const auto [lo, hi] = ranges[bucket - 1];
    return lo + static_cast<long long>((*rng)() % static_cast<uint64_t>(hi - lo));
  }

  // Seeds databases 0, 3 and 5 and returns the names written, by database.
  static std::map<uint64_t, std::vector<std::string>> Seed() {
    std::map<uint64_t, std::vector<std::string>> written;
    // A fixed seed keeps the data the same from one run of a given build to the next, so that a
    // failure can be repeated.
    std::mt19937 rng(20261220);
    // The s suffix on the literals with an embedded NUL makes them std::string objects of full
    // length. As plain C strings they would end at the NUL, lose their delimiter, and test nothing
    // of what the notes beside them say.
    const std::vector<std::string> prefixes = {
        "user:",
        "order#",
        "sess:",
        "img:",
        "q#",
        "cache:v2:",
        "caf\xc3\xa9:",            // UTF-8 group
        "nul\0:"s,                 // NUL is UTF-8: a text group
        "raw\xff\x00:"s,           // not UTF-8: a base64 group
        "ctl\"\\\n\t\x01\x7f:"s};  // UTF-8 that JSON must escape
    // The database is selected on each call because the connection keeps the last one chosen.
    // About one key in three gets a TTL, from a bucket picked at random. The name is recorded once
    // per call, so callers must not add a name twice: ReadKeys would count it twice while the
    // server holds it once.
    auto add = [&](uint64_t db, const std::string& key, int kind, const std::string& value) {
      Cmd({"SELECT", std::to_string(db)});
      Write(key, kind, value);
      if (rng() % 3 == 0) {
        Cmd({"EXPIRE", key, std::to_string(TtlIn(1 + rng() % 6, &rng))});
      }
      written[db].push_back(key);
    };
    // The running number makes each name unique. Every fifth key ends in ":t#x", which puts
    // further delimiters after the first one; "user:10:t#x" must still be counted in "user:*", and
    // not be split at the later "#".
    for (int i = 0; i < 2400; ++i) {
      // rng is called in several arguments of one call, and C++ leaves their order open, so
      // another compiler may seed other keys. That is harmless, since the expected figures are
      // read back from the server and none is written down here.
      add(0, prefixes[rng() % prefixes.size()] + std::to_string(i) + (i % 5 == 0 ? ":t#x" : ""),
          static_cast<int>(rng() % 6), Letters(&rng, rng() % 300));
    }
    // The biggest keys of their groups: multi-byte UTF-8, and a text group
    // whose biggest key is not UTF-8.
    add(0, "caf\xc3\xa9:\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87\xf0\x9f\x99\x82", 0, Letters(&rng, 900));
    add(0, "img:\xff\xfe\x00"s, 0, Letters(&rng, 900));
    // The biggest keys of the database: a non-UTF-8 one, and four of one
    // size, so that the fifth place is decided by the bytes of the key.
    add(0, "big:1", 1, Letters(&rng, 9000));
    // The literal is split after \x00 because a hex escape takes in as many hex digits as follow
    // it, and the b of "big" is one. Adjacent literals are joined only after the escapes are read,
    // and the s suffix then applies to the whole.
    add(0,
        "\xff\x00"
        "big:2"s,
        0, Letters(&rng, 8000));
    const std::string tie = Letters(&rng, 7000);
    // The keys are written out of order on purpose. After the two larger keys, places three to
    // five of the top five go to tie:a, tie:b and tie:c, and tie:d is left out. A tool that kept
    // ties in the order of arrival would list tie:d.
    for (const char* k : {"tie:d", "tie:b", "tie:a", "tie:c"}) add(0, k, 0, tie);
    // Bigger than all, but without a delimiter: never counted.
    add(0, "nodelimiter", 0, Letters(&rng, 20000));

    for (int i = 0; i < 300; ++i) {
      add(3, (i % 2 ? "user:"s : "other#"s) + std::to_string(i), static_cast<int>(rng() % 6),
          Letters(&rng, rng() % 100));
    }
    // Gives a database with one key and no group, which must still be listed, with keys 1, matched
    // 0 and no groups.
    add(5, "plain", 0, "no delimiter here");
    return written;
  }

  // Reads every written key: its group, size, memory, type and TTL.
  static std::map<uint64_t, std::vector<Key>> ReadKeys(
      const std::map<uint64_t, std::vector<std::string>>& written) {
    std::map<uint64_t, std::vector<Key>> keys;
    for (const auto& [db, names] : written) {
      Cmd({"SELECT", std::to_string(db)});
      // Taking the reference creates the entry at once, so a database whose keys are all skipped
      // below still has an empty list.
      std::vector<Key>& out = keys[db];
      for (const std::string& name : names) {
        // These are the delimiters the tool uses when it is given none, in the same order;
        // CheckRun compares the report's list with them. Keys without either are left out, as the
        // tool does not count them in "matched".
        const std::optional<std::string> group = NaiveGroup(name, {"#", ":"});
        if (!group) continue;
        Key k;
        k.name = name;
        k.group = *group;
        k.size = SerializedLength(name);
        // SAMPLES 0 makes Redis measure all elements of a value and not estimate from a few, so
        // the figure can be compared for equality.
        k.memory = static_cast<uint64_t>(Cmd({"MEMORY", "USAGE", name, "SAMPLES", "0"})->integer);
        k.type = Text(Cmd({"TYPE", name}));
        k.ttl_before = Cmd({"TTL", name})->integer;
        out.push_back(k);
      }
    }
    return keys;
  }

  static void ReadTtlsAfter(std::map<uint64_t, std::vector<Key>>* keys) {
    for (auto& [db, list] : *keys) {
      Cmd({"SELECT", std::to_string(db)});
      for (Key& k : list) {
        // An expired key answers -2, which Bucket would place in lt_1m, just where the shortest
        // TTLs are. The bucket comparison alone would then pass, so -2 is tested first.
        k.ttl_after = Cmd({"TTL", k.name})->integer;
        // Seeding keeps every TTL far from a bucket's edge and from 0.
        ASSERT_NE(k.ttl_after, -2) << "expired during the test: " << Shown(k.name);
        ASSERT_EQ(Bucket(k.ttl_before), Bucket(k.ttl_after)) << Shown(k.name);
      }
    }
  }

  // The groups of a database, in the order the reports must list them.
  static std::vector<Group> Groups(const std::vector<Key>& keys) {
    std::map<std::string, Group> by_name;
    for (const Key& k : keys) {
      Group& g = by_name[k.group];
      g.name = k.group;
      ++g.count;
      g.size += k.size;
      g.memory += k.memory;
      // The -1 of a key without a TTL must stay out of the sums: cast to unsigned it would add
      // 2^64 - 1.
      if (k.ttl_before == -1) {
        ++g.never_expire;
      } else {
        g.ttl_before += static_cast<uint64_t>(k.ttl_before);
        g.ttl_after += static_cast<uint64_t>(k.ttl_after);
      }
      // The reading before the run is enough, because ReadTtlsAfter has shown that the bucket was
      // the same afterwards.
      ++g.histogram[Bucket(k.ttl_before)];
      ++g.types[k.type];
      // The address of k is kept, so the loop has to go by reference and the caller's vector has
      // to outlive the result.
      if (g.biggest == nullptr || Bigger(k, *g.biggest)) g.biggest = &k;
    }
    std::vector<Group> groups;
    for (auto& [name, g] : by_name) groups.push_back(g);
    // Largest group first, equal sizes by the bytes of the name. CheckRun compares group i of this
    // list with entry i of the JSON and row i + 1 of the CSV, so the order itself is under test.
    std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
      return a.size != b.size ? a.size > b.size : a.name < b.name;
    });
    return groups;
  }

  // Runs the binary with -format csv,json plus flags and checks every
  // field of its JSON report, and the CSV reports it wrote beside it.
  void CheckRun(const std::vector<std::string>& flags) {
    // The flags decide what is expected as well as what is run: a field that belongs to a flag
    // must be there with it and absent without it. "both" is looked for as the value of -size.
    const bool types = std::count(flags.begin(), flags.end(), "-types") > 0;
    const bool both = std::count(flags.begin(), flags.end(), "both") > 0;
    const size_t top = 5;
    const auto written = Seed();
    std::map<uint64_t, uint64_t> dbsize;
    for (const auto& [db, names] : written) {
      Cmd({"SELECT", std::to_string(db)});
      dbsize[db] = static_cast<uint64_t>(Cmd({"DBSIZE"})->integer);
    }
    // Has to come before the run and ReadTtlsAfter after it, as only then do the two TTL readings
    // enclose the tool's own.
    auto keys = ReadKeys(written);

    TempDir dir;
    std::vector<std::string> args = {"-port",   Port(),     "-reportPath", dir.path(),
                                     "-format", "csv,json", "-top",        std::to_string(top)};
    args.insert(args.end(), flags.begin(), flags.end());
    // The report states its start in whole seconds. time() cuts to whole seconds too, so the start
    // can equal either limit but not fall outside them.
    const std::time_t before = std::time(nullptr);
    const auto wall_start = std::chrono::steady_clock::now();
    const quarn_test::Run run = RunQuarn(args);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const std::time_t after = std::time(nullptr);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    // An ASSERT that fails inside a helper returns from the helper only. The wrapper ends this
    // function as well, so the comparisons below do not run on TTLs that were never filled in.
    ASSERT_NO_FATAL_FAILURE(ReadTtlsAfter(&keys));

    const std::string stem = dir.path() + "/redis-analysis-127.0.0.1-" + Port();
    std::string text;
    ASSERT_TRUE(ReadFile(stem + ".json", &text));
    json j = json::parse(text);  // throws, failing the test, on invalid JSON or UTF-8

    // The run.
    EXPECT_EQ(j["format"], 1);
    EXPECT_EQ(j["tool"], "quarn");
    const std::string version_line = RunQuarn({"-version"}).out;
    ASSERT_EQ(version_line.rfind("quarn ", 0), 0u) << version_line;
    // The line is "quarn ", the version and a line feed, which is 7 bytes beside the version. For
    // "quarn 0.2.0" and its line feed, 12 bytes in all, this takes 5 bytes from position 6.
    EXPECT_EQ(j["version"], version_line.substr(6, version_line.size() - 7));
    EXPECT_EQ(j["server"]["address"], "127.0.0.1:" + Port());
    EXPECT_EQ(j["server"]["redis_version"], Info("server", "redis_version").value());
    EXPECT_EQ(j["server"]["mode"], "standalone");
    EXPECT_EQ(j["server"]["shards"], 1);
    const std::string started = j["started"];
    const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
    ASSERT_EQ(started.size(), shape.size()) << started;
    // In the pattern d stands for one digit and any other character for itself. The form is
    // checked before strptime is used, since strptime also accepts looser text, such as a month of
    // one digit.
    for (size_t i = 0; i < shape.size(); ++i) {
      ASSERT_TRUE(shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(started[i])) != 0
                                  : started[i] == shape[i])
          << started;
    }
    std::tm tm{};
    ASSERT_NE(strptime(started.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm), nullptr);
    // timegm reads the fields as UTC, which is what the Z says; mktime would shift them by the
    // local time zone.
    const std::time_t started_at = timegm(&tm);
    EXPECT_GE(started_at, before);
    EXPECT_LE(started_at, after);
    EXPECT_GE(j["seconds"].get<double>(), 0.0);
    // The report gives seconds with three decimals, so rounding can carry the figure slightly
    // above the measured time. The extra millisecond covers that.
    EXPECT_LE(j["seconds"].get<double>(), wall + 0.001);  // what the run measured lies within
    EXPECT_EQ(j["size_metric"], std::string(both ? "both" : "serialized"));
    EXPECT_EQ(j["delimiters"], json::parse(R"([{"text":"#"},{"text":":"}])"));
    EXPECT_FALSE(j.contains("baseline"));

    // Every listed database, in order: 5 holds no key with a delimiter.
    ASSERT_TRUE(j["databases"].is_array());
    std::vector<uint64_t> dbs;
    for (const json& d : j["databases"]) dbs.push_back(d["db"]);
    ASSERT_EQ(dbs, (std::vector<uint64_t>{0, 3, 5}));
    for (json& d : j["databases"]) {
      const uint64_t db = d["db"];
      SCOPED_TRACE("database " + std::to_string(db));
      const std::vector<Key>& list = keys[db];
      const std::vector<Group> groups = Groups(list);
      EXPECT_EQ(d["keys"], dbsize[db]);
      EXPECT_EQ(d["matched"], list.size());
      EXPECT_EQ(d["group_count"], groups.size());
      EXPECT_EQ(d["estimated"], 0);
      EXPECT_FALSE(d.contains("gone_groups"));

      std::vector<const Key*> biggest;
      for (const Key& k : list) biggest.push_back(&k);
      std::sort(biggest.begin(), biggest.end(),
                [](const Key* a, const Key* b) { return Bigger(*a, *b); });
      // A database may hold fewer matched keys than the limit, or none, so the smaller number
      // counts. The resize can only shorten the list and adds no null pointers.
      biggest.resize(std::min(top, biggest.size()));
      ASSERT_EQ(d["top_keys"].size(), biggest.size());
      for (size_t i = 0; i < biggest.size(); ++i) {
        json& t = d["top_keys"][i];
        const Key& k = *biggest[i];
        SCOPED_TRACE("top key " + std::to_string(i));
        EXPECT_EQ(Bytes(t, "key"), k.name);
        EXPECT_EQ(t["size"], k.size);
        const long long ttl = t["ttl"];
        if (k.ttl_before == -1) {
          EXPECT_EQ(ttl, -1);
        } else {
          EXPECT_GE(ttl, k.ttl_after);
          EXPECT_LE(ttl, k.ttl_before);
        }
        EXPECT_EQ(t.contains("type"), types);
        if (types) {
          EXPECT_EQ(t["type"], k.type);
        }
        EXPECT_EQ(t.contains("memory"), both);
        if (both) {
          EXPECT_EQ(t["memory"], k.memory);
        }
      }

      std::string csv_text;
      ASSERT_TRUE(ReadFile(stem + "-" + std::to_string(db) + ".csv", &csv_text));
      const auto csv = quarn_test::ParseCsv(csv_text);
      // One line of headings comes before the groups, which is why the rows below are read at i +
      // 1.
      ASSERT_EQ(csv.size(), groups.size() + 1);
      ASSERT_EQ(d["groups"].size(), groups.size());
      for (size_t i = 0; i < groups.size(); ++i) {
        json& g = d["groups"][i];
        const Group& e = groups[i];
        const std::vector<std::string>& row = csv[i + 1];
        SCOPED_TRACE("group " + Shown(e.name));
        ASSERT_EQ(row.size(), 5u);
        EXPECT_EQ(Bytes(g, "group"), e.name);
        // The CSV carries the name's bytes as they are, even where the JSON has to use base64.
        EXPECT_EQ(row[0], e.name);
        EXPECT_EQ(g["count"], e.count);
        EXPECT_EQ(row[1], std::to_string(e.count));
        EXPECT_EQ(g["size"], e.size);
        // The CSV's size is text for people and has lost digits, so the exact size is checked in
        // the JSON and this column only against the same formatting.
        EXPECT_EQ(row[2], quarn::FormatHumanSize(e.size));
        EXPECT_EQ(g["never_expire"], e.never_expire);
        // Both reports come from one run, so their averages must be equal. The test itself can
        // only give a range, because the TTLs run down while the tool reads; the next two lines
        // check that range, dividing by the expiring keys only.
        EXPECT_EQ(g["avg_ttl"].get<uint64_t>(), std::stoull(row[4]));
        EXPECT_GE(g["avg_ttl"], quarn::RoundedAverage(e.ttl_after, e.count - e.never_expire));
        EXPECT_LE(g["avg_ttl"], quarn::RoundedAverage(e.ttl_before, e.count - e.never_expire));
        ASSERT_EQ(g["ttl_histogram"].size(), std::size(kBuckets));
        for (size_t b = 0; b < std::size(kBuckets); ++b) {
          EXPECT_EQ(g["ttl_histogram"][kBuckets[b]], e.histogram[b]) << kBuckets[b];
        }
        EXPECT_EQ(Bytes(g["biggest_key"], "key"), e.biggest->name);
        EXPECT_EQ(g["biggest_key"]["size"], e.biggest->size);
        EXPECT_EQ(g.contains("types"), types);
        if (types) {
          // The maps are compared whole, so a type the group does not have fails the test just as
          // a wrong count does.
          EXPECT_EQ(g["types"].get<decltype(e.types)>(), e.types);
        }
        EXPECT_EQ(g.contains("memory"), both);
        if (both) {
          EXPECT_EQ(g["memory"], e.memory);
        }
        EXPECT_EQ(g["estimated"], 0);
        EXPECT_FALSE(g.contains("before"));
      }
    }
  }

  // Per group of database db, the count and serialized size of the keys
  // given, by the test's own grouping and DEBUG OBJECT.
  static std::map<std::string, std::pair<uint64_t, uint64_t>> Tally(
      uint64_t db, const std::vector<std::string>& keys) {
    Cmd({"SELECT", std::to_string(db)});
    std::map<std::string, std::pair<uint64_t, uint64_t>> groups;
    for (const std::string& k : keys) {
      // The binding is a reference into the map, so the additions below are kept, and a group seen
      // for the first time starts at 0 and 0. value() throws for a key without a delimiter; the
      // callers pass none.
      auto& [count, size] = groups[NaiveGroup(k, {"#", ":"}).value()];
      ++count;
      size += SerializedLength(k);
    }
    return groups;
  }

  static RedisServer* server_;
};

RedisServer* JsonReport::server_ = nullptr;

// A first run writes a report that is known to be usable, and the cases are that report with one
// thing spoilt, or other text altogether. Each must end with status 2, one exact line on stderr
// and no output directory, and the server's counters must show that it was not contacted.
TEST_F(JsonReport, UnusableBaselineStopsTheRunBeforeAnyContact) {
  Cmd({"SET", "a:1", "v"});
  // Gives a second group whose name is not UTF-8, so that the report has a "group_b64" entry to
  // spoil.
  Cmd({"SET", "\xff:1", "v"});
  TempDir dir;
  ASSERT_EQ(RunQuarn({"-port", Port(), "-reportPath", dir.path(), "-format", "json"}).status, 0);
  const std::string good_path = dir.path() + "/redis-analysis-127.0.0.1-" + Port() + ".json";
  std::string good_text;
  ASSERT_TRUE(ReadFile(good_path, &good_text));
  const json good = json::parse(good_text);
  ASSERT_EQ(good["databases"][0]["groups"].size(), 2u);
  // The group entry that carries its name as base64.
  const size_t b64 = good["databases"][0]["groups"][0].contains("group_b64") ? 0 : 1;
  ASSERT_TRUE(good["databases"][0]["groups"][b64].contains("group_b64"));

  // Works on a copy, so that the cases do not add up and each differs from the usable report by
  // its own edit alone.
  const auto edited = [&](const std::function<void(json&)>& edit) {
    json j = good;
    edit(j);
    return j.dump();
  };
  struct Case {
    const char* what;
    std::optional<std::string> content;  // nothing: no such file
    std::string why;                     // the end of the line on stderr
  };
  const Case cases[] = {
      {"not JSON", "quarn report\n", "is not JSON"},
      {"empty", "", "is not JSON"},
      {"truncated", good_text.substr(0, good_text.size() / 2), "is not JSON"},
      {"JSON after the report", good_text + "{}", "is not JSON"},
      {"another tool", edited([](json& j) { j["tool"] = "rdbtools"; }),
       "is not a JSON report of quarn"},
      {"tool not text", edited([](json& j) { j["tool"] = 1; }), "is not a JSON report of quarn"},
      {"not an object", "[1,2]", "is not a JSON report of quarn"},
      {"format missing", edited([](json& j) { j.erase("format"); }),
       "is not a JSON report of quarn"},
      {"format 2", edited([](json& j) { j["format"] = 2; }),
       "is of a report format this version does not know (2)"},
      {"format as text", edited([](json& j) { j["format"] = "1"; }),
       "is of a report format this version does not know (\"1\")"},
      {"server missing", edited([](json& j) { j.erase("server"); }), "names no server"},
      {"address not text", edited([](json& j) { j["server"]["address"] = 6379; }),
       "names no server"},
      {"another server", edited([](json& j) { j["server"]["address"] = "127.0.0.1:1"; }),
       "is of 127.0.0.1:1, not of 127.0.0.1:" + Port()},
      {"databases not an array", edited([](json& j) { j["databases"] = json::object(); }),
       "holds no databases"},
      {"database without groups", edited([](json& j) { j["databases"][0].erase("groups"); }),
       "holds a database entry that cannot be read"},
      {"group without count",
       edited([](json& j) { j["databases"][0]["groups"][0].erase("count"); }),
       "holds a group entry that cannot be read"},
      {"negative count", edited([](json& j) { j["databases"][0]["groups"][0]["count"] = -1; }),
       "holds a group entry that cannot be read"},
      {"group_b64 not base64",
       edited([&](json& j) { j["databases"][0]["groups"][b64]["group_b64"] = "not base64!"; }),
       "holds a group entry that cannot be read"},
      {"a database twice", edited([](json& j) { j["databases"].push_back(j["databases"][0]); }),
       "holds database 0 twice"},
      {"a group twice", edited([](json& j) {
         json& groups = j["databases"][0]["groups"];
         groups.push_back(groups[0]);
         // The second entry differs in size, so it is the repeated name that has to be refused and
         // not an identical entry.
         groups.back()["size"] = 1;
       }),
       "holds the group " +
           std::string(good["databases"][0]["groups"][0].contains("group") ? "a:*" : "\\xff:*") +
           " of database 0 twice"},
      {"only_databases not a list", edited([](json& j) { j["only_databases"] = "0"; }),
       "holds only_databases that cannot be read"},
      {"only_databases of no number", edited([](json& j) {
         // A brace list becomes a JSON array here, [0,"1"], as its items are not pairs that begin
         // with a string. The list is right and only its second item is not.
         j["only_databases"] = {0, "1"};
       }),
       "holds only_databases that cannot be read"},
      {"a database twice in only_databases", edited([](json& j) {
         j["only_databases"] = {0, 0};
       }),
       "holds only_databases that cannot be read"},
      {"no such file", std::nullopt, ""},
  };

  // The run that wrote the good report has scanned the server. Without this reset cmdstat_scan
  // would be present below whatever the cases did.
  Cmd({"CONFIG", "RESETSTAT"});
  // Read over the connection that is already open, so asking does not change the number.
  const std::string connections = Info("stats", "total_connections_received").value();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string path = dir.path() + "/baseline-" + std::to_string(i) + ".json";
    // The last case has no content and leaves the path without a file, which gives the other
    // wording of the message.
    if (c.content) quarn_test::WriteFile(path, *c.content);
    const std::string out = dir.path() + "/out-" + std::to_string(i);
    const quarn_test::Run run =
        RunQuarn({"-port", Port(), "-reportPath", out, "-format", "csv,json", "-baseline", path});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.content
                           ? "the baseline " + path + " " + c.why + "\n"
                           : "cannot read the baseline " + path + ": No such file or directory\n");
    EXPECT_FALSE(Exists(out));
  }
  // Not a single connection, let alone a SCAN...
  EXPECT_EQ(Info("stats", "total_connections_received"), connections);
  EXPECT_EQ(Info("commandstats", "cmdstat_scan"), std::nullopt);
  // ...which these probes would have seen: the good baseline gives a sweep.
  const quarn_test::Run run = RunQuarn({"-port", Port(), "-reportPath", dir.path() + "/again",
                                        "-format", "json", "-baseline", good_path});
  // The control for the two checks above: with the unspoilt baseline the same counters do move, so
  // their standing still was no accident of the way they are read.
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(Info("stats", "total_connections_received"), connections);
  EXPECT_NE(Info("commandstats", "cmdstat_scan"), std::nullopt);
}

// A baseline of other terms than the run's holds other figures: sizes of
// another metric, or groups of other delimiters or filters. Its changes
// would be wrong (every group grown or shrunk, every group gone) with
// status 0, and -fail-on-growth would miss growth or see it where there is
// none: such a baseline stops the run with status 2. The terms the groups
// do not depend on (-min-size, -types), "both" against serialized sizes,
// and an older report that states no terms, are no reason.
TEST_F(JsonReport, BaselineOfOtherTermsStopsTheRun) {
  Cmd({"SET", "a:1", "v"});
  Cmd({"HSET", "b#1", "f", "v"});
  TempDir dir;
  ASSERT_EQ(RunQuarn({"-port", Port(), "-reportPath", dir.path(), "-format", "json"}).status, 0);
  const std::string stem = "/redis-analysis-127.0.0.1-" + Port() + ".json";
  std::string text;
  ASSERT_TRUE(ReadFile(dir.path() + stem, &text));
  const json good = json::parse(text);
  // Several cases below leave out -size and rely on this choice. If the server did not allow it,
  // they would compare other metrics than their names say.
  ASSERT_EQ(good["size_metric"], "serialized");  // what -size auto chose: the server runs DEBUG

  struct Case {
    const char* what;
    std::function<void(json&)> edit;  // of the baseline
    std::vector<std::string> args;    // of the run
    std::string says;                 // on stderr; empty: the run goes on
  };
  const auto none = [](json&) {};
  // The order of delimiters matters only if one begins another. By the rule that the first listed
  // wins at one position, "a::b" is in "a:*" under ":" then "::", but in "a::*" under "::" then
  // ":". So the reversed pair is refused, while "#" and ":" may come in either order, with repeats
  // and empty items ignored.
  const Case cases[] = {
      {"memory against what -size auto chose",
       [](json& j) { j["size_metric"] = "memory"; },
       {},
       "measured sizes as memory, this run measures them as serialized: sizes of different "
       "metrics do not compare\n"},
      {"serialized against -size memory",
       none,
       {"-size", "memory"},
       "measured sizes as serialized, this run measures them as memory"},
      {"other delimiters",
       none,
       {"-prefixes", "#"},
       "holds the groups of the delimiters \"#\" \":\", this run's are of \"#\": its groups are "
       "not the same groups"},
      {"a -match the baseline had not",
       none,
       {"-match", "a*"},
       "holds the groups of other filters"},
      {"a -match the run has not",
       [](json& j) { j["filters"]["match"] = "a*"; },
       {},
       "holds the groups of other filters"},
      {"a -type", none, {"-type", "hash"}, "holds the groups of other filters"},
      {"delimiters that cannot be read",
       [](json& j) { j["delimiters"] = json::array({7}); },
       {},
       "holds delimiters that cannot be read"},
      {"delimiters one begins",
       [](json& j) { j["delimiters"] = json::parse(R"([{"text":":"},{"text":"::"}])"); },
       {"-prefixes", "::,:"},
       "holds the groups of the delimiters \":\" \"::\""},
      {"both against serialized", none, {"-size", "both"}, ""},
      {"the same delimiters in another order, one twice, one empty",
       none,
       {"-prefixes", ":,,#,:"},
       ""},
      {"the same delimiters one begins, in the same order",
       [](json& j) { j["delimiters"] = json::parse(R"([{"text":":"},{"text":"::"}])"); },
       {"-prefixes", ":,::"},
       ""},
      {"the same types in another order, one twice",
       [](json& j) {
         j["filters"]["types"] = json::array({"string", "hash"});
       },
       {"-type", "hash,string,hash"},
       ""},
      {"serialized against both", [](json& j) { j["size_metric"] = "both"; }, {}, ""},
      {"-min-size and -types", none, {"-min-size", "1KB", "-types"}, ""},
      {"an older report, of no terms",
       [](json& j) {
         j.erase("size_metric");
         j.erase("delimiters");
         j.erase("filters");
       },
       {"-prefixes", "#"},
       ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    json edited = good;
    c.edit(edited);
    const std::string path = dir.path() + "/baseline-" + std::to_string(i) + ".json";
    quarn_test::WriteFile(path, edited.dump());
    const std::string out = dir.path() + "/out-" + std::to_string(i);
    // Growth is watched with a limit of 0 in all runs. The keys do not change between the cases,
    // so an accepted baseline must show no growth and end with status 0.
    std::vector<std::string> args = {"-port",           Port(),     "-reportPath", out,
                                     "-format",         "csv,json", "-baseline",   path,
                                     "-fail-on-growth", "0"};
    // The case's own flags come last, after the ones shared by all cases.
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Needed before each run, since a case that goes on does scan and would leave cmdstat_scan
    // behind for the next one.
    Cmd({"CONFIG", "RESETSTAT"});
    const quarn_test::Run run = RunQuarn(args);
    if (c.says.empty()) {
      EXPECT_EQ(run.status, 0) << run.out << run.err;
      EXPECT_TRUE(Exists(out + stem));
      continue;
    }
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_EQ(run.out, "");
    // rfind with position 0 can match only at the start, so this asks whether the line begins with
    // the baseline's path. The part that differs from case to case is searched for after it.
    EXPECT_EQ(run.err.rfind("the baseline " + path + " ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_FALSE(Exists(out)) << "a report was written";
    // Found before the sweep, not after it.
    EXPECT_EQ(Info("commandstats", "cmdstat_scan"), std::nullopt);
  }
}

TEST_F(JsonReport, BaselineShowsWhatChanged) {
  // The keys the server should hold, by database. put and drop change the server and this list
  // together, and Tally works from the list, so a key changed by other means would spoil the
  // expected figures.
  std::map<uint64_t, std::vector<std::string>> live;
  std::mt19937 rng(5);
  const auto put = [&](uint64_t db, const std::string& prefix, int from, int to) {
    Cmd({"SELECT", std::to_string(db)});
    for (int i = from; i < to; ++i) {
      const std::string key = prefix + std::to_string(i);
      Cmd({"SET", key, Letters(&rng, 1 + rng() % 200)});
      live[db].push_back(key);
    }
  };
  // The range leaves out its end, as in put. DEL must answer 1, which proves that the key was
  // there and that the list and the server agree.
  const auto drop = [&](uint64_t db, const std::string& prefix, int from, int to) {
    Cmd({"SELECT", std::to_string(db)});
    for (int i = from; i < to; ++i) {
      const std::string key = prefix + std::to_string(i);
      EXPECT_EQ(Cmd({"DEL", key})->integer, 1);
      std::erase(live[db], key);
    }
  };
  put(0, "grow:", 0, 50);
  put(0, "shrink:", 0, 40);
  put(0, "same:", 0, 30);
  put(0, "gone:", 0, 20);
  put(0, "\xc0gone:", 0, 3);   // a gone group named in base64
  put(0, "\xff\xfe:", 0, 10);  // an unchanged group named in base64
  put(2, "kept#", 0, 5);
  put(6, "emptied:", 0, 4);  // a database that holds no key the second time
  std::map<uint64_t, std::map<std::string, std::pair<uint64_t, uint64_t>>> then;
  // The sizes are asked of the server, so this must be done while the first state still exists,
  // before keys are added or dropped.
  for (const auto& [db, keys] : live) then[db] = Tally(db, keys);

  TempDir dir;
  const std::string first = dir.path() + "/first";
  ASSERT_EQ(RunQuarn({"-port", Port(), "-reportPath", first, "-format", "json"}).status, 0);
  const std::string first_path = first + "/redis-analysis-127.0.0.1-" + Port() + ".json";
  std::string first_text;
  ASSERT_TRUE(ReadFile(first_path, &first_text));
  const json before_run = json::parse(first_text);
  // Without a baseline, nothing of it is said.
  EXPECT_FALSE(before_run.contains("baseline"));
  EXPECT_FALSE(before_run["databases"][0].contains("gone_groups"));
  EXPECT_FALSE(before_run["databases"][0]["groups"][0].contains("before"));

  put(0, "grow:", 50, 75);
  drop(0, "shrink:", 0, 15);
  drop(0, "gone:", 0, 20);
  drop(0, "\xc0gone:", 0, 3);
  put(0, "fresh:", 0, 12);
  put(4, "late:", 0, 7);  // a database the baseline does not have
  drop(6, "emptied:", 0, 4);
  std::map<uint64_t, std::map<std::string, std::pair<uint64_t, uint64_t>>> now;
  for (const auto& [db, keys] : live) {
    if (!keys.empty()) now[db] = Tally(db, keys);
  }

  const quarn_test::Run run = RunQuarn({"-port", Port(), "-reportPath", dir.path() + "/second",
                                        "-format", "json", "-baseline", first_path});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  std::string text;
  ASSERT_TRUE(ReadFile(dir.path() + "/second/redis-analysis-127.0.0.1-" + Port() + ".json", &text));
  json j = json::parse(text);
  // The outer parentheses keep the commas within the braces from being taken as separators of the
  // macro's arguments. The object is compared whole: the start of the earlier run is all the
  // report says of its baseline here.
  EXPECT_EQ(j["baseline"], (json{{"started", before_run["started"]}}));

  std::vector<uint64_t> dbs;
  for (json& d : j["databases"]) {
    const uint64_t db = d["db"];
    dbs.push_back(db);
    SCOPED_TRACE("database " + std::to_string(db));
    // For database 4, which the baseline does not have, this creates an empty map, and all its
    // groups then count as new.
    const auto& was = then[db];
    const auto& is = now[db];
    ASSERT_EQ(d["groups"].size(), is.size());
    std::vector<std::string> new_groups;
    for (json& g : d["groups"]) {
      const std::string name = Bytes(g, "group");
      SCOPED_TRACE("group " + Shown(name));
      ASSERT_TRUE(is.contains(name));
      EXPECT_EQ(g["count"], is.at(name).first);
      EXPECT_EQ(g["size"], is.at(name).second);
      const auto old = was.find(name);
      // A new group has "before" as null and no "change". With no baseline at all "before" is
      // absent, so a reader can tell the two apart.
      if (old == was.end()) {
        EXPECT_TRUE(g.contains("before") && g["before"].is_null()) << g.dump();
        EXPECT_FALSE(g.contains("change"));
        new_groups.push_back(name);
        continue;
      }
      const auto [old_count, old_size] = old->second;
      EXPECT_EQ(g["before"], (json{{"count", old_count}, {"size", old_size}}));
      // Both sides are made signed before the subtraction, as a group that shrank would otherwise
      // wrap to a huge number. The figures here are small enough for the cast.
      EXPECT_EQ(g["change"]["count"].get<int64_t>(),
                static_cast<int64_t>(is.at(name).first) - static_cast<int64_t>(old_count));
      EXPECT_EQ(g["change"]["size"].get<int64_t>(),
                static_cast<int64_t>(is.at(name).second) - static_cast<int64_t>(old_size));
    }
    std::map<std::string, std::pair<uint64_t, uint64_t>> gone_expected, gone;
    for (const auto& [name, facts] : was) {
      if (!is.contains(name)) gone_expected[name] = facts;
    }
    ASSERT_TRUE(d["gone_groups"].is_array());
    for (json& g : d["gone_groups"]) {
      gone[Bytes(g, "group")] = {g["count"], g["size"]};
      // Exactly three fields: the name in one of its two forms, the count and the size.
      EXPECT_EQ(g.size(), 3u) << g.dump();
    }
    EXPECT_EQ(gone, gone_expected);
    // What the test changed, said plainly.
    if (db == 0) {
      EXPECT_EQ(new_groups, std::vector<std::string>{"fresh:*"});
      EXPECT_EQ(gone.size(), 2u);  // gone:* and its base64-named twin
      for (json& g : d["groups"]) {
        // g is not const, so asking an entry named by "group_b64" for "group" gives null, which
        // equals no text, and the loop goes on to the next entry.
        if (g["group"] == "grow:*") {
          // 75 keys against 50. For "shrink:*" it is 25 against 40, so the change is negative.
          EXPECT_EQ(g["change"]["count"], 25);
        }
        if (g["group"] == "shrink:*") {
          EXPECT_EQ(g["change"]["count"], -15);
        }
      }
    } else if (db == 4) {
      EXPECT_EQ(new_groups, std::vector<std::string>{"late:*"});
    }
  }
  EXPECT_EQ(dbs, (std::vector<uint64_t>{0, 2, 4}));
  // The emptied database is no longer listed: its groups are gone with it.
  ASSERT_EQ(j["gone_databases"].size(), 1u) << j["gone_databases"].dump();
  EXPECT_EQ(j["gone_databases"][0]["db"], 6);
  ASSERT_EQ(j["gone_databases"][0]["gone_groups"].size(), 1u);
  EXPECT_EQ(j["gone_databases"][0]["gone_groups"][0]["group"], "emptied:*");
  EXPECT_EQ(j["gone_databases"][0]["gone_groups"][0]["count"], then[6]["emptied:*"].first);
}

// This run also shows that "memory" is absent when only serialized sizes are asked for, and the
// next one that "types" is absent without its flag.
TEST_F(JsonReport, MatchesAnIndependentReadingWithTypes) { CheckRun({"-types"}); }

TEST_F(JsonReport, MatchesAnIndependentReadingWithBothSizes) { CheckRun({"-size", "both"}); }

}  // namespace

namespace quarn {
namespace {

TEST(JsonEscaping, EveryControlByteReadsBackThroughAParser) {
  // Every byte a JSON string may not hold as it is: 0x00 to 0x1f, and DEL
  // beside them; the name is valid UTF-8, so it is written as text.
  std::string name;
  // Appending one char at a time keeps the NUL, which a C string literal would end at.
  for (int c = 0; c < 0x20; ++c) name += static_cast<char>(c);
  name += "\x7f\"\\:*";
  std::vector<Report> groups(1);
  groups[0].Key = name;
  groups[0].Count = 1;
  groups[0].NeverExpire = 1;
  // The group's closing * is replaced by a k, which makes a key that belongs to the group and
  // holds the same control bytes, so the key field is tested along with the name.
  groups[0].BiggestKey = name.substr(0, name.size() - 1) + "k";
  const SortedGroups sorted(&groups);
  DatabaseReport db;
  db.groups = &sorted;
  RunInfo run;
  run.size_metric = "serialized";
  quarn_test::TempDir dir;
  ASSERT_TRUE(WriteJsonReport(dir.path(), "h:1", run, {db}, nullptr).ok());
  std::string text;
  ASSERT_TRUE(quarn_test::ReadFile(dir.path() + "/" + RunReportFileName("h:1", "json"), &text));
  const nlohmann::json j = nlohmann::json::parse(text);  // throws on a raw control byte
  const nlohmann::json& group = j["databases"][0]["groups"][0];
  ASSERT_TRUE(group.contains("group")) << group.dump();
  EXPECT_EQ(group["group"].get<std::string>(), name);
  EXPECT_EQ(group["biggest_key"]["key"].get<std::string>(), groups[0].BiggestKey);
  // And no raw control byte in the file itself.
  for (const char c : text) {
    // Line feeds are let through because the report itself is laid out in lines. One left raw
    // inside a name would still be caught, by the parser above.
    EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 && c != '\n') << static_cast<int>(c);
  }
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

std::string WriteJson(const RunInfo& run, const DatabaseReport& db) {
  // The report goes to a temporary directory and is read back before the directory goes out of
  // scope. There is no baseline, and failures are reported without stopping, as the function
  // returns a value.
  quarn_test::TempDir dir;
  const Status s = WriteJsonReport(dir.path(), "127.0.0.1:6379", run, {db}, nullptr);
  EXPECT_TRUE(s.ok()) << s.ToString();
  std::string text;
  EXPECT_TRUE(
      quarn_test::ReadFile(dir.path() + "/" + RunReportFileName("127.0.0.1:6379", "json"), &text));
  return text;
}

// What the JSON of a run without facts is, as it was before there were
// facts: the groups' facts and the biggest keys by type stay out of it.
constexpr std::string_view kWithoutFacts =
    R"json({"format":1,"tool":"quarn","version":"0.2.0","server":{"address":"127.0.0.1:6379","redis_version":"7.2.4","mode":"standalone","shards":1},"started":"2026-12-20T00:00:00Z","seconds":1.250,"size_metric":"both","delimiters":[{"text":":"}],"filters":{"match":null,"types":[],"min_size":0},"types":true,"top":20,"estimated":0,"databases":[
{"db":0,"keys":1100,"matched":1060,"group_count":3,"estimated":0,"top_keys":[{"key":"user:big","size":996263,"memory":1992526,"ttl":-1,"type":"hash"}],"groups":[{"group":"user:*","count":1000,"size":93918701,"memory":187837402,"never_expire":500,"avg_ttl":7200,"ttl_sum":3600000,"ttl_histogram":{"none":500,"lt_1m":0,"lt_1h":0,"lt_1d":500,"lt_7d":0,"lt_30d":0,"ge_30d":0},"biggest_key":{"key":"user:big","size":996263},"types":{"hash":1000},"estimated":0},
{"group_b64":"Ymlu/joq","count":3,"size":3000,"memory":6000,"never_expire":1,"avg_ttl":7200,"ttl_sum":14400,"ttl_histogram":{"none":1,"lt_1m":0,"lt_1h":0,"lt_1d":2,"lt_7d":0,"lt_30d":0,"ge_30d":0},"biggest_key":{"key_b64":"Ymlu/jpiaWc=","size":2000},"types":{"hash":3},"estimated":0},
{"group":"<script>x</script>:*","count":2,"size":100,"memory":200,"never_expire":1,"avg_ttl":7200,"ttl_sum":7200,"ttl_histogram":{"none":1,"lt_1m":0,"lt_1h":0,"lt_1d":1,"lt_7d":0,"lt_30d":0,"ge_30d":0},"biggest_key":{"key":"<script>x</script>:big","size":100},"types":{"hash":2},"estimated":0}]}]}
)json";

TEST(JsonFacts, WithoutFactsTheReportIsAsBefore) {
  const auto f = quarn_test::MakeFactsFixture(false);
  f->groups.resize(3);
  // The groups were cut to three, so a new SortedGroups is made over them and the database is
  // pointed at it in place of the one from the fixture.
  const SortedGroups three(&f->groups);
  f->db.groups = &three;
  // The facts and the biggest keys by type must be present in the data. Otherwise their absence
  // from the text would prove nothing about the switch that turns them off.
  ASSERT_TRUE(f->groups[0].Facts);
  ASSERT_FALSE(f->db.top_by_type[static_cast<size_t>(KeyType::kHash)].empty());
  EXPECT_EQ(WriteJson(f->run, f->db), kWithoutFacts);
}

// The bytes of a bytes field ("name" or "name_b64").
std::string FieldBytes(const nlohmann::json& j, const std::string& name) {
  // Unlike Bytes, this takes the text form whenever it is there and does not check for a second
  // one. It uses the program's own IsUtf8 to make sure that base64 was needed.
  if (j.contains(name)) return j[name].get<std::string>();
  std::string bytes;
  EXPECT_TRUE(j.contains(name + "_b64")) << j.dump();
  if (j.contains(name + "_b64")) {
    EXPECT_TRUE(FromBase64(j[name + "_b64"].get<std::string>(), &bytes));
    EXPECT_FALSE(IsUtf8(bytes)) << name << " is UTF-8 and still in base64";
  }
  return bytes;
}

uint128 Sum(const nlohmann::json& j) {
  // A sum that fits 64 bits is written as a number and a larger one as a string of digits, since
  // many readers could not hold it as a number.
  if (j.is_number_unsigned()) return j.get<uint64_t>();
  EXPECT_TRUE(j.is_string()) << j.dump();
  const std::string digits = j.get<std::string>();
  uint128 v = 0;
  for (const char c : digits) v = v * 10 + static_cast<unsigned>(c - '0');
  // Writing the value again must give the same digits, which catches leading zeros, stray
  // characters and a value past 128 bits.
  EXPECT_EQ(Uint128Text(v), digits);
  EXPECT_GT(v, uint128{UINT64_MAX}) << "a sum that fits 64 bits is a number";
  return v;
}

// A group's facts as a reader of the report rebuilds them.
GroupFacts ReadFacts(const nlohmann::json& j) {
  GroupFacts f;
  f.ElementsKnown = j["elements"]["known"];
  f.Elements = j["elements"]["sum"];
  f.LargestElements = j["elements"]["max"];
  f.LargestElementsKey = FieldBytes(j["elements"]["max_key"], "key");
  for (const auto& [name, n] : j["encodings"].items()) {
    // Encodings with no keys are left out of the report, so a zero here is an error.
    EXPECT_GT(n.get<uint64_t>(), 0u) << name;
    const Encoding e = name == "unknown" ? Encoding::kUnknown : EncodingOf(name);
    // The name must survive the way to the enum value and back, so that a spelling EncodingOf does
    // not know cannot pass for another encoding. "unknown" is handled apart on both lines.
    EXPECT_TRUE(name == "unknown" || EncodingName(e) == name) << name;
    f.Encodings[static_cast<size_t>(e)] = n;
  }
  for (const nlohmann::json& b : j["sizes"]["buckets"]) {
    // A bucket is a pair of its index and its count. Only the counts are rebuilt this way, so the
    // exact maximum is set separately below.
    EXPECT_TRUE(f.Sizes.AddBucket(b[0].get<uint16_t>(), b[1].get<uint64_t>()));
  }
  f.Sizes.set_max(j["sizes"]["max"]);
  // The block is missing when no idle time is known, and the fields then keep their starting
  // values. If it is there, at least one key must be known, which also keeps the average from
  // dividing by zero.
  if (j.contains("idle")) {
    f.IdleKnown = j["idle"]["known"];
    EXPECT_GT(f.IdleKnown, 0u);
    f.IdleSum = Sum(j["idle"]["sum"]);
    EXPECT_EQ(j["idle"]["avg"].get<uint64_t>(), RoundedAverage(f.IdleSum, f.IdleKnown));
    EXPECT_EQ(j["idle"]["histogram"].size(), kIdleBuckets);
    for (size_t i = 0; i < kIdleBuckets; ++i) {
      f.IdleHistogram[i] = j["idle"]["histogram"][std::string(IdleBucketName(i))];
    }
  }
  if (j.contains("freq")) {
    f.FreqKnown = j["freq"]["known"];
    EXPECT_GT(f.FreqKnown, 0u);
    f.FreqSum = j["freq"]["sum"];
    EXPECT_EQ(j["freq"]["avg"].get<uint64_t>(), RoundedAverage(f.FreqSum, f.FreqKnown));
    EXPECT_EQ(j["freq"]["histogram"].size(), kFreqBuckets);
    for (size_t i = 0; i < kFreqBuckets; ++i) {
      f.FreqHistogram[i] = j["freq"]["histogram"][std::string(FreqBucketName(i))];
    }
  }
  f.Unmodelled = j["unmodelled"];
  return f;
}

void ExpectSameFacts(const GroupFacts& a, const GroupFacts& b) {
  EXPECT_EQ(a.ElementsKnown, b.ElementsKnown);
  EXPECT_EQ(a.Elements, b.Elements);
  EXPECT_EQ(a.LargestElements, b.LargestElements);
  EXPECT_EQ(a.LargestElementsKey, b.LargestElementsKey);
  for (size_t i = 0; i < kEncodings; ++i) EXPECT_EQ(a.Encodings[i], b.Encodings[i]) << i;
  EXPECT_TRUE(a.Sizes == b.Sizes);
  EXPECT_EQ(a.IdleKnown, b.IdleKnown);
  EXPECT_TRUE(a.IdleSum == b.IdleSum) << Uint128Text(a.IdleSum) << " " << Uint128Text(b.IdleSum);
  for (size_t i = 0; i < kIdleBuckets; ++i) EXPECT_EQ(a.IdleHistogram[i], b.IdleHistogram[i]);
  EXPECT_EQ(a.FreqKnown, b.FreqKnown);
  EXPECT_EQ(a.FreqSum, b.FreqSum);
  for (size_t i = 0; i < kFreqBuckets; ++i) EXPECT_EQ(a.FreqHistogram[i], b.FreqHistogram[i]);
  EXPECT_EQ(a.Unmodelled, b.Unmodelled);
}

// The report is read back into GroupFacts and compared with what went in. The percentiles, the
// power-of-two counts and the least used groups are then worked out again from the plain data.
TEST(JsonFacts, EveryFactReadsBack) {
  const auto f = quarn_test::MakeFactsFixture(true);
  const std::string text = WriteJson(f->run, f->db);
  const nlohmann::json j = nlohmann::json::parse(text);
  EXPECT_EQ(j["facts"], true);
  EXPECT_EQ(j["idle_source"], "idle");
  EXPECT_EQ(j["idle_note"], f->run.idle_note);
  EXPECT_EQ(j["unmodelled"], 3);
  const nlohmann::json& db = j["databases"][0];
  ASSERT_EQ(db["groups"].size(), f->groups.size());
  for (size_t i = 0; i < f->groups.size(); ++i) {
    const Report& r = f->groups[i];
    const nlohmann::json& g = db["groups"][i];
    SCOPED_TRACE(g.dump());
    ASSERT_EQ(FieldBytes(g, "group"), r.Key);
    ASSERT_TRUE(g.contains("facts"));
    // Right after "estimated", before anything a baseline adds.
    EXPECT_NE(text.find("\"estimated\":" + std::to_string(r.Estimated) + ",\"facts\":{"),
              std::string::npos);
    // A group that carries no facts must be written like one whose facts are all at their starting
    // values, so an empty object stands in for it.
    const GroupFacts none;
    const GroupFacts& want = r.Facts ? *r.Facts : none;
    ExpectSameFacts(ReadFacts(g["facts"]), want);
    EXPECT_EQ(g["facts"].contains("idle"), want.IdleKnown > 0);
    EXPECT_EQ(g["facts"].contains("freq"), want.FreqKnown > 0);
    EXPECT_FALSE(g["facts"]["encodings"].contains("")) << "an encoding without a name";

    // The percentiles and the power-of-two counts against the sizes as
    // they were put in: the nearest rank's value, up to the high end of
    // its fine bucket (within a sixteenth above it).
    const std::vector<uint64_t>& sizes = f->sizes[r.Key];
    const nlohmann::json& spread = g["facts"]["sizes"];
    // The sizes are taken as sorted in rising order: the last one is the maximum, and the
    // percentiles below index by rank.
    EXPECT_EQ(spread["max"].get<uint64_t>(), sizes.empty() ? 0 : sizes.back());
    for (const auto& [name, percent] :
         std::vector<std::pair<std::string, uint64_t>>{{"p50", 50}, {"p90", 90}, {"p99", 99}}) {
      const uint64_t got = spread[name];
      if (sizes.empty()) {
        EXPECT_EQ(got, 0u) << name;
        continue;
      }
      // This is percent * n / 100 rounded up. For 10 sizes p50 gives 599 / 100 = 5, the fifth
      // smallest, and p99 gives 1089 / 100 = 10, the largest. Ranks start at 1, so 1 is taken off
      // for the index.
      const size_t rank = std::max<size_t>(1, (percent * sizes.size() + 99) / 100);
      const uint64_t exact = sizes[rank - 1];
      // The report knows only the bucket and so gives its high end, but not more than the largest
      // size there is. Without that limit a percentile could be above the maximum.
      EXPECT_EQ(got, std::min(Spread::HighOf(Spread::BucketOf(exact)), sizes.back())) << name;
      EXPECT_GE(got, exact) << name;
      EXPECT_LE(got - exact, exact / 16) << name;
    }
    std::map<std::string, uint64_t> log2;
    // The name is the number of bits the size needs: 1 gives 1, 5 gives 3 and 8 gives 4. Zero is
    // handled apart because __builtin_clzll is undefined for it.
    for (const uint64_t v : sizes) ++log2[std::to_string(v == 0 ? 0 : 64 - __builtin_clzll(v))];
    std::map<std::string, uint64_t> written;
    for (const auto& [k, n] : spread["log2"].items()) written[k] = n;
    EXPECT_EQ(written, log2);
  }
  // The idle sum past 64 bits, as digits.
  EXPECT_NE(text.find("\"sum\":\"" + Uint128Text(quarn_test::Past64(6)) + "\""), std::string::npos);

  // The biggest keys by type: the non-empty types only, each key with what
  // is known of it.
  const nlohmann::json& by_type = db["top_by_type"];
  // The loop asks only for the names it knows, so this count is what catches an extra one.
  EXPECT_EQ(by_type.size(), 2u) << by_type.dump();
  for (size_t t = 1; t < kKeyTypes; ++t) {
    const std::vector<TopKey>& keys = f->db.top_by_type[t];
    const std::string name(KeyTypeName(static_cast<KeyType>(t)));
    ASSERT_EQ(by_type.contains(name), !keys.empty()) << name;
    if (keys.empty()) continue;
    ASSERT_EQ(by_type[name].size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      const nlohmann::json& k = by_type[name][i];
      SCOPED_TRACE(k.dump());
      EXPECT_EQ(FieldBytes(k, "key"), keys[i].key);
      EXPECT_EQ(k["size"], keys[i].size);
      EXPECT_EQ(k["memory"], keys[i].memory);
      EXPECT_EQ(k["ttl"], keys[i].ttl);
      EXPECT_EQ(k["type"], name);
      EXPECT_EQ(k["elements"], keys[i].elements);
      EXPECT_EQ(k["encoding"], EncodingName(keys[i].encoding));
      // A negative idle time means that none is known. 0 is a real answer and has to be written,
      // so the test is for >= 0 and not for > 0; the same holds for freq.
      EXPECT_EQ(k.contains("idle"), keys[i].idle >= 0);
      if (keys[i].idle >= 0) {
        EXPECT_EQ(k["idle"], keys[i].idle);
      }
      EXPECT_EQ(k.contains("freq"), keys[i].freq >= 0);
      if (keys[i].freq >= 0) {
        EXPECT_EQ(k["freq"], keys[i].freq);
      }
    }
  }
  // The biggest keys of the database as they were, without the facts.
  EXPECT_FALSE(db["top_keys"][0].contains("elements"));

  // The least used groups: by average idle time, most first, equal ones by
  // name, groups with no idle time known left out, no more than the limit.
  struct Idle {
    uint64_t avg;
    std::string name;
    const Report* r;
  };
  // The average rounded to the nearest second, an exact half to the even.
  const auto average = [](uint128 sum, uint64_t n) {
    // Worked out apart from RoundedAverage, in 128 bits. A sum of 5 over 2 keys leaves an exact
    // half with an even quotient and stays 2, while 7 over 2 has the odd quotient 3 and becomes 4.
    // n must not be 0, which the loop below sees to.
    const uint128 q = sum / n, r = sum % n;
    return static_cast<uint64_t>(2 * r > n || (2 * r == n && q % 2 == 1) ? q + 1 : q);
  };
  std::vector<Idle> idle;
  for (const Report& r : f->groups) {
    if (r.Facts && r.Facts->IdleKnown > 0) {
      idle.push_back({average(r.Facts->IdleSum, r.Facts->IdleKnown), r.Key, &r});
    }
  }
  std::sort(idle.begin(), idle.end(), [](const Idle& a, const Idle& b) {
    return a.avg != b.avg ? a.avg > b.avg : a.name < b.name;
  });
  // There must be more candidates than places, or the cut at the limit would go untested and the
  // resize below would add empty entries.
  ASSERT_GT(idle.size(), kLeastUsedGroups);
  idle.resize(kLeastUsedGroups);
  const nlohmann::json& least = db["least_used_groups"];
  ASSERT_EQ(least.size(), kLeastUsedGroups);
  for (size_t i = 0; i < idle.size(); ++i) {
    SCOPED_TRACE(least[i].dump());
    EXPECT_EQ(FieldBytes(least[i], "group"), idle[i].name);
    EXPECT_EQ(least[i]["count"], idle[i].r->Count);
    EXPECT_EQ(least[i]["idle_known"], idle[i].r->Facts->IdleKnown);
    EXPECT_EQ(least[i]["avg_idle"], idle[i].avg);
  }
  // "<script>x</script>:*" and "tie:*" idle an hour each on average.
  EXPECT_EQ(FieldBytes(least[1], "group"), "<script>x</script>:*");
  EXPECT_EQ(FieldBytes(least[2], "group"), "tie:*");
}

// The bounded heap of the least used groups keeps the most idle of groups
// seen in any order (as the groups come in size order, not by idle time),
// equal averages by name, and leaves out those with no idle time known.
TEST(JsonFacts, LeastUsedGroupsKeepTheMostIdle) {
  LeastUsedGroups least(3);
  const auto group = [](const std::string& name, uint64_t known, uint128 sum) {
    Report r;
    r.Key = name;
    // One more than the number of keys with a known idle time, so that a mix-up of the two numbers
    // shows in the result.
    r.Count = known + 1;
    if (known > 0 || sum > 0) {
      r.Facts.Make().IdleKnown = known;
      r.Facts->IdleSum = sum;
    }
    return r;
  };
  // The averages are 5, 100, none, 100, 5, 100 and 2^63. With three places, e:* displaces a:*, and
  // huge:* then displaces e:*, which is the last by name of the three that tie at 100. The most
  // idle group comes last, when the places are already taken.
  for (const Report& r :
       {group("a:*", 2, 10), group("b:*", 1, 100), group("none:*", 0, 0), group("c:*", 3, 300),
        group("d:*", 1, 5), group("e:*", 1, 100), group("huge:*", 2, quarn_test::Past64(0))}) {
    least.Add(r);
  }
  const std::vector<IdleGroup> got = least.Finish();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].group, "huge:*");
  EXPECT_EQ(got[0].avg_idle, uint64_t{1} << 63);
  EXPECT_EQ(got[1].group, "b:*");
  EXPECT_EQ(got[2].group, "c:*");  // 100 on average, as e:*, and first by name
  EXPECT_EQ(got[2].count, 4u);
  // Finish hands over what was collected and leaves nothing, so a second call gives an empty list.
  EXPECT_TRUE(least.Finish().empty());
}

}  // namespace
}  // namespace quarn
