// The RDB reader: one pass over a buffer refilled from a file descriptor (or
// from memory), a CRC64 taken over each stretch of the buffer before it is
// dropped, and a skip routine per value type. The layout it follows is in
// shared/RDB-FORMAT.md.
#include "storages/rdb.h"

#include <errno.h>
#include <lzf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "storages/rdb_encoding.h"
#include "storages/rdb_memory.h"

namespace storages {

Status RdbSink::OnHeader(const RdbHeader&) { return Status::OK(); }
void RdbSink::OnProgress(uint64_t, std::optional<uint64_t>) {}

namespace {

// ---------------------------------------------------------------- CRC64
// Slicing-by-16: sixteen 256-entry tables let one step fold 16 input bytes
// with independent lookups. One stream of steps is bound by the latency of
// each step on the one before, so long inputs run three streams over three
// adjacent blocks side by side and join their CRCs, which keeps the check
// well above the speed of reading the file from the page cache.
constexpr uint64_t kCrcPoly = 0x95ac9329ac4bc9b5ULL;  // 0xad93d23594c935a9 reflected
constexpr size_t kCrcBlock = 4096;                    // bytes per stream per round

struct CrcTables {
  uint64_t t[16][256];
  // shift[k][b]: the CRC register (b << 8k) after kCrcBlock zero bytes.
  // The CRC of A then B is Shift(crc(A)) ^ crc(B) with B taken from 0,
  // since with init and xorout 0 the CRC is linear.
  uint64_t shift[8][256];

  uint64_t Zeros(uint64_t c, size_t n) const {
    while (n-- > 0) c = t[0][c & 0xff] ^ (c >> 8);
    return c;
  }

  CrcTables() {
    for (int i = 0; i < 256; ++i) {
      uint64_t c = static_cast<uint64_t>(i);
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kCrcPoly : c >> 1;
      t[0][i] = c;
    }
    for (int i = 0; i < 256; ++i) {
      for (int s = 1; s < 16; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
    }
    uint64_t bit[64];
    for (int b = 0; b < 64; ++b) bit[b] = Zeros(uint64_t{1} << b, kCrcBlock);
    for (int k = 0; k < 8; ++k) {
      for (int v = 0; v < 256; ++v) {
        uint64_t r = 0;
        for (int j = 0; j < 8; ++j) {
          if ((v >> j) & 1) r ^= bit[8 * k + j];
        }
        shift[k][v] = r;
      }
    }
  }

  uint64_t Shift(uint64_t c) const {
    uint64_t r = 0;
    for (int k = 0; k < 8; ++k) r ^= shift[k][(c >> (8 * k)) & 0xff];
    return r;
  }
};

const CrcTables& Tables() {
  static const CrcTables tables;
  return tables;
}

uint64_t LoadLe64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];  // compilers fold this to one load
  return v;
}

uint32_t LoadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// One slicing-by-16 step over p[0..16).
inline uint64_t Step16(const uint64_t (&t)[16][256], uint64_t crc, const uint8_t* p) {
  const uint64_t a = crc ^ LoadLe64(p);
  const uint64_t b = LoadLe64(p + 8);
  return t[15][a & 0xff] ^ t[14][(a >> 8) & 0xff] ^ t[13][(a >> 16) & 0xff] ^
         t[12][(a >> 24) & 0xff] ^ t[11][(a >> 32) & 0xff] ^ t[10][(a >> 40) & 0xff] ^
         t[9][(a >> 48) & 0xff] ^ t[8][a >> 56] ^ t[7][b & 0xff] ^ t[6][(b >> 8) & 0xff] ^
         t[5][(b >> 16) & 0xff] ^ t[4][(b >> 24) & 0xff] ^ t[3][(b >> 32) & 0xff] ^
         t[2][(b >> 40) & 0xff] ^ t[1][(b >> 48) & 0xff] ^ t[0][b >> 56];
}

}  // namespace

