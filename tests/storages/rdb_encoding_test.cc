// Tests of storages/rdb and storages/rdb_encoding: the encoder and the reader
// against each other, both against what a real redis-server writes, and
// containers broken inside a valid checksum, checked against the server's
// own redis-check-rdb.
#include "storages/rdb_encoding.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sources/estimate.h"
#include "storages/rdb.h"
#include "storages/redis.h"
#include "tests/harness.h"

namespace {

using quarn_test::Ok;
using quarn_test::RedisServer;
using quarn_test::Reply;
using quarn_test::ReplyText;
using storages::Status;

// What the reader reports of one key, copied into strings of its own so that a test can look at it
// after the read is over.
struct Key {
  uint64_t db;
  std::string key;
  std::string type_name;
  uint64_t length;
};

// A sink that keeps what it is given, in file order. The two vectors grow together, so idle[i]
// belongs to seen[i], and neither is cleared: reading a second file into the same Keys appends to
// the first one's results.
class Keys : public storages::RdbSink {
 public:
  // Returns OK for each key, so a read into this sink that fails was stopped by the reader and not
  // by the test.
  Status OnKey(const storages::RdbEntry& e) override {
    seen.push_back({e.db, std::string(e.key), std::string(e.type_name), e.serialized_length});
    idle.push_back(e.idle_seconds);
    return Status::OK();
  }
  std::vector<Key> seen;
  // Kept as optional, so that a key without an idle time differs from one idle for 0 seconds.
  std::vector<std::optional<uint64_t>> idle;  // of each key seen
};

// ---------------------------------------------------------------- a small writer

std::string Le(uint64_t v, int bytes) {
  std::string s;
  // Low byte first: Le(1000, 2) takes 0x3E8 and gives E8 03. bytes may be at most 8, as a shift by
  // 64 or more is undefined; a value too large for bytes loses its high part.
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return s;
}

// A file of the given magic and records, then EOF and the CRC64 of it all.
std::string File(const std::string& records, const std::string& magic = "REDIS0010") {
  // The checksum covers the magic, the records and the FF that ends them, so FF has to be appended
  // before Crc64 runs. Whatever a test breaks in records is thus still under a matching checksum.
  std::string f = magic + records + "\xff";
  return f + Le(storages::Crc64(0, f.data(), f.size()), 8);
}

// A plain RDB string of exactly these bytes (never integer-encoded).
std::string Raw(std::string_view s) {
  // AppendRdbString could turn the text into an integer or LZF form; writing the length and the
  // bytes by hand keeps each offset in the tests predictable.
  std::string out;
  storages::AppendRdbLength(s.size(), &out);
  out.append(s);
  return out;
}

// One key k of the type byte, its value bytes following.
std::string KeyRecord(uint8_t type, const std::string& value) {
  // With the 9-byte magic in front, the type byte is at file offset 9, the key's length and k at
  // 10 and 11, and the value starts at 12. The byte numbers in the expected messages below rest on
  // this.
  return std::string(1, static_cast<char>(type)) + Raw("k") + value;
}

// The element count in the header is the true one here; tests that need a wrong count overwrite it
// afterwards through With.
std::string Listpack(const std::vector<std::string>& entries) {
  std::string body;
  // The encoder picks each entry's form from its text, so "1" becomes an integer entry and "f" a
  // string entry.
  for (const std::string& e : entries) storages::AppendListpackEntry(e, &body);
  return storages::ListpackBlob(body, entries.size());
}

// A ziplist of strings under 64 bytes, as the server lays it out.
std::string Ziplist(const std::vector<std::string>& entries) {
  // Builds the entries first, as the header needs their total size, the offset of the last one and
  // their number. For {"f", "v"} the entries take 3 bytes each: the body is 6 bytes, the tail
  // offset 13 and the total 17.
  std::string body;
  // The header is 10 bytes (total, tail offset, count), so the first entry, and the tail of an
  // empty list, is at 10. The first entry has a previous length of 0.
  size_t prev = 0, tail = 10;
  for (const std::string& e : entries) {
    tail = 10 + body.size();
    body += static_cast<char>(prev);
    // One byte serves as encoding and length only while its top two bits are clear, hence the
    // limit of 64; it also keeps prev at 65 or less, which fits its single byte.
    body += static_cast<char>(e.size());
    body += e;
    // The entry's own previous-length byte and length byte count too: after "f" the next entry
    // records 3.
    prev = 2 + e.size();
  }
  // 11 is the 10-byte header and the end byte FF.
  return Le(body.size() + 11, 4) + Le(tail, 4) + Le(entries.size(), 2) + body + "\xff";
}

// A ziplist of entries given as their encoding and data bytes; each gets
// the previous entry's length before it, in 1 byte or 5.
std::string ZiplistOf(const std::vector<std::string>& entries) {
  std::string body;
  size_t prev = 0, tail = 10;
  for (const std::string& e : entries) {
    tail = 10 + body.size();
    // FE marks the 5-byte form and FF the end of the ziplist, so a single byte holds lengths only
    // up to 253.
    const std::string prevlen =
        prev < 254 ? std::string(1, static_cast<char>(prev)) : "\xfe" + Le(prev, 4);
    body += prevlen + e;
    // The previous-length field is part of the entry, in whichever size it took. An entry of 2
    // encoding bytes and 16383 data bytes after a short one is 1 + 2 + 16383 = 16386 long, so the
    // next entry begins FE 02 40 00 00.
    prev = prevlen.size() + e.size();
  }
  return Le(body.size() + 11, 4) + Le(tail, 4) + Le(entries.size(), 2) + body + "\xff";
}

// count is given apart from members so that a test can make the two disagree. Members start at
// byte 8, after the width and the count; with width 2 the second is at byte 10.
std::string Intset(uint32_t width, const std::vector<int64_t>& members, uint32_t count) {
  std::string s = Le(width, 4) + Le(count, 4);
  // The cast to unsigned keeps the two's complement bits, and Le then takes the low width bytes,
  // so negative members come out right too.
  for (const int64_t m : members) s += Le(static_cast<uint64_t>(m), static_cast<int>(width));
  return s;
}

// A stream value (type 15) of one node.
std::string Stream(const std::string& id, const std::string& lp) {
  // The leading 01 is the number of nodes; the last four bytes are a stream length of 1, the last
  // ID 0-0 and no consumer groups. Their count is passed to std::string because a literal would
  // otherwise end at its first NUL.
  return std::string("\x01", 1) + Raw(id) + Raw(lp) + std::string("\x01\x00\x00\x00", 4);
}

// Reads a file held in memory. A small buffer makes strings and containers cross refills, which
// the default of 4 MiB hides for the short files built here.
Status ReadBytes(const std::string& bytes, Keys* keys, size_t buffer = size_t{4} << 20) {
  storages::RdbOptions options;
  options.buffer_size = buffer;
  return storages::ReadRdbBytes(bytes, keys, nullptr, options);
}

// Whether the server's own checker takes the file.
bool ServerTakes(const quarn_test::TempDir& dir, const std::string& bytes) {
  // The same path is overwritten for each file, so one call must be over before the next begins in
  // the same folder.
  const std::string path = dir.path() + "/check.rdb";
  quarn_test::WriteFile(path, bytes);
  const std::string command = "redis-check-rdb " + path + " >/dev/null 2>&1";
  // Only exit status 0 counts as taken. If redis-check-rdb cannot be found, the shell's status is
  // not 0 either, and the good cases fail.
  return std::system(command.c_str()) == 0;
}

// The serialized length the server itself gives for a key's value, under its compression setting
// at the time of the call.
uint64_t DebugLength(RedisServer& s, const std::string& key) {
  uint64_t length = 0;
  const Status st =
      storages::ParseSerializedLength(ReplyText(s.Command({"DEBUG", "OBJECT", key})), &length);
  // EXPECT and not ASSERT, because an ASSERT returns without a value and cannot stand in a
  // function that returns one.
  EXPECT_TRUE(st.ok()) << key << ": " << st.ToString();
  return length;
}

// The file a SAVE of the server writes.
std::string SavedFile(RedisServer& s) {
  // SAVE answers only after the file is written, so the read below finds it whole; BGSAVE would
  // need waiting for.
  Ok(s, {"SAVE"});
  // The reply is a name and its value, so the folder is element 1. The file name is taken to be
  // the default, dump.rdb.
  const Reply r = s.Command({"CONFIG", "GET", "dir"});
  std::string bytes;
  EXPECT_TRUE(quarn_test::ReadFile(
      std::string(r->element[1]->str, r->element[1]->len) + "/dump.rdb", &bytes));
  return bytes;
}

// Bytes of any value, NUL included. The generator belongs to the caller and has a fixed seed, so a
// failing run can be repeated; an added or removed call changes all that is drawn after it.
std::string Random(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// ---------------------------------------------------------------- encoder and reader

TEST(RdbEncoding, LengthsComeBackAsWritten) {
  // Values on both sides of each change of form: 63 is the last in 1 byte, 16383 the last in 2,
  // UINT32_MAX the last in 5, and the rest take 9.
  for (const uint64_t n :
       {uint64_t{0}, uint64_t{63}, uint64_t{64}, uint64_t{16383}, uint64_t{16384},
        uint64_t{UINT32_MAX}, uint64_t{UINT32_MAX} + 1, UINT64_MAX}) {
    SCOPED_TRACE(n);
    std::string field;
    storages::AppendRdbLength(n, &field);
    EXPECT_EQ(field.size(), storages::RdbLengthBytes(n));
    // IDLE carries a bare length: the reader hands it back as the key's
    // idle time; and SELECTDB as the db, where it is one a server can have.
    Keys keys;
    Status s = ReadBytes(File("\xf8" + field + KeyRecord(0, Raw("v"))), &keys);
    ASSERT_TRUE(s.ok()) << s.ToString();
    ASSERT_EQ(keys.idle.size(), 1u);
    EXPECT_EQ(keys.idle[0], n);
    // The last three values are beyond any db number a server can have, so they are tried as an
    // idle time only.
    if (n >= 2147483647) continue;
    s = ReadBytes(File("\xfe" + field + KeyRecord(0, Raw("v"))), &keys);
    ASSERT_TRUE(s.ok()) << s.ToString();
    // The same sink was used for both files, so this file's key is the second one seen.
    ASSERT_EQ(keys.seen.size(), 2u);
    EXPECT_EQ(keys.seen[1].db, n);
  }
}

TEST(RdbEncoding, StringsComeBackAsWritten) {
  std::mt19937 rng(3);
  // Texts at the edges of the 8, 16 and 32 bit integer forms, then ones that look like numbers but
  // would not come back the same from an integer: 007, -0, +5 and a leading space. LZF is tried
  // only on strings longer than 20 bytes, hence 20 and 21.
  std::vector<std::string> strings = {"",
                                      "0",
                                      "-1",
                                      "127",
                                      "128",
                                      "-128",
                                      "-129",
                                      "32767",
                                      "-32768",
                                      "-32769",
                                      "007",
                                      "-0",
                                      "2147483647",
                                      "-2147483648",
                                      "2147483648",
                                      "+5",
                                      " 5",
                                      std::string(20, 'a'),
                                      std::string(21, 'a')};
  for (const size_t n : {63, 64, 8191, 8192, 16383, 16384, 65536}) {
    // Random bytes hardly compress, so these mostly stay plain even with compress on, while the
    // runs of r take the LZF path at the same lengths.
    strings.push_back(Random(rng, n));
    strings.push_back(std::string(n, 'r'));  // LZF shrinks it
  }
  for (const bool compress : {false, true}) {
    for (const std::string& s : strings) {
      SCOPED_TRACE(std::to_string(s.size()) + " bytes, compress " + std::to_string(compress));
      std::string encoded;
      storages::AppendRdbString(s, compress, &encoded);
      // RdbStringBytes predicts the size without the bytes at hand; it must agree with the encoder
      // in each form, as the estimates are built on it.
      EXPECT_EQ(encoded.size(), storages::RdbStringBytes(s, compress));
      // As a key name, decoded (inflated) by the reader; as a value,
      // skipped, LZF followed token by token.
      Keys keys;
      // Type 0, then the same encoded string twice, as key and as value. The 64-byte buffer makes
      // the longer ones span many refills.
      const Status st = ReadBytes(File(std::string(1, '\0') + encoded + encoded), &keys, 64);
      ASSERT_TRUE(st.ok()) << st.ToString();
      ASSERT_EQ(keys.seen.size(), 1u);
      EXPECT_EQ(keys.seen[0].key, s);
      // The serialized length is that of the value alone, without the type byte and the key.
      EXPECT_EQ(keys.seen[0].length, encoded.size());
    }
  }
}

TEST(RdbEncoding, ListpacksComeBackAsWritten) {
  // The edges of the listpack forms: integers of 7 bits unsigned, then 13, 16, 24, 32 and 64 bits
  // signed, and strings up to 63, up to 4095 and longer. 9223372036854775808 is one past the
  // 64-bit range and 007 is not a canonical number, so both must stay text.
  const std::vector<std::string> entries = {"0",
                                            "127",
                                            "128",
                                            "-1",
                                            "-4096",
                                            "4095",
                                            "-4097",
                                            "4096",
                                            "32767",
                                            "-32768",
                                            "32768",
                                            "8388607",
                                            "-8388608",
                                            "8388608",
                                            "2147483647",
                                            "-2147483649",
                                            "9223372036854775807",
                                            "-9223372036854775808",
                                            "9223372036854775808",
                                            "007",
                                            "",
                                            std::string(63, 's'),
                                            std::string(64, 's'),
                                            std::string(4095, 't'),
                                            std::string(4096, 't'),
                                            std::string(16384, 'u')};
  const std::string lp = Listpack(entries);
  size_t at = 0;
  EXPECT_EQ(storages::CheckListpack(lp, 1, &at), nullptr) << at;
  std::vector<std::string> back;
  ASSERT_TRUE(storages::ListpackEntries(lp, &back));
  // Integer entries must come back as the decimal text that went in, not merely as equal numbers.
  EXPECT_EQ(back, entries);
  // In a file, as a set's listpack, plain and compressed.
  for (const bool compress : {false, true}) {
    std::string value;
    storages::AppendRdbString(lp, compress, &value);
    Keys keys;
    // Set listpacks came with RDB version 11, so the default magic of File, version 10, would not
    // do here.
    const Status s =
        ReadBytes(File(KeyRecord(storages::kRdbTypeSetListpack, value), "REDIS0011"), &keys, 64);
    ASSERT_TRUE(s.ok()) << s.ToString();
    ASSERT_EQ(keys.seen.size(), 1u);
    EXPECT_EQ(keys.seen[0].length, storages::RdbStringBytes(lp, compress));
    EXPECT_EQ(keys.seen[0].type_name, "set");
  }
}

// Reads the RDB length at *at of s and moves past it (1- and 2-byte forms).
uint64_t LengthAt(const std::string& s, size_t* at) {
  // A byte below 64 is the length itself. Otherwise its low 6 bits are the high part and the next
  // byte the low part: 41 2C gives 1 * 256 + 44 = 300. Lengths of 16384 and more take another form
  // and must not be passed here.
  const uint8_t b = static_cast<uint8_t>(s[*at]);
  if (b < 64) return s[(*at)++];
  const uint64_t v = (uint64_t{b & 0x3fu} << 8) | static_cast<uint8_t>(s[*at + 1]);
  *at += 2;
  return v;
}

// Keys inflate through liblzf, containers through LzfInflate, string
// values are followed token by token by LzfCheck: on blobs good and
// broken, all take the same ones, and LzfInflate gives back the text.
TEST(RdbEncoding, EveryLzfPathGivesTheSameVerdict) {
  std::mt19937 rng(9);
  int good = 0, bad = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    // The limit is drawn anew on each pass, so short texts are more likely. No text is longer than
    // 3028 + 12 * 19 = 3256 bytes, which LengthAt can read.
    while (text.size() < 30 + rng() % 3000) {
      const std::string piece = Random(rng, 1 + rng() % 12);
      for (uint32_t r = rng() % 20; r > 0; --r) text += piece;
    }
    std::string encoded;
    storages::AppendRdbString(text, true, &encoded);
    // Where LZF gained nothing, the encoder wrote a plain string, and there is no blob to test.
    if (encoded[0] != '\xc3') continue;
    size_t at = 1;
    const uint64_t clen = LengthAt(encoded, &at);
    uint64_t ulen = LengthAt(encoded, &at);
    std::string blob = encoded.substr(at);
    ASSERT_EQ(blob.size(), clen);
    // Round 0 of each four leaves the blob intact. The changes may by chance change nothing or
    // leave a blob that still inflates, so the test compares the paths with each other and does
    // not expect a failure.
    switch (round % 4) {
      case 1:  // one byte changed
        blob[rng() % blob.size()] = static_cast<char>(rng());
        break;
      case 2:  // the length it claims, changed
        // Moves the claimed length by -3 to +3, 0 included.
        ulen = ulen + (rng() % 7) - 3;
        break;
      case 3:  // cut short
        // Keeps at least 1 byte, and possibly all of them.
        blob.resize(1 + rng() % blob.size());
        break;
      default:
        break;
    }
    // LZF's densest token copies 264 bytes for 3, that is 88 for each byte of input. A blob cut to
    // 10 bytes is tried with a claimed length up to 967 and skipped from 968 on. The skip is
    // needed because verdict knows a refusal only by the inflating message.
    if (ulen / 88 > blob.size()) continue;  // refused before inflating, by its ratio
    std::string head = "\xc3";
    // The compressed length written is that of the blob as it now is, so the string's end is found
    // in each case and only the inflating can go wrong.
    storages::AppendRdbLength(blob.size(), &head);
    storages::AppendRdbLength(ulen, &head);
    const std::string lzf = head + blob;
    auto verdict = [&](const std::string& records) {
      Keys keys;
      const Status st = ReadBytes(File(records, "REDIS0011"), &keys);
      // Other errors count as inflated: random text is not a listpack, so the container path may
      // well refuse it after it has inflated, and that is not the question here.
      return st.ToString().find("does not inflate") == std::string::npos;
    };
    std::string out(ulen, '\0');
    const bool inflated =
        storages::LzfInflate(reinterpret_cast<const uint8_t*>(blob.data()), blob.size(),
                             reinterpret_cast<uint8_t*>(out.data()), out.size());
    if (round % 4 == 0) {
      ASSERT_TRUE(inflated);
      ASSERT_EQ(out, text);
    }
    // One blob goes down the three paths: as a key name, as a set's container and as a plain
    // string value.
    const bool as_key = verdict(std::string(1, '\0') + lzf + Raw("v"));
    ASSERT_EQ(as_key, inflated) << "round " << round;
    const bool as_container = verdict(KeyRecord(storages::kRdbTypeSetListpack, lzf));
    const bool as_value = verdict(KeyRecord(storages::kRdbTypeString, lzf));
    ASSERT_EQ(as_key, as_container) << "round " << round;
    ASSERT_EQ(as_key, as_value) << "round " << round;
    (as_key ? good : bad) += 1;
  }
  // Agreement means little if nearly all blobs fall on one side, so both outcomes must be common.
  // The fixed seed keeps the counts from varying between runs.
  EXPECT_GT(good, 500);
  EXPECT_GT(bad, 500);
}

// An aux value LZF-compressed, longer than the buffer: inflated whole,
// from bytes gathered over several reads.
TEST(RdbEncoding, CompressedAuxValueLongerThanTheBuffer) {
  std::mt19937 rng(4);
  // The random part keeps the compressed form longer than the 64-byte buffer; the run of x is what
  // makes LZF worth using at all.
  const std::string version = "7.0.15-" + Random(rng, 300) + std::string(200, 'x');
  std::string aux = "\xfa" + Raw("redis-ver");
  storages::AppendRdbString(version, true, &aux);
  // FA is byte 0 and the name with its length byte takes bytes 1 to 10, so the value starts at 11.
  // Without C3 there the test would not reach the inflating of an aux value.
  ASSERT_EQ(aux[11], '\xc3');
  class Header : public storages::RdbSink {
   public:
    Status OnHeader(const storages::RdbHeader& h) override {
      // Sets the sink's own member, which hides the string of the same name outside. A header
      // without the field gives an empty version, and the comparison at the end fails.
      version = h.redis_ver.value_or("");
      return Status::OK();
    }
    Status OnKey(const storages::RdbEntry&) override { return Status::OK(); }
    std::string version;
  } sink;
  storages::RdbOptions options;
  options.buffer_size = 64;
  const Status s =
      storages::ReadRdbBytes(File(aux + KeyRecord(0, Raw("v"))), &sink, nullptr, options);
  ASSERT_TRUE(s.ok()) << s.ToString();
  EXPECT_EQ(sink.version, version);
}

TEST(RdbEncoding, TypeTableNamesEachTypeByWriter) {
  struct Case {
    uint8_t type;
    bool valkey;
    int version;
    const char* name;  // nullptr: no value type of that writer
  };
  // The same byte can mean different things by writer and version: 22 is nothing in version 11 and
  // a hash in 12, and 25 is a hash in Redis's version 12 but nothing in Valkey's 80.
  const Case cases[] = {
      {0, false, 10, "string"},  {8, false, 10, nullptr},   {11, false, 10, "set"},
      {14, false, 9, "list"},    {19, false, 10, "stream"}, {21, false, 11, "stream"},
      {22, false, 11, nullptr},  {22, false, 12, "hash"},   {22, true, 80, "hash"},
      {25, false, 12, "hash"},   {25, true, 80, nullptr},   {26, false, 12, nullptr},
      {242, false, 12, nullptr}, {255, false, 12, nullptr},
  };
  for (const Case& c : cases) {
    const storages::RdbTypeInfo* t = storages::RdbValueType(c.type, c.valkey, c.version);
    if (c.name == nullptr) {
      EXPECT_EQ(t, nullptr) << int{c.type};
    } else {
      // ASSERT, as the lines below follow the pointer.
      ASSERT_NE(t, nullptr) << int{c.type};
      EXPECT_EQ(t->name, c.name) << int{c.type};
      EXPECT_EQ(t->type, c.type);
    }
  }
}

// ---------------------------------------------------------------- broken containers

std::string With(std::string s, size_t at, char byte) {
  // Works on a copy and changes one byte in place, so the length and all other offsets stay as
  // they were. at must be inside the string.
  s[at] = byte;
  return s;
}

// Each value is broken inside its container, and the file's checksum is
// valid: the reader must refuse what the server's checker refuses, and
// take what it takes.
TEST(RdbContainers, BrokenInsideAValidChecksum) {
  using storages::kRdbTypeHashListpack;
  using storages::kRdbTypeHashZiplist;
  using storages::kRdbTypeListQuicklist;
  using storages::kRdbTypeListQuicklist2;
  using storages::kRdbTypeListZiplist;
  using storages::kRdbTypeSetIntset;
  using storages::kRdbTypeString;
  using storages::kRdbTypeZsetListpack;
  // The 6-byte header holds the total, 13, in bytes 0 to 3 and the count, 2, in bytes 4 and 5.
  // Each entry is an encoding byte, its character and a back length of 2, so byte 8 is the back
  // length of f and byte 9 the encoding of v. The cases below change single bytes by these
  // offsets.
  const std::string hash = Listpack({"f", "v"});  // entries at 6 and 9, the end at 12
  // The total is 17, the tail offset at byte 4 is 13 and the count at byte 8 is 2. Byte 13 is the
  // previous length of v, which is 3, and byte 14 its encoding.
  const std::string zl = Ziplist({"f", "v"});     // entries at 10 and 13, the end at 16
  // The master entry is 1 live entry, 0 deleted, 1 field, f and the terminator 0. The entry
  // follows: flags 2 (the master's fields), ID deltas 0 and 0, the value v, and 4, the number of
  // elements before it in that entry.
  const std::string stream = Listpack({"1", "0", "1", "f", "0", "2", "0", "0", "v", "4"});
  // A node's ID is 16 bytes, two 64-bit halves; its value does not matter to these cases, only its
  // size.
  const std::string id(16, '\x01');
  std::string lzf_value;
  storages::AppendRdbString(std::string(60, 'a'), true, &lzf_value);
  ASSERT_EQ(lzf_value[0], '\xc3');
  // 0x3c is 60. The cases set this byte to 0x3d and 0x3b, claiming 61 and 59 bytes for the same
  // blob, and this check makes sure they hit the right byte.
  ASSERT_EQ(lzf_value[2], '\x3c');  // the length it inflates to, after a 1-byte clen
  std::string lzf_listpack;
  // The count is falsified from 2 to 3 before compressing, so the fault shows only once the blob
  // is inflated. The 40-byte runs are there to make it compress.
  storages::AppendRdbString(With(Listpack({std::string(40, 'f'), std::string(40, 'v')}), 4, 3),
                            true, &lzf_listpack);
  ASSERT_EQ(lzf_listpack[0], '\xc3');
  struct Case {
    std::string name;
    uint8_t type;
    // In the LZF case with a reference before the start, C3 04 04 claims 4 bytes in and 4 out. 00
    // 61 yields one literal a; 20 05 then asks for 3 bytes from 6 back, where only 1 has been
    // written. The lengths add up, so only the distance is wrong.
    std::string value;
    // A part of the expected text, not all of it. It also decides what redis-check-rdb is expected
    // to say, so a case cannot differ between the server and the reader.
    std::string message;  // empty: a good value
  };
  // A position after a comma counts within the container, one after "at byte" within the file,
  // where the value starts at 12. A quicklist's node count is thus at 12, its first container
  // number at 13 and that node's string at 14. The string over 1 GiB claims 0x40000001 bytes but
  // brings only a few: it must be refused by the claim alone.
  const Case cases[] = {
      {"hash listpack", kRdbTypeHashListpack, Raw(hash), ""},
      {"listpack of every encoding", kRdbTypeHashListpack,
       Raw(Listpack({"0", "127", "-4096", "4095", "32767", "-8388608", "2147483647",
                     "9223372036854775807", std::string(64, 's'), std::string(4096, 't')})),
       ""},
      {"listpack count lies", kRdbTypeHashListpack, Raw(With(hash, 4, 3)),
       "listpack's element count differs from its entries, byte 4 of the hash listpack whose "
       "string starts at byte 12 (in the key at byte 9)"},
      {"listpack without its end byte", kRdbTypeHashListpack, Raw(With(hash, 12, '\xfe')),
       "lacks its end byte, byte 12"},
      {"listpack total too small", kRdbTypeHashListpack, Raw(With(hash, 0, 12)),
       "total bytes differ from its length"},
      {"listpack total too large", kRdbTypeHashListpack, Raw(With(hash, 0, 14)),
       "total bytes differ from its length"},
      {"listpack shorter than its header", kRdbTypeHashListpack, Raw(hash.substr(0, 4) + "\xff"),
       "shorter than its header"},
      {"listpack back length lies", kRdbTypeHashListpack, Raw(With(hash, 8, 3)),
       "back length differs from its length, byte 6"},
      {"listpack entry past the end", kRdbTypeHashListpack, Raw(With(hash, 9, '\x83')),
       "entry runs past the end, byte 9"},
      {"listpack entry of no encoding", kRdbTypeHashListpack, Raw(With(hash, 9, '\xf5')),
       "unknown encoding, byte 9"},
      {"listpack end byte among entries", kRdbTypeHashListpack,
       Raw(With(Listpack({"f", "v", "x"}), 12, '\xff')), "entries end before its end byte"},
      {"hash listpack of odd count", kRdbTypeHashListpack, Raw(Listpack({"f", "v", "g"})),
       "odd number of elements"},
      {"zset listpack of odd count", kRdbTypeZsetListpack, Raw(Listpack({"a", "1", "b"})),
       "odd number of elements"},
      {"compressed listpack count lies", kRdbTypeHashListpack, lzf_listpack,
       "listpack's element count differs from its entries, byte 4"},
      {"container string over 1 GiB", kRdbTypeHashListpack,
       std::string("\x80\x40\x00\x00\x01", 5) + hash,
       "container string of 1073741825 bytes (over 1 GiB) at byte 12"},
      {"hash ziplist", kRdbTypeHashZiplist, Raw(zl), ""},
      // Every encoding of a ziplist entry, and previous lengths of 5 bytes.
      {"ziplist of every encoding", kRdbTypeListZiplist,
       Raw(ZiplistOf({std::string("\xfe\x80", 2), "\xc0" + Le(1000, 2), "\xf0" + Le(70000, 3),
                      "\xd0" + Le(1 << 30, 4), "\xe0" + Le(uint64_t{1} << 40, 8), "\xf1", "\xfd",
                      "\x7f\xff" + std::string(16383, 'n'), "\x01z",
                      "\x80" + std::string("\x00\x00\x40\x00", 4) + std::string(16384, 'w'),
                      "\x02"
                      "ab"})),
       ""},
      {"ziplist of odd count", kRdbTypeHashZiplist, Raw(Ziplist({"f", "v", "g"})),
       "odd number of elements"},
      {"ziplist previous length lies", kRdbTypeListZiplist, Raw(With(zl, 13, 2)),
       "previous-entry length is wrong, byte 13"},
      {"ziplist tail lies", kRdbTypeListZiplist, Raw(With(zl, 4, 10)),
       "tail offset is not its last entry"},
      {"ziplist count lies", kRdbTypeListZiplist, Raw(With(zl, 8, 3)),
       "ziplist's element count differs"},
      {"ziplist without its end byte", kRdbTypeListZiplist, Raw(With(zl, 16, 0)),
       "ziplist lacks its end byte"},
      {"ziplist entry of no encoding", kRdbTypeListZiplist, Raw(With(zl, 14, '\xc5')),
       "unknown encoding, byte 13"},
      {"intset", kRdbTypeSetIntset, Raw(Intset(2, {3, 5}, 2)), ""},
      {"intset out of order", kRdbTypeSetIntset, Raw(Intset(2, {5, 3}, 2)),
       "not strictly ascending, byte 10"},
      {"intset with a member twice", kRdbTypeSetIntset, Raw(Intset(4, {3, 3}, 2)),
       "not strictly ascending"},
      {"intset of width 3", kRdbTypeSetIntset, Raw(Intset(3, {3, 5}, 2)), "unknown member width"},
      {"intset count lies", kRdbTypeSetIntset, Raw(Intset(8, {3, 5}, 3)),
       "count does not fill its bytes"},
      {"intset without members", kRdbTypeSetIntset, Raw(Intset(2, {}, 0)), "without members"},
      {"quicklist", kRdbTypeListQuicklist2, "\x01\x02" + Raw(Listpack({"a"})), ""},
      {"quicklist node of container 3", kRdbTypeListQuicklist2, "\x01\x03" + Raw(Listpack({"a"})),
       "quicklist node of container 3 (1 plain or 2 packed) at byte 13"},
      {"quicklist node listpack broken", kRdbTypeListQuicklist2,
       "\x01\x02" + Raw(With(Listpack({"a"}), 4, 2)), "element count differs"},
      {"quicklist plain node empty", kRdbTypeListQuicklist2, std::string("\x01\x01\x00", 3),
       "plain quicklist node of 0 bytes at byte 14"},
      {"quicklist of ziplists broken", kRdbTypeListQuicklist, "\x01" + Raw(With(zl, 8, 1)),
       "ziplist's element count differs"},
      {"lzf string", kRdbTypeString, lzf_value, ""},
      {"lzf string longer than it inflates", kRdbTypeString, With(lzf_value, 2, 0x3d),
       "LZF string does not inflate as it claims at byte 12"},
      {"lzf string shorter than it inflates", kRdbTypeString, With(lzf_value, 2, 0x3b),
       "LZF string does not inflate as it claims at byte 12"},
      {"lzf reference before the start", kRdbTypeString,
       std::string("\xc3\x04\x04\x00a\x20\x05", 7), "does not inflate as it claims"},
      {"stream", storages::kRdbTypeStreamListpacks, Stream(id, stream), ""},
      {"stream node ID of 15 bytes", storages::kRdbTypeStreamListpacks,
       Stream(id.substr(1), stream), "stream node ID of 15 bytes, not 16 at byte 13"},
      {"stream entry count lies", storages::kRdbTypeStreamListpacks,
       Stream(id, Listpack({"1", "0", "1", "f", "0", "2", "0", "0", "v", "5"})),
       "stream entry's element count differs from its elements"},
      {"stream listpack with more than its entries", storages::kRdbTypeStreamListpacks,
       Stream(id, Listpack({"1", "0", "1", "f", "0", "2", "0", "0", "v", "4", "x"})),
       "stream listpack holds more than its entries"},
      {"stream master entry without its terminator", storages::kRdbTypeStreamListpacks,
       Stream(id, Listpack({"1", "0", "1", "f", "1", "2", "0", "0", "v", "4"})),
       "master entry lacks its terminator"},
      {"stream listpack empty", storages::kRdbTypeStreamListpacks, Stream(id, Listpack({})),
       "stream listpack ends inside an entry"},
      {"zipmap", storages::kRdbTypeHashZipmap,
       Raw(std::string("\x01\x01"
                       "f\x01\x00v\xff",
                       7)),
       ""},
      {"zipmap count lies", storages::kRdbTypeHashZipmap,
       Raw(std::string("\x02\x01"
                       "f\x01\x00v\xff",
                       7)),
       "zipmap's entry count differs"},
      {"zipmap value past the end", storages::kRdbTypeHashZipmap,
       Raw(std::string("\x01\x01"
                       "f\x09\x00v\xff",
                       7)),
       "zipmap entry runs past the end"},
  };
  quarn_test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = File(KeyRecord(c.type, c.value));
    // Checks the table itself against the server before the reader is held to it.
    EXPECT_EQ(ServerTakes(dir, file), c.message.empty());
    // With 64 bytes the larger containers arrive over several refills, with 1 MiB each of these
    // files fits whole; the verdict and message must not depend on which.
    for (const size_t buffer : {size_t{64}, size_t{1} << 20}) {
      Keys keys;
      const Status s = ReadBytes(file, &keys, buffer);
      if (c.message.empty()) {
        EXPECT_TRUE(s.ok()) << s.ToString();
        EXPECT_EQ(keys.seen.size(), 1u);
      } else {
        EXPECT_FALSE(s.ok());
        EXPECT_EQ(s.ToString().rfind("RDB file: ", 0), 0u) << s.ToString();
        EXPECT_NE(s.ToString().find(c.message), std::string::npos) << s.ToString();
        EXPECT_NE(s.ToString().find(" at byte "), std::string::npos) << s.ToString();
        // A key must not reach the sink before its value has been checked, or a caller would count
        // a key from a broken file.
        EXPECT_TRUE(keys.seen.empty());
      }
    }
  }
}

