// The floor's client: walks a database with SCAN (MATCH, COUNT 3000) and
// writes, for every key, a TTL and a DEBUG OBJECT command in the Redis
// protocol to stdout, for redis-cli --pipe to send fully pipelined.
#include <hiredis/hiredis.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT PATTERN\n", argv[0]);
    return 2;
  }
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
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    freeReplyObject(r);
  } while (cursor != "0");
  redisFree(c);
  return 0;
}