uint64_t Crc64(uint64_t crc, const void* data, size_t size) {
  const CrcTables& tables = Tables();
  const auto& t = tables.t;
  const auto* p = static_cast<const uint8_t*>(data);
  while (size >= 3 * kCrcBlock) {
    uint64_t c0 = crc, c1 = 0, c2 = 0;
    for (size_t i = 0; i < kCrcBlock; i += 16) {
      c0 = Step16(t, c0, p + i);
      c1 = Step16(t, c1, p + kCrcBlock + i);
      c2 = Step16(t, c2, p + 2 * kCrcBlock + i);
    }
    crc = tables.Shift(tables.Shift(c0) ^ c1) ^ c2;
    p += 3 * kCrcBlock;
    size -= 3 * kCrcBlock;
  }
  while (size >= 16) {
    crc = Step16(t, crc, p);
    p += 16;
    size -= 16;
  }
  while (size-- > 0) crc = t[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
  return crc;
}

namespace {

// ---------------------------------------------------------------- format
constexpr int kNewestRedisVersion = 12;  // Redis 7.4 and 8.0
constexpr int kValkeyVersion = 80;       // Valkey 9.0, magic VALKEY080
// Keys beyond Redis's largest bulk string (proto-max-bulk-len) are taken as
// corruption rather than buffered.
constexpr uint64_t kMaxString = uint64_t{512} << 20;
// The server builds no listpack or ziplist beyond 1 GiB (its safety
// limit); a container string claiming more is refused before it is read,
// which bounds what checking one can hold in memory.
constexpr uint64_t kMaxContainer = uint64_t{1} << 30;
// LZF turns 3 input bytes into at most 264 output bytes, so a claimed
// length beyond 88 times the compressed one cannot be true; checking it
// bounds the output buffer by the bytes actually read.
constexpr uint64_t kLzfMaxRatio = 88;

// The most databases a server can have: `databases` is at most INT_MAX.
constexpr uint64_t kMostDatabases = 2147483647;

// The mark that ends a diskless transfer to a replica: 40 random hex digits.
constexpr size_t kRdbEofMarkSize = 40;

// The bytes of v's decimal text: its digits (from its bit length, as
// log10(2) is about 1233 / 4096) and a sign.
uint64_t DecimalLength(int64_t v) {
  static constexpr uint64_t kPow10[] = {1,
                                        10,
                                        100,
                                        1000,
                                        10000,
                                        100000,
                                        1000000,
                                        10000000,
                                        100000000,
                                        1000000000,
                                        10000000000ULL,
                                        100000000000ULL,
                                        1000000000000ULL,
                                        10000000000000ULL,
                                        100000000000000ULL,
                                        1000000000000000ULL,
                                        10000000000000000ULL,
                                        100000000000000000ULL,
                                        1000000000000000000ULL,
                                        10000000000000000000ULL};
  const uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  const unsigned bits = 64 - static_cast<unsigned>(__builtin_clzll(u | 1));
  const unsigned t = (bits * 1233) >> 12;  // digits - 1, or one less
  // u | 1: 0 has a digit too, and no power of ten from 10 on is odd.
  return t + ((u | 1) >= kPow10[t] ? 1 : 0) + (v < 0 ? 1 : 0);
}

std::string At(uint64_t offset) { return " at byte " + std::to_string(offset); }

Status Corrupt(std::string_view what, uint64_t offset) {
  return Status::Protocol("RDB file: " + std::string(what) + At(offset));
}

// Where bytes come from: a file descriptor, or memory for tests and fuzzing.
struct Source {
  int fd = -1;
  std::string_view memory;
  const std::atomic<int>* stop = nullptr;

  bool Stopped() const { return stop != nullptr && stop->load(std::memory_order_relaxed) != 0; }

  // Like read(2): bytes stored, 0 at the end, -1 with errno on failure;
  // EINTR only once stop is set.
  ssize_t Read(uint8_t* dst, size_t cap) {
    if (fd < 0) {
      const size_t n = std::min(cap, memory.size());
      std::memcpy(dst, memory.data(), n);
      memory.remove_prefix(n);
      return static_cast<ssize_t>(n);
    }
    for (;;) {
      const ssize_t n = ::read(fd, dst, cap);
      // The signal that set stop woke a read that waits on a pipe.
      if (n >= 0 || errno != EINTR || Stopped()) return n;
    }
  }
};

// Takes the CRC64 of the stretches of a buffer a reader is done with, in
// order, on a thread of its own, while the reader parses the next.
class CrcBeside {
 public:
  CrcBeside() : thread_([this] { Loop(); }) {}
  ~CrcBeside() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  CrcBeside(const CrcBeside&) = delete;
  CrcBeside& operator=(const CrcBeside&) = delete;

  // Adds size bytes at data, which must stay as they are until the next
  // call; waits until the stretch before is done.
  void Add(const uint8_t* data, size_t size) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return data_ == nullptr; });
    data_ = data;
    size_ = size;
    lock.unlock();
    cv_.notify_all();
  }
  // The CRC of every stretch added, once they are done.
  uint64_t Crc() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return data_ == nullptr; });
    return crc_;
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      cv_.wait(lock, [this] { return data_ != nullptr || closing_; });
      if (data_ == nullptr) return;
      const uint8_t* data = data_;
      const size_t size = size_;
      lock.unlock();
      const uint64_t crc = Crc64(crc_, data, size);
      lock.lock();
      crc_ = crc;
      data_ = nullptr;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  const uint8_t* data_ = nullptr;  // the stretch being added
  size_t size_ = 0;
  uint64_t crc_ = 0;
  bool closing_ = false;
  std::thread thread_;
};

// The parser. Its primitives return false on failure after storing the
// failure in error_: a bool keeps the per-key path free of Status objects,
// which matters at millions of keys a second.
class Reader {
 public:
  Reader(Source source, std::optional<uint64_t> file_size, RdbSink* sink, const RdbOptions& options)
      : source_(source),
        file_size_(file_size),
        sink_(sink),
        // A file smaller than the buffer needs no more than its size.
        cap_(std::max<size_t>(
            std::min<uint64_t>(options.buffer_size, file_size.value_or(UINT64_MAX - 1) + 1), 64)),
        buf_(new uint8_t[cap_]),
        p_(buf_.get()),
        end_(p_),
        crc_mark_(p_),
        shape_(options.encodings || options.model_memory),
        memory_(options.model_memory) {
    if (options.checksum_beside) {
      other_buf_.reset(new uint8_t[cap_]);
      crc_beside_ = std::make_unique<CrcBeside>();
    }
  }

  Status Run(RdbSummary* summary);

 private:
  // ---- buffer
  uint64_t Offset() const { return base_ + static_cast<uint64_t>(p_ - buf_.get()); }
  size_t Avail() const { return static_cast<size_t>(end_ - p_); }
  bool Fill(size_t need);
  bool Need(size_t n) { return Avail() >= n || Fill(n); }
  bool Skip(uint64_t n);
  bool Byte(uint8_t* b) {
    if (p_ == end_ && !Fill(1)) return false;
    *b = *p_++;
    return true;
  }
  bool Fail(Status s) {
    if (error_.ok()) error_ = std::move(s);
    return false;
  }
  bool Truncated();

  // ---- encodings
  // Most lengths and strings in a file are short: their one-byte form is
  // read here, inline, and the rest by the out-of-line routine.
  bool Len(uint64_t* v) {
    if (p_ != end_ && *p_ < 0x40) {
      *v = *p_++;
      return true;
    }
    return LongLen(v);
  }
  bool LongLen(uint64_t* v);
  // A string's first length: *kind is -1 for plain (length in *len), or the
  // special encoding 0-3 (C0-C3).
  bool StringHead(int* kind, uint64_t* len);
  // Skips a string; an LZF one is followed token by token to check that
  // it inflates to the length it claims. plain_node: a plain quicklist
  // node, which the server refuses when empty.
  bool SkipString(bool plain_node = false) {
    if (Avail() > 0 && *p_ < 0x40 && *p_ < Avail() && (*p_ > 0 || !plain_node)) {
      p_ += 1 + *p_;
      return true;
    }
    return SkipLongString(plain_node);
  }
  bool SkipLongString(bool plain_node);
  // ulen: where given, receives the length the string inflates to.
  bool SkipLzf(uint64_t at, uint64_t* ulen = nullptr);
  // Skips a string, telling its length and whether it is an integer.
  bool Element(RdbString* s);
  // Skips a member string, into the value's shape when it is gathered.
  template <bool kShape>
  bool Member() {
    if (!kShape) return SkipString();
    RdbString s;
    if (!shape_v_.packable) {
      if (Avail() > 0 && *p_ < 0x40 && *p_ < Avail()) {  // short and in the buffer whole
        s.len = *p_;
        p_ += 1 + s.len;
      } else if (!StringLength(&s.len)) {
        return false;
      }
      shape_v_.MemberLength(s.len);
      return true;
    }
    if (!Element(&s)) return false;
    shape_v_.Member(s);
    return true;
  }
  // Starts the shape of a value of n plain members (a hash: n fields).
  void Plain(const RdbTypeInfo& type, uint64_t n) {
    shape_v_.Reset(ValueShape::Kind::kPlain);
    shape_v_.packable = n <= PackedLimit(type.name);
  }
  bool IntValue(int kind, int64_t* v);
  // Skips a string, telling only its length.
  bool StringLength(uint64_t* len);
  bool ReadString(std::string* out);
  // A string's bytes (inflated when LZF), in place in the buffer where it
  // fits, else in blob_; valid until the next read. *at: its offset.
  bool StringBytes(std::string_view* out, uint64_t* at);
  // Reads a string holding a container of the value's type and checks it;
  // *entries: its element count, *size: its bytes (inflated).
  bool Container(RdbBlob blob, unsigned tuple, uint64_t* entries, uint64_t* size);
  bool BrokenContainer(const char* why, size_t inner, const char* container, uint64_t at);
  bool IntText(int kind, std::string* out);
  // Inflates the LZF string whose C3 byte is at `at`, of at most limit
  // bytes, into the first *n bytes of *out, which it grows as needed but
  // never shrinks; fast: with LzfInflate rather than liblzf.
  bool Inflate(uint64_t at, uint64_t limit, std::string* out, size_t* n, bool fast = false);
  bool CopyOut(uint64_t n, std::string* out);
  bool SkipLens(int n);