// ---------------------------------------------------------------- against the server

// Keys and values whose lengths sit at each boundary of the RDB length
// field: the reader gives each key's name whole and the server's own
// serialized length, and the encoder the same length.
TEST(RdbServer, LengthsAtEachBoundaryOfKeysAndValues) {
  RedisServer server;
  std::mt19937 rng(5);
  std::map<std::string, std::string> values;
  // Each size is used for a value and for a key name, both as random bytes and as a run that
  // compresses, so the length fields are crossed on both sides of a record.
  for (const size_t n : {63, 64, 8191, 8192, 16383, 16384, 65536}) {
    values["v:" + std::to_string(n)] = Random(rng, n);
    values["r:" + std::to_string(n)] = std::string(n, 'r');  // compressed by LZF
    std::string key = Random(rng, n);
    key[0] = 'k';  // never the text of an integer
    values[key] = "x";
    // K and n - 1 times q make a name of exactly n bytes.
    values["K" + std::string(n - 1, 'q')] = "y";  // a key name LZF shrinks
  }
  for (const auto& [key, value] : values) Ok(server, {"SET", key, value});
  Keys keys;
  const Status s = ReadBytes(SavedFile(server), &keys);
  ASSERT_TRUE(s.ok()) << s.ToString();
  ASSERT_EQ(keys.seen.size(), values.size());
  for (const Key& k : keys.seen) {
    SCOPED_TRACE(k.key.substr(0, 8) + "... of " + std::to_string(k.key.size()) + " bytes");
    // Stops here on an unknown name, since values[k.key] below would quietly insert an empty value
    // for it.
    ASSERT_TRUE(values.contains(k.key));
    EXPECT_EQ(k.length, DebugLength(server, k.key));
    // true, because the server compresses strings unless its rdbcompression is turned off, and
    // this one runs with that setting untouched.
    EXPECT_EQ(k.length, storages::RdbStringBytes(values[k.key], true));
  }
}

