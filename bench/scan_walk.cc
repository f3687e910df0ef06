// The floor's client: walks a database with SCAN (MATCH, COUNT 3000) and
// writes, for every key, a TTL and a DEBUG OBJECT command in the Redis
// protocol to stdout, for redis-cli --pipe to send fully pipelined.
// With MODE "facts" also the requests of -facts where DEBUG OBJECT tells
// the encoding and idle time: TYPE and the length command of the key's
// type; "facts-lfu" adds OBJECT FREQ; "facts-object" OBJECT ENCODING and
// OBJECT IDLETIME. The type is read off the key's name as bench/run seeds
// it ("p<i % 40>:<i>", of type i % 6: string, hash, list, set, zset,
// stream), not asked.
#include <hiredis/hiredis.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s PORT PATTERN [facts|facts-lfu|facts-object]\n", argv[0]);
    return 2;
  }
  const std::string mode = argc == 4 ? argv[3] : "";
  static const char* const kLength[] = {"STRLEN", "HLEN", "LLEN", "SCARD", "ZCARD", "XLEN"};
  auto command = [](std::initializer_list<std::string> args, std::string* out) {
    *out += "*" + std::to_string(args.size()) + "\r\n";
    for (const std::string& a : args) *out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
  };
  redisContext* c = redisConnect("127.0.0.1", std::atoi(argv[1]));
  if (c == nullptr || c->err != 0) {
    std::fprintf(stderr, "cannot connect\n");
    return 1;
  }
  std::string cursor = "0";
  std::string out;
  do {
    auto* r = static_cast<redisReply*>(
        redisCommand(c, "SCAN %s MATCH %s COUNT 3000", cursor.c_str(), argv[2]));
    if (r == nullptr || r->type != REDIS_REPLY_ARRAY || r->elements != 2) {
      std::fprintf(stderr, "SCAN failed\n");
      return 1;
    }
    cursor.assign(r->element[0]->str, r->element[0]->len);
    const redisReply* keys = r->element[1];
    out.clear();
    for (size_t i = 0; i < keys->elements; ++i) {
      const std::string key(keys->element[i]->str, keys->element[i]->len);
      const std::string len = std::to_string(key.size());
      out += "*2\r\n$3\r\nTTL\r\n$" + len + "\r\n" + key + "\r\n";
      out += "*3\r\n$5\r\nDEBUG\r\n$6\r\nOBJECT\r\n$" + len + "\r\n" + key + "\r\n";
      if (mode.empty()) continue;
      if (mode == "facts-lfu") command({"OBJECT", "FREQ", key}, &out);
      if (mode == "facts-object") {
        command({"OBJECT", "ENCODING", key}, &out);
        command({"OBJECT", "IDLETIME", key}, &out);
      }
      command({"TYPE", key}, &out);
      const size_t colon = key.find(':');
      const long n = colon == std::string::npos ? 0 : std::atol(key.c_str() + colon + 1);
      command({kLength[n % 6], key}, &out);
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    freeReplyObject(r);
  } while (cursor != "0");
  redisFree(c);
  return 0;
}