  // ---- records
  bool Header();
  bool Aux();
  bool ModuleBody(uint64_t start);
  bool KeyRecord(uint8_t type);
  // Skips one value; with kShape, gathers its shape into shape_v_ too.
  template <bool kShape>
  bool Value(const RdbTypeInfo& type, uint64_t start);
  template <bool kShape>
  bool StringValue();
  // Value<true>, out of the way of the plain walk, which is kept small.
  [[gnu::noinline]] bool ShapeValue(const RdbTypeInfo& type, uint64_t start) {
    return Value<true>(type, start);
  }
  // The encoding and memory of the value just walked. Returned rather than
  // stored through a pointer to the entry, which would have the entry
  // zeroed whole for every key.
  [[gnu::noinline]] ValueModel Model();
  bool SkipStream(uint8_t type);
  bool StreamGroups(uint8_t type);
  bool SendHeader();
  // The key being read is the first of db_ since one of another database.
  bool NewKeyDatabase();
  bool End(RdbSummary* summary);
  // The bytes after the last one parsed, up to the input's end, into
  // *tail: at most max of them (the rest not read).
  bool Tail(size_t max, std::string* tail);

  Source source_;
  std::optional<uint64_t> file_size_;
  RdbSink* sink_;
  size_t cap_;
  std::unique_ptr<uint8_t[]> buf_;
  const uint8_t* p_;         // next byte to parse
  const uint8_t* end_;       // end of the bytes read
  const uint8_t* crc_mark_;  // bytes before it are in crc_ already
  uint64_t base_ = 0;        // file offset of buf_[0]
  uint64_t crc_ = 0;
  // With RdbOptions::checksum_beside: the buffer filled next, the stretch
  // checksummed meanwhile lying in the one before; and the thread taking
  // the CRC (which so goes before the buffers).
  std::unique_ptr<uint8_t[]> other_buf_;
  std::unique_ptr<CrcBeside> crc_beside_;
  bool eof_ = false;
  uint64_t record_ = 0;  // offset of the record being read, for messages
  Status error_;

  RdbHeader header_;
  bool header_sent_ = false;
  uint64_t db_ = 0;
  // The database of the last key, and those whose keys came before it.
  std::optional<uint64_t> key_db_;
  std::set<uint64_t> left_dbs_;
  std::optional<int64_t> expire_;
  // The LRU or LFU record before the key being read, when there was one.
  std::optional<uint64_t> idle_;
  std::optional<uint8_t> freq_;
  uint64_t keys_ = 0;
  std::string key_;                     // reused for every key: no allocation per key
  RdbEntry entry_;                      // handed to the sink, reused for every key
  std::string scratch_;                 // aux names and values
  std::string compressed_;              // an LZF string not in the buffer whole
  std::string blob_;                    // a container that is not in the buffer whole
  const RdbTypeInfo* type_ = nullptr;   // of the key being read
  const RdbTypeInfo* types_[256] = {};  // by type byte, for this file's writer

  // The value walk's findings for the key being read.
  bool shape_;             // gather shape_v_: encodings or memory asked
  bool memory_;            // model memory
  int server_ = 0;         // the release that loads the file (LoadingServer)
  uint64_t elements_ = 0;  // the value's element count
  bool elements_known_ = false;
  ValueShape shape_v_;
  RaxCount rax_;  // a stream's node IDs, then each PEL's IDs
};

bool Reader::Fill(size_t need) {
  // The consumed bytes leave the buffer now, so they enter the CRC now.
  const size_t rest = Avail();
  base_ += static_cast<uint64_t>(p_ - buf_.get());
  if (crc_beside_ != nullptr) {
    // Into the other buffer, once the stretch before is checksummed; this
    // one's stays until the next fill.
    crc_beside_->Add(crc_mark_, static_cast<size_t>(p_ - crc_mark_));
    std::memcpy(other_buf_.get(), p_, rest);
    std::swap(buf_, other_buf_);
  } else {
    crc_ = Crc64(crc_, crc_mark_, static_cast<size_t>(p_ - crc_mark_));
    std::memmove(buf_.get(), p_, rest);
  }
  p_ = buf_.get();
  end_ = p_ + rest;
  crc_mark_ = p_;
  while (Avail() < need) {
    if (eof_) return Truncated();
    if (source_.Stopped()) return Fail(Status::Interrupted());
    uint8_t* dst = buf_.get() + Avail();
    const ssize_t n = source_.Read(dst, cap_ - Avail());
    if (n < 0 && errno == EINTR) return Fail(Status::Interrupted());
    if (n < 0) {
      return Fail(Status::IoError("RDB file: read failed" + At(base_ + Avail()) + ": " +
                                  std::strerror(errno)));
    }
    if (n == 0) {
      eof_ = true;
    } else {
      end_ += n;
      sink_->OnProgress(base_ + Avail(), file_size_);
    }
  }
  return true;
}

bool Reader::Truncated() {
  return Fail(Status::Protocol("RDB file: ends" + At(base_ + Avail()) +
                               ", inside the record that starts" + At(record_)));
}

bool Reader::Skip(uint64_t n) {
  while (n > Avail()) {
    n -= Avail();
    p_ = end_;
    if (!Fill(1)) return false;
  }
  p_ += n;
  return true;
}