// `-1000` as a key and as a value: both stored in two bytes after C1.
TEST(RdbServer, Int16KeyAndValueAsTheServerCountsThem) {
  RedisServer server;
  Ok(server, {"SET", "-1000", "-1000"});
  const std::string file = SavedFile(server);
  // Type byte 00, then key and value each as C1 18 FC: -1000 is 0xFC18 in 16 bits, stored low byte
  // first. The explicit 7 keeps the leading NUL from ending the literal. The serialized length of
  // 3 is C1 and its two bytes.
  EXPECT_NE(file.find(std::string("\x00\xc1\x18\xfc\xc1\x18\xfc", 7)), std::string::npos);
  Keys keys;
  const Status s = ReadBytes(file, &keys);
  ASSERT_TRUE(s.ok()) << s.ToString();
  ASSERT_EQ(keys.seen.size(), 1u);
  EXPECT_EQ(keys.seen[0].key, "-1000");
  EXPECT_EQ(keys.seen[0].length, 3u);
  EXPECT_EQ(keys.seen[0].length, DebugLength(server, "-1000"));
}

// Versions 5 to 9 carry a checksum as the newer ones do.
TEST(RdbServer, OlderVersionWithABadChecksumIsRefused) {
  for (const char* magic : {"REDIS0005", "REDIS0006"}) {
    SCOPED_TRACE(magic);
    std::string file = File(KeyRecord(0, Raw("v")), magic);
    Keys good;
    // The untouched file must read well first, so that the refusal below can only come from the
    // changed bit.
    ASSERT_TRUE(ReadBytes(file, &good).ok());
    // The checksum is the last 8 bytes, so this flips one bit of it and leaves the records as they
    // were. The error must give the checksum's start, size - 8, not the byte that differs.
    file[file.size() - 3] ^= 0x04;
    Keys keys;
    const Status s = ReadBytes(file, &keys);
    EXPECT_FALSE(s.ok());
    EXPECT_NE(s.ToString().find("checksum mismatch"), std::string::npos) << s.ToString();
    EXPECT_NE(s.ToString().find("at byte " + std::to_string(file.size() - 8)), std::string::npos)
        << s.ToString();
  }
}