bool Reader::LongLen(uint64_t* v) {
  const uint64_t at = Offset();
  uint8_t b;
  if (!Byte(&b)) return false;
  switch (b >> 6) {
    case 0:
      *v = b & 0x3f;
      return true;
    case 1: {
      uint8_t c;
      if (!Byte(&c)) return false;
      *v = (static_cast<uint64_t>(b & 0x3f) << 8) | c;
      return true;
    }
    case 2:
      if (b == 0x80 || b == 0x81) {
        const size_t n = b == 0x80 ? 4 : 8;
        if (!Need(n)) return false;
        uint64_t x = 0;
        for (size_t i = 0; i < n; ++i) x = (x << 8) | p_[i];  // big-endian
        p_ += n;
        *v = x;
        return true;
      }
      return Fail(Corrupt("bad length byte " + std::to_string(b), at));
    default:
      return Fail(
          Corrupt("string encoding byte " + std::to_string(b) + " where a length belongs", at));
  }
}

bool Reader::StringHead(int* kind, uint64_t* len) {
  if (p_ == end_ && !Fill(1)) return false;
  const uint8_t b = *p_;
  if ((b >> 6) != 3) {
    *kind = -1;
    return Len(len);
  }
  ++p_;
  *kind = b & 0x3f;
  if (*kind > 3) return Fail(Corrupt("unknown string encoding " + std::to_string(b), Offset() - 1));
  return true;
}

bool Reader::SkipLongString(bool plain_node) {
  const uint64_t at = Offset();
  int kind;
  uint64_t len;
  if (!StringHead(&kind, &len)) return false;
  switch (kind) {
    case -1:
      if (plain_node && len == 0) return Fail(Corrupt("plain quicklist node of 0 bytes", at));
      return Skip(len);
    case 0:
      return Skip(1);
    case 1:
      return Skip(2);
    case 2:
      return Skip(4);
    default:
      return SkipLzf(at);
  }
}

// The server inflates every LZF string when it loads the file; following
// the tokens finds every blob it would refuse without holding the output.
bool Reader::SkipLzf(uint64_t at, uint64_t* ulen_out) {
  uint64_t clen, ulen;
  if (!Len(&clen) || !Len(&ulen)) return false;
  if (ulen_out != nullptr) *ulen_out = ulen;
  if (clen == 0 || ulen == 0 || ulen / kLzfMaxRatio > clen) {
    return Fail(Corrupt(
        "LZF string claims " + std::to_string(clen) + " bytes inflating to " + std::to_string(ulen),
        at));
  }
  LzfCheck check(ulen);
  while (clen > 0) {
    if (p_ == end_ && !Fill(1)) return false;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(clen, Avail()));
    if (!check.Feed(p_, take)) break;
    p_ += take;
    clen -= take;
  }
  if (clen > 0 || !check.Done()) {
    return Fail(Corrupt("LZF string does not inflate as it claims", at));
  }
  return true;
}

bool Reader::CopyOut(uint64_t n, std::string* out) {
  if (n <= Avail()) {
    out->assign(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return true;
  }
  // Grows only as bytes arrive, so a false length cannot make it allocate
  // more than the file holds.
  out->clear();
  while (n > 0) {
    if (p_ == end_ && !Fill(1)) return false;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n, Avail()));
    out->append(reinterpret_cast<const char*>(p_), take);
    p_ += take;
    n -= take;
  }
  return true;
}

bool Reader::IntText(int kind, std::string* out) {
  int64_t v;
  if (!IntValue(kind, &v)) return false;
  char text[24];
  const auto r = std::to_chars(text, text + sizeof text, v);
  out->assign(text, r.ptr);
  return true;
}

bool Reader::Element(RdbString* s) {
  s->integer = false;
  if (Avail() > 0 && *p_ < 0x40 && *p_ < Avail()) {  // short and in the buffer whole
    s->len = *p_;
    s->integer =
        ParseInteger(std::string_view(reinterpret_cast<const char*>(p_) + 1, s->len), &s->value);
    p_ += 1 + s->len;
    return true;
  }
  const uint64_t at = Offset();
  int kind;
  uint64_t len;
  if (!StringHead(&kind, &len)) return false;
  if (kind == -1) {
    s->len = len;
    if (len <= 20) {  // an integer's text is never longer
      if (!Need(static_cast<size_t>(len))) return false;
      s->integer =
          ParseInteger(std::string_view(reinterpret_cast<const char*>(p_), len), &s->value);
    }
    return Skip(len);
  }
  if (kind <= 2) {
    if (!IntValue(kind, &s->value)) return false;
    s->len = DecimalLength(s->value);
    s->integer = true;
    return true;
  }
  return SkipLzf(at, &s->len);
}

bool Reader::StringLength(uint64_t* len) {
  const uint64_t at = Offset();
  int kind;
  if (!StringHead(&kind, len)) return false;
  if (kind == -1) return Skip(*len);
  if (kind == 3) return SkipLzf(at, len);
  int64_t v;
  if (!IntValue(kind, &v)) return false;
  *len = DecimalLength(v);
  return true;
}

bool Reader::IntValue(int kind, int64_t* out) {
  const size_t n = size_t{1} << kind;
  if (!Need(n)) return false;
  int64_t v;
  if (kind == 0) {
    v = p_[0] < 0x80 ? int64_t{p_[0]} : int64_t{p_[0]} - 0x100;  // i8
  } else if (kind == 1) {
    v = static_cast<int16_t>(static_cast<uint16_t>(p_[0] | p_[1] << 8));
  } else {
    v = static_cast<int32_t>(LoadLe32(p_));
  }
  p_ += n;
  *out = v;
  return true;
}

bool Reader::ReadString(std::string* out) {
  const uint64_t at = Offset();
  int kind;
  uint64_t len;
  if (!StringHead(&kind, &len)) return false;
  if (kind == -1) {
    if (len > kMaxString) {
      return Fail(Corrupt("string of " + std::to_string(len) + " bytes (over 512 MiB)", at));
    }
    return CopyOut(len, out);
  }
  if (kind <= 2) return IntText(kind, out);
  size_t n;
  if (!Inflate(at, kMaxString, out, &n)) return false;
  out->resize(n);
  return true;
}

bool Reader::Inflate(uint64_t at, uint64_t limit, std::string* out, size_t* n, bool fast) {
  uint64_t clen, ulen;
  if (!Len(&clen) || !Len(&ulen)) return false;
  if (clen == 0 || ulen == 0 || ulen > limit || ulen / kLzfMaxRatio > clen) {
    return Fail(Corrupt(
        "LZF string claims " + std::to_string(clen) + " bytes inflating to " + std::to_string(ulen),
        at));
  }
  const char* compressed;
  if (clen <= Avail()) {
    compressed = reinterpret_cast<const char*>(p_);
    p_ += clen;
  } else {
    // Not scratch_, which may be *out (aux values are read into it).
    if (!CopyOut(clen, &compressed_)) return false;
    compressed = compressed_.data();
  }
  // Grown, never shrunk: a buffer reused for every string fills no bytes.
  if (out->size() < ulen) out->resize(ulen);
  // Keys and aux values go through liblzf itself, containers through the
  // faster LzfInflate; the tests hold the two to the same verdicts.
  const bool inflated = fast ? LzfInflate(reinterpret_cast<const uint8_t*>(compressed), clen,
                                          reinterpret_cast<uint8_t*>(out->data()), ulen)
                             : lzf_decompress(compressed, static_cast<unsigned>(clen), out->data(),
                                              static_cast<unsigned>(ulen)) == ulen;
  if (!inflated) return Fail(Corrupt("LZF string does not inflate as it claims", at));
  *n = static_cast<size_t>(ulen);
  return true;
}

bool Reader::StringBytes(std::string_view* out, uint64_t* at) {
  *at = Offset();
  if (p_ == end_ && !Fill(1)) return false;
  if ((*p_ >> 6) != 3) {
    uint64_t len;
    if (!Len(&len)) return false;
    if (len > kMaxContainer) {
      return Fail(
          Corrupt("container string of " + std::to_string(len) + " bytes (over 1 GiB)", *at));
    }
    // Brought into the buffer where it fits, so that the check reads it
    // where it lies; a longer one grows blob_ only as its bytes arrive.
    if (len > Avail() && len <= cap_ && !Need(static_cast<size_t>(len))) return false;
    if (len <= Avail()) {
      *out = std::string_view(reinterpret_cast<const char*>(p_), len);
      p_ += len;
      return true;
    }
    if (!CopyOut(len, &blob_)) return false;
    *out = blob_;
    return true;
  }
  if ((*p_ & 0x3f) != 3) {  // an integer: its text
    if (!ReadString(&blob_)) return false;
    *out = blob_;
    return true;
  }
  ++p_;
  size_t n;
  if (!Inflate(*at, kMaxContainer, &blob_, &n, true)) return false;
  *out = std::string_view(blob_.data(), n);
  return true;
}

bool Reader::BrokenContainer(const char* why, size_t inner, const char* container, uint64_t at) {
  return Fail(Status::Protocol("RDB file: " + std::string(why) + ", byte " + std::to_string(inner) +
                               " of the " + std::string(type_->name) + " " + container +
                               " whose string starts" + At(at) + " (in the key at byte " +
                               std::to_string(record_) + ")"));
}

bool Reader::Container(RdbBlob blob, unsigned tuple, uint64_t* entries, uint64_t* size) {
  std::string_view bytes;
  uint64_t at;
  if (!StringBytes(&bytes, &at)) return false;
  *size = bytes.size();
  size_t inner = 0;
  const char* why = nullptr;
  const char* name = "";
  switch (blob) {
    case RdbBlob::kListpack:
      why = CheckListpack(bytes, tuple, &inner, true, entries);
      name = "listpack";
      break;
    case RdbBlob::kZiplist:
      why = CheckZiplist(bytes, tuple, &inner, entries);
      name = "ziplist";
      break;
    case RdbBlob::kIntset:
      why = CheckIntset(bytes, &inner, entries);
      name = "intset";
      break;
    case RdbBlob::kZipmap:
      why = CheckZipmap(bytes, &inner, entries);
      name = "zipmap";
      break;
    case RdbBlob::kNone:
      break;
  }
  return why == nullptr || BrokenContainer(why, inner, name, at);
}

bool Reader::SkipLens(int n) {
  uint64_t v;
  for (int i = 0; i < n; ++i) {
    if (!Len(&v)) return false;
  }
  return true;
}

bool Reader::Header() {
  if (!Need(9)) {
    if (!eof_ || Avail() >= 9) return false;  // a read error
    error_ = Status::OK();
    return Fail(Corrupt("not an RDB file (shorter than its magic)", 0));
  }
  const std::string_view magic(reinterpret_cast<const char*>(p_), 9);
  size_t digits_at;
  if (magic.substr(0, 5) == "REDIS") {
    digits_at = 5;
  } else if (magic.substr(0, 6) == "VALKEY") {
    digits_at = 6;
    header_.valkey = true;
  } else {
    return Fail(Corrupt("not an RDB file (bad magic)", 0));
  }
  int version = 0;
  for (size_t i = digits_at; i < 9; ++i) {
    if (magic[i] < '0' || magic[i] > '9') return Fail(Corrupt("not an RDB file (bad magic)", 0));
    version = version * 10 + (magic[i] - '0');
  }
  const int newest = header_.valkey ? kValkeyVersion : kNewestRedisVersion;
  const int oldest = header_.valkey ? kValkeyVersion : 1;
  if (version > newest || version < oldest) {
    return Fail(Corrupt("version " + std::to_string(version) + " is not one this reader knows (" +
                            (header_.valkey ? "Valkey 80" : "Redis 1 to 12") + ")",
                        digits_at));
  }
  header_.version = version;
  for (int t = 0; t < 256; ++t) {
    types_[t] = RdbValueType(static_cast<uint8_t>(t), header_.valkey, version);
  }
  p_ += 9;
  return true;
}

bool Reader::Aux() {
  if (!ReadString(&scratch_)) return false;
  std::optional<std::string>* text = nullptr;
  const bool ctime = scratch_ == "ctime";
  if (scratch_ == "redis-ver" || scratch_ == "valkey-ver") text = &header_.redis_ver;
  if (scratch_ == "repl-id") text = &header_.repl_id;
  if (!ctime && text == nullptr) return SkipString();
  if (!ReadString(&scratch_)) return false;
  if (text != nullptr) {
    *text = scratch_;
    return true;
  }
  // An unreadable ctime is left out: it is informative, not load-bearing.
  int64_t v;
  const char* end = scratch_.data() + scratch_.size();
  const auto r = std::from_chars(scratch_.data(), end, v);
  if (r.ec == std::errc() && r.ptr == end) header_.ctime = v;
  return true;
}

// A module's serialized data (after its id, or after MODULE_AUX's `when`):
// typed items until the EOF item 0.
bool Reader::ModuleBody(uint64_t start) {
  for (;;) {
    const uint64_t at = Offset();
    uint64_t op, v;
    if (!Len(&op)) return false;
    switch (op) {
      case 0:
        return true;
      case 1:
      case 2:
        if (!Len(&v)) return false;
        break;
      case 3:
        if (!Skip(4)) return false;
        break;
      case 4:
        if (!Skip(8)) return false;
        break;
      case 5:
        if (!SkipString()) return false;
        break;
      default:
        return Fail(Corrupt("unknown module item " + std::to_string(op) +
                                " in the module data that starts" + At(start),
                            at));
    }
  }
}