// The elements at each boundary of the listpack and RDB string encodings:
// what the estimate's encoder makes of them is what the server writes,
// byte for byte in a DUMP, and its serialized length; a list of nodes of
// five entries (list-max-listpack-size 5), sampled whole, is estimated at
// exactly its serialized length.
TEST(RdbServer, EstimateEncodesBoundaryElementsAsTheServer) {
  // The first setting fixes the list nodes at five entries; the second keeps a set of one integer
  // from being stored as an intset, whose length would not be that of an RDB string.
  RedisServer server({"list-max-listpack-size 5", "set-max-intset-entries 0"});
  const std::vector<std::string> elements = {"-128",
                                             "-129",
                                             "127",
                                             "128",
                                             "-32768",
                                             "-32769",
                                             "4095",
                                             "-4096",
                                             "-4097",
                                             std::string(20, 'e'),
                                             std::string(21, 'e'),
                                             std::string(63, 'e'),
                                             std::string(64, 'e'),
                                             std::string(16384, 'e'),
                                             "not a number",
                                             "0"};
  for (const bool compress : {false, true}) {
    // Set on the running server, so the lengths it reports from here on follow the same choice as
    // the encoder calls below.
    Ok(server, {"CONFIG", "SET", "rdbcompression", compress ? "yes" : "no"});
    for (const std::string& e : elements) {
      SCOPED_TRACE(e.substr(0, 24) + " (" + std::to_string(e.size()) + " bytes), compression " +
                   std::to_string(compress));
      // Both keys are removed first, so each holds exactly the one element under test.
      Ok(server, {"DEL", "l", "s"});
      Ok(server, {"RPUSH", "l", e});
      std::string body;
      storages::AppendListpackEntry(e, &body);
      const std::string lp = storages::ListpackBlob(body, 1);
      // One quicklist node: its count, container 2 (packed), the listpack.
      EXPECT_EQ(DebugLength(server, "l"), 1 + 1 + storages::RdbStringBytes(lp, compress));
      // Raw(lp) is the uncompressed form, so the bytes are compared only with compression off;
      // with it on, only the lengths are.
      if (!compress) {
        const Reply dump = server.Command({"DUMP", "l"});
        ASSERT_EQ(dump->type, REDIS_REPLY_STRING);
        const std::string payload(dump->str, dump->len);
        // 12 is the quicklist type, 01 the node count and 02 the packed container, hence the 3.
        // substr leaves out the version and checksum that end a DUMP.
        EXPECT_EQ(payload.substr(0, 3 + storages::RdbLengthBytes(lp.size()) + lp.size()),
                  "\x12\x01\x02" + Raw(lp));
      }
      // A set's member in a table: one RDB string.
      Ok(server, {"SADD", "s", e});
      // The 1 is the member count, which for one member is a single byte.
      EXPECT_EQ(DebugLength(server, "s"), 1 + storages::RdbStringBytes(e, compress));
    }
    // Nodes of five entries, and the node byte limit around the long one.
    Ok(server, {"DEL", "big"});
    std::vector<std::string> list;
    // 7 and the 16 elements have no common factor, so i * 7 visits all of them in each 16 steps
    // (0, 7, 14, 5, ...), 1250 times over. Neighbours in a node thus differ in form and size.
    for (int i = 0; i < 20000; ++i)
      list.push_back(elements[static_cast<size_t>(i * 7) % elements.size()]);
    // 20000 is a multiple of 1000, so the last slice ends exactly at the end of the list; another
    // size here would need a check.
    for (size_t i = 0; i < list.size(); i += 1000) {
      std::vector<std::string> push = {"RPUSH", "big"};
      push.insert(push.end(), list.begin() + static_cast<long>(i),
                  list.begin() + static_cast<long>(i + 1000));
      Ok(server, push);
    }
    // Compression and the node size of 5 must mirror the server's settings, or the estimate would
    // be for another layout. big is given the address, so traits is declared before it and lives
    // longer.
    const quarn::ServerTraits traits{compress, 5, 0};
    quarn::BigKey big(&traits, 1, true, false, 1 << 30, quarn::KeyType::kList, 1);
    // The estimator does no reading itself: Next says what it wants to know, the On calls bring
    // the answers, and an empty Next means it is done. The answers have to come before the
    // following Next.
    std::vector<quarn::Ask> asks = big.Next();
    ASSERT_EQ(asks.size(), 2u);  // its length and encoding
    big.OnEncoding("quicklist");
    big.OnLength(list.size());
    asks = big.Next();
    ASSERT_EQ(asks.size(), 1u);
    ASSERT_EQ(asks[0].kind, quarn::Ask::Kind::kRange) << "sampled, not asked";
    // The sample is the whole list in order, so nothing is left to extrapolate and the result can
    // be held to the exact length, not to a tolerance.
    big.OnSample(asks[0], list);
    EXPECT_TRUE(big.Next().empty());
    EXPECT_EQ(big.serialized(), DebugLength(server, "big"));
  }
}

}  // namespace