bool Reader::SkipStream(uint8_t type) {
  const bool v2 = type >= kRdbTypeStreamListpacks2;
  uint64_t n;
  if (!Len(&n)) return false;  // listpacks, each under its master ID
  if (shape_) rax_.Clear();
  for (uint64_t i = 0; i < n; ++i) {
    std::string_view bytes;
    uint64_t at;
    if (!StringBytes(&bytes, &at)) return false;
    if (bytes.size() != 16) {
      return Fail(
          Corrupt("stream node ID of " + std::to_string(bytes.size()) + " bytes, not 16", at));
    }
    if (shape_) rax_.Add(reinterpret_cast<const uint8_t*>(bytes.data()));
    if (!StringBytes(&bytes, &at)) return false;
    size_t inner;
    if (const char* why = CheckStreamListpack(bytes, &inner)) {
      return BrokenContainer(why, inner, "listpack", at);
    }
    if (shape_) shape_v_.stream_allocs += MallocSize(bytes.size());
  }
  if (shape_) {
    shape_v_.stream_rax_keys = rax_.keys();
    shape_v_.stream_rax_nodes = rax_.Nodes();
  }
  // Length, last ID; from v2 on also first ID, max deleted ID, entries added.
  if (!Len(&elements_) || !SkipLens(v2 ? 7 : 2)) return false;
  elements_known_ = true;
  return StreamGroups(type);
}

// A stream's consumer groups: their PELs and consumers, which the server
// counts in MEMORY USAGE by their rax nodes.
bool Reader::StreamGroups(uint8_t type) {
  const bool v2 = type >= kRdbTypeStreamListpacks2;
  uint64_t groups;
  if (!Len(&groups)) return false;
  RaxCount& pel = rax_;
  for (uint64_t g = 0; g < groups; ++g) {
    if (!SkipString() || !SkipLens(v2 ? 3 : 2)) return false;  // name, last ID, read
    uint64_t pending;
    if (!Len(&pending)) return false;
    pel.Clear();
    for (uint64_t i = 0; i < pending; ++i) {
      uint64_t count;
      if (shape_) {
        if (!Need(16)) return false;
        pel.Add(p_);
      }
      if (!Skip(16 + 8) || !Len(&count)) return false;  // ID, delivery time, delivery count
    }
    if (shape_) shape_v_.stream_groups_bytes += StreamGroupBytes(pel.keys(), pel.Nodes());
    uint64_t consumers;
    if (!Len(&consumers)) return false;
    for (uint64_t c = 0; c < consumers; ++c) {
      uint64_t ids;
      RdbString name;
      if (!Element(&name) || !Skip(type >= kRdbTypeStreamListpacks3 ? 16 : 8) || !Len(&ids)) {
        return false;
      }
      // The consumer's pending IDs, 16 bytes each; a count beyond the file
      // runs into its end (or overflow, caught here).
      if (ids > UINT64_MAX / 16)
        return Fail(Corrupt("stream consumer claims too many IDs", record_));
      if (!shape_) {
        if (!Skip(ids * 16)) return false;
        continue;
      }
      pel.Clear();
      for (uint64_t i = 0; i < ids; ++i) {
        if (!Need(16)) return false;
        pel.Add(p_);
        p_ += 16;
      }
      shape_v_.stream_groups_bytes +=
          StreamConsumerBytes(name.len, pel.keys(), pel.Nodes(), server_);
    }
  }
  return true;
}

template <bool kShape>
bool Reader::StringValue() {
  RdbString s;
  if (!(kShape ? Element(&s) : StringLength(&s.len))) return false;
  elements_ = s.len;
  elements_known_ = true;
  if (kShape) {
    shape_v_.len = s.len;
    shape_v_.integer = s.integer;
  }
  return true;
}

// Skips one value of the given type, checking each container in it as
// the server's deep integrity check does, and counting its elements (with
// RdbOptions::encodings, also the shape the model needs). Long, because it
// is the one switch over every layout the format has; each case is a few
// lines.
template <bool kShape>
bool Reader::Value(const RdbTypeInfo& type, uint64_t start) {
  uint64_t n, count, size;
  elements_known_ = true;
  switch (type.layout) {
    case RdbLayout::kString:
      if (kShape) {
        shape_v_.Reset(ValueShape::Kind::kString);
        return StringValue<true>();
      }
      if (Avail() > 0 && *p_ < 0x40 && *p_ < Avail()) {
        elements_ = *p_;
        p_ += 1 + *p_;
        return true;
      }
      return StringValue<false>();
    case RdbLayout::kBlob:
      if (!Container(type.blob, type.tuple, &count, &size)) return false;
      // A zipmap counts its pairs; listpacks and ziplists their strings.
      elements_ = type.type == kRdbTypeHashListpackExPreGa ? count / 3
                  : type.tuple == 2                        ? count / 2
                                                           : count;
      if (kShape) {
        shape_v_.Reset(ValueShape::Kind::kPacked);
        shape_v_.container = type.blob == RdbBlob::kListpack  ? 'l'
                             : type.blob == RdbBlob::kZiplist ? 'z'
                             : type.blob == RdbBlob::kIntset  ? 'i'
                                                              : 'm';
        shape_v_.field_ttls = type.type == kRdbTypeHashListpackExPreGa;
        shape_v_.bytes = size;
      }
      return true;
    case RdbLayout::kElements:
    case RdbLayout::kPairs:
      if (!Len(&n)) return false;
      elements_ = n;
      if (kShape) Plain(type, n);
      if (type.layout == RdbLayout::kPairs) {
        for (uint64_t i = 0; i < n; ++i) {
          if (!Member<kShape>() || !Member<kShape>()) return false;
        }
        return true;
      }
      for (uint64_t i = 0; i < n; ++i) {
        if (!Member<kShape>()) return false;
      }
      return true;
    case RdbLayout::kZsetText:
      if (!Len(&n)) return false;
      elements_ = n;
      if (kShape) Plain(type, n);
      for (uint64_t i = 0; i < n; ++i) {
        uint8_t score_len;
        if (!Member<kShape>() || !Byte(&score_len)) return false;
        if (score_len < 253) {
          if (kShape && shape_v_.packable) {
            // Copied, since a score may be longer than the smallest buffer.
            if (!CopyOut(score_len, &scratch_)) return false;
            shape_v_.Score(std::strtod(scratch_.c_str(), nullptr));
          } else if (!Skip(score_len)) {
            return false;
          }
        } else if (kShape && shape_v_.packable) {
          shape_v_.Score(score_len == 253 ? NAN : score_len == 254 ? INFINITY : -INFINITY);
        }
      }
      return true;
    case RdbLayout::kZset2:
      if (!Len(&n)) return false;
      elements_ = n;
      if (kShape) Plain(type, n);
      for (uint64_t i = 0; i < n; ++i) {
        if (!Member<kShape>() || !Need(8)) return false;
        if (kShape && shape_v_.packable) {
          const uint64_t bits = LoadLe64(p_);
          double score;
          std::memcpy(&score, &bits, sizeof score);
          shape_v_.Score(score);
        }
        p_ += 8;
      }
      return true;
    case RdbLayout::kModulePreGa:
      return Fail(
          Corrupt("module value of the pre-release format (type 6) cannot be skipped", record_));
    case RdbLayout::kModule2: {
      elements_known_ = false;
      if (kShape) shape_v_.Reset(ValueShape::Kind::kModule);
      uint64_t id;
      return Len(&id) && ModuleBody(start);
    }
    case RdbLayout::kQuicklist:
      if (!Len(&n)) return false;
      elements_ = 0;
      if (kShape) shape_v_.Reset(ValueShape::Kind::kQuicklist);
      for (uint64_t i = 0; i < n; ++i) {
        if (!Container(RdbBlob::kZiplist, 1, &count, &size)) return false;
        elements_ += count;
        if (kShape && count > 0) {  // the server drops empty nodes
          // Each becomes a listpack of about its bytes less the longer header.
          ++shape_v_.nodes;
          shape_v_.bytes = size > 4 ? size - 4 : size;
          shape_v_.node_allocs += MallocSize(shape_v_.bytes);
        }
      }
      return true;
    case RdbLayout::kQuicklist2:
      if (!Len(&n)) return false;
      elements_ = 0;
      if (kShape) shape_v_.Reset(ValueShape::Kind::kQuicklist);
      for (uint64_t i = 0; i < n; ++i) {
        const uint64_t at = Offset();
        uint64_t container;
        if (!Len(&container)) return false;
        if (container == 1) {  // plain: one element as it is
          if (!kShape) {
            if (!SkipString(true)) return false;
          } else {
            const uint64_t string_at = Offset();
            RdbString s;
            if (!Element(&s)) return false;
            if (s.len == 0) return Fail(Corrupt("plain quicklist node of 0 bytes", string_at));
            ++shape_v_.nodes;
            shape_v_.plain_node = true;
            shape_v_.bytes = s.len;
            shape_v_.node_allocs += MallocSize(s.len);
          }
          ++elements_;
        } else if (container == 2) {
          if (!Container(RdbBlob::kListpack, 1, &count, &size)) return false;
          elements_ += count;
          if (kShape && count > 0) {
            ++shape_v_.nodes;
            shape_v_.bytes = size;
            shape_v_.node_allocs += MallocSize(size);
          }
        } else {
          return Fail(Corrupt(
              "quicklist node of container " + std::to_string(container) + " (1 plain or 2 packed)",
              at));
        }
      }
      return true;
    case RdbLayout::kStream:
      if (kShape) shape_v_.Reset(ValueShape::Kind::kStream);
      return SkipStream(type.type);
    case RdbLayout::kHashMetaPreGa:
    case RdbLayout::kHashMeta:
      if ((type.layout == RdbLayout::kHashMeta && !Skip(8)) || !Len(&n)) return false;
      elements_ = n;
      if (kShape) {
        Plain(type, n);
        shape_v_.field_ttls = true;
      }
      for (uint64_t i = 0; i < n; ++i) {
        uint64_t ttl;
        if (!Len(&ttl) || !Member<kShape>() || !Member<kShape>()) return false;
      }
      return true;
    case RdbLayout::kValkeyHash2:
      if (!Len(&n)) return false;
      elements_ = n;
      if (kShape) {
        Plain(type, n);
        shape_v_.field_ttls = true;
      }
      for (uint64_t i = 0; i < n; ++i) {
        if (!Member<kShape>() || !Member<kShape>() || !Skip(8)) return false;
      }
      return true;
    case RdbLayout::kHashListpackEx:
      if (!Skip(8) || !Container(type.blob, type.tuple, &count, &size)) return false;
      elements_ = count / 3;
      if (kShape) {
        shape_v_.Reset(ValueShape::Kind::kPacked);
        shape_v_.container = 'l';
        shape_v_.field_ttls = true;
        shape_v_.bytes = size;
      }
      return true;
  }
  return Fail(Corrupt("unknown value type " + std::to_string(type.type), record_));
}

ValueModel Reader::Model() {
  shape_v_.entries = elements_;
  return ModelValue(shape_v_, type_->name, key_.size(), server_, memory_);
}

bool Reader::SendHeader() {
  if (header_sent_) return true;
  header_sent_ = true;
  server_ = LoadingServer(header_.redis_ver, header_.version, header_.valkey);
  Status s = sink_->OnHeader(header_);
  return s.ok() || Fail(std::move(s));
}

bool Reader::KeyRecord(uint8_t type) {
  type_ = types_[type];
  if (type_ == nullptr) {
    return Fail(Corrupt("unknown value type " + std::to_string(type), record_));
  }
  if (key_db_ != db_ && !NewKeyDatabase()) return false;
  if (!SendHeader() || !ReadString(&key_)) return false;
  const uint64_t start = Offset();
  if (!(shape_ ? ShapeValue(*type_, start) : Value<false>(*type_, start))) return false;
  uint64_t length = Offset() - start;
  // Redis 7.4+ leaves the minimum field expiry out of serializedlength.
  if (type_->layout == RdbLayout::kHashMeta || type_->layout == RdbLayout::kHashListpackEx) {
    length -= 8;
  }
  // Every field is set: an entry made afresh would be zeroed whole for
  // every key first.
  RdbEntry& e = entry_;
  e.elements.reset();
  if (elements_known_) e.elements = elements_;
  e.encoding = {};
  e.memory.reset();
  if (shape_) {
    const ValueModel model = Model();
    e.encoding = model.encoding;
    e.memory = model.memory;
  }
  e.db = db_;
  e.key = key_;
  e.type = type;
  e.type_name = type_->name;
  e.serialized_length = length;
  e.expire_ms = expire_;
  e.idle_seconds = idle_;
  e.freq = freq_;
  e.offset = record_;
  expire_.reset();
  idle_.reset();
  freq_.reset();
  ++keys_;
  Status s = sink_->OnKey(e);
  return s.ok() || Fail(std::move(s));
}

bool Reader::NewKeyDatabase() {
  // A server writes each database's keys together, and the reports are
  // written as each database is left behind: keys of one already left
  // would be reported in place of those before them. The server loads
  // such a file, but none writes it.
  if (key_db_) left_dbs_.insert(*key_db_);
  if (left_dbs_.contains(db_)) {
    return Fail(Corrupt(
        "keys of database " + std::to_string(db_) + " again, after those of another database",
        record_));
  }
  key_db_ = db_;
  return true;
}

bool Reader::End(RdbSummary* summary) {
  if (!SendHeader()) return false;
  if (crc_beside_ != nullptr) crc_ = crc_beside_->Crc();
  crc_ = Crc64(crc_, crc_mark_, static_cast<size_t>(p_ - crc_mark_));
  crc_mark_ = p_;
  RdbChecksum checksum = RdbChecksum::kAbsent;
  if (header_.version >= 5) {
    const uint64_t at = Offset();
    if (!Need(8)) return false;
    const uint64_t stored = LoadLe64(p_);
    p_ += 8;
    crc_mark_ = p_;  // the checksum does not cover itself
    if (stored == 0) {
      checksum = RdbChecksum::kDisabled;
    } else if (stored != crc_) {
      char text[96];
      std::snprintf(text, sizeof text, "checksum mismatch (stored %016llx, computed %016llx)",
                    static_cast<unsigned long long>(stored), static_cast<unsigned long long>(crc_));
      return Fail(Corrupt(text, at));
    } else {
      checksum = RdbChecksum::kVerified;
    }
  }
  // The server stops reading at the checksum, and takes a file with more
  // after it for the one that ends there; but two dumps run together (cat
  // a.rdb b.rdb, or a stream that carried both) are the likelier cause,
  // and the report would lack every key of the second. All but the mark
  // that ends a diskless transfer: redis-cli --rdb leaves it after the
  // dump when it writes to standard output, which it cannot truncate.
  std::string tail;
  if (!Tail(kRdbEofMarkSize + 1, &tail)) return false;
  const bool mark =
      tail.size() == kRdbEofMarkSize && std::all_of(tail.begin(), tail.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      });
  if (!tail.empty() && !mark) {
    return Fail(
        Corrupt("more bytes follow its end (its EOF record and checksum): two files run together?",
                Offset()));
  }
  if (summary != nullptr) {
    summary->header = header_;
    summary->keys = keys_;
    summary->bytes = Offset();
    summary->checksum = checksum;
    summary->crc = checksum == RdbChecksum::kVerified ? crc_ : 0;
  }
  return true;
}

bool Reader::Tail(size_t max, std::string* tail) {
  tail->assign(reinterpret_cast<const char*>(p_), std::min(Avail(), max));
  while (tail->size() < max && !eof_) {
    if (source_.Stopped()) return Fail(Status::Interrupted());
    // The bytes parsed are in the CRC already; the buffer is free.
    const ssize_t n = source_.Read(buf_.get(), cap_);
    if (n < 0 && errno == EINTR) return Fail(Status::Interrupted());
    if (n < 0) {
      return Fail(Status::IoError("RDB file: read failed" + At(Offset() + tail->size()) + ": " +
                                  std::strerror(errno)));
    }
    if (n == 0) eof_ = true;
    tail->append(reinterpret_cast<const char*>(buf_.get()),
                 std::min(static_cast<size_t>(n), max - tail->size()));
  }
  return true;
}

Status Reader::Run(RdbSummary* summary) {
  if (!Header()) return error_;
  for (;;) {
    record_ = Offset();
    uint8_t op;
    if (!Byte(&op)) return error_;
    bool ok = true;
    uint64_t v;
    switch (op) {
      case kRdbOpcodeEof:
        return End(summary) ? Status::OK() : error_;
      case kRdbOpcodeSelectDb:
        ok = SendHeader() && Len(&db_);
        // A server has at most INT_MAX databases (its `databases`), and
        // refuses to load a file that selects one it does not have.
        if (ok && db_ >= kMostDatabases) {
          return Corrupt("database " + std::to_string(db_) +
                             " selected, past any a server can have (at most " +
                             std::to_string(kMostDatabases) + " databases, from 0)",
                         record_);
        }
        break;
      case kRdbOpcodeExpireTime:
        ok = Need(4);
        if (ok) {
          expire_ = int64_t{static_cast<int32_t>(LoadLe32(p_))} * 1000;
          p_ += 4;
        }
        break;
      case kRdbOpcodeExpireTimeMs:
        ok = Need(8);
        if (ok) {
          expire_ = static_cast<int64_t>(LoadLe64(p_));
          p_ += 8;
        }
        break;
      case kRdbOpcodeResizeDb:
        ok = SkipLens(2);
        break;
      case kRdbOpcodeAux:
        ok = Aux();
        break;
      case kRdbOpcodeFreq: {
        uint8_t counter;
        ok = Byte(&counter);
        if (ok) freq_ = counter;
        break;
      }
      case kRdbOpcodeIdle:
        ok = Len(&v);
        if (ok) idle_ = v;
        break;
      case kRdbOpcodeModuleAux:
        ok = SkipLens(3) && ModuleBody(record_);  // module id, when-tag, when
        break;
      case kRdbOpcodeFunctionPreGa:  // name, engine, has description, [description], code
        ok = SkipString() && SkipString() && Len(&v) && (v == 0 || SkipString()) && SkipString();
        break;
      case kRdbOpcodeFunction2:
        ok = SkipString();
        break;
      case kRdbOpcodeSlotInfo:
        ok = SkipLens(3);
        break;
      case kRdbOpcodeSlotImport:
        if (!header_.valkey) return Corrupt("unknown opcode 243", record_);
        ok = SkipString() && Len(&v);
        for (uint64_t i = 0; ok && i < v; ++i) ok = SkipLens(2);
        break;
      default:
        ok = KeyRecord(op);
        break;
    }
    if (!ok) return error_;
  }
}

Status Read(Source source, std::optional<uint64_t> size, RdbSink* sink, RdbSummary* summary,
            const RdbOptions& options) {
  source.stop = options.stop;
  Reader reader(source, size, sink, options);
  return reader.Run(summary);
}

}  // namespace

Status ReadRdb(int fd, RdbSink* sink, RdbSummary* summary, const RdbOptions& options) {
  std::optional<uint64_t> size;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) size = static_cast<uint64_t>(st.st_size);
  Source source;
  source.fd = fd;
  return Read(source, size, sink, summary, options);
}

Status ReadRdbBytes(std::string_view bytes, RdbSink* sink, RdbSummary* summary,
                    const RdbOptions& options) {
  Source source;
  source.memory = bytes;
  return Read(source, bytes.size(), sink, summary, options);
}

}  // namespace storages
