// The RDB encoding: the type table, the container checks of the server's
// deep integrity check (listpack.c, ziplist.c, intset.c, zipmap.c and
// t_stream.c of Redis 7.0 follow the same rules), and the encoder. The
// layout is in shared/RDB-FORMAT.md.
#include "storages/rdb_encoding.h"

#include <lzf.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace storages {

namespace {

// The defaults suit a value that is not one checked container: no blob kind, and a tuple of 1. A
// tuple above 1 is how many container elements make one member, so 2 stands where fields and
// values (or members and scores) alternate. RdbValueType indexes kCommonTypes by type byte, so an
// entry added or moved there must keep its position equal to its byte; byte 8 holds a nameless
// placeholder for that reason.
constexpr RdbTypeInfo Type(uint8_t type, std::string_view name, RdbLayout layout,
                           RdbBlob blob = RdbBlob::kNone, uint8_t tuple = 1) {
  return RdbTypeInfo{type, name, layout, blob, tuple};
}

// The types every writer means alike, by byte; an empty name is no type.
constexpr std::array<RdbTypeInfo, 22> kCommonTypes = {
    Type(kRdbTypeString, "string", RdbLayout::kString),
    Type(kRdbTypeList, "list", RdbLayout::kElements),
    Type(kRdbTypeSet, "set", RdbLayout::kElements),
    Type(kRdbTypeZset, "zset", RdbLayout::kZsetText),
    Type(kRdbTypeHash, "hash", RdbLayout::kPairs),
    Type(kRdbTypeZset2, "zset", RdbLayout::kZset2),
    Type(kRdbTypeModulePreGa, "module", RdbLayout::kModulePreGa),
    Type(kRdbTypeModule2, "module", RdbLayout::kModule2),
    Type(8, "", RdbLayout::kString),
    Type(kRdbTypeHashZipmap, "hash", RdbLayout::kBlob, RdbBlob::kZipmap),
    Type(kRdbTypeListZiplist, "list", RdbLayout::kBlob, RdbBlob::kZiplist),
    Type(kRdbTypeSetIntset, "set", RdbLayout::kBlob, RdbBlob::kIntset),
    Type(kRdbTypeZsetZiplist, "zset", RdbLayout::kBlob, RdbBlob::kZiplist, 2),
    Type(kRdbTypeHashZiplist, "hash", RdbLayout::kBlob, RdbBlob::kZiplist, 2),
    Type(kRdbTypeListQuicklist, "list", RdbLayout::kQuicklist, RdbBlob::kZiplist),
    Type(kRdbTypeStreamListpacks, "stream", RdbLayout::kStream, RdbBlob::kListpack),
    Type(kRdbTypeHashListpack, "hash", RdbLayout::kBlob, RdbBlob::kListpack, 2),
    Type(kRdbTypeZsetListpack, "zset", RdbLayout::kBlob, RdbBlob::kListpack, 2),
    Type(kRdbTypeListQuicklist2, "list", RdbLayout::kQuicklist2, RdbBlob::kListpack),
    Type(kRdbTypeStreamListpacks2, "stream", RdbLayout::kStream, RdbBlob::kListpack),
    Type(kRdbTypeSetListpack, "set", RdbLayout::kBlob, RdbBlob::kListpack),
    Type(kRdbTypeStreamListpacks3, "stream", RdbLayout::kStream, RdbBlob::kListpack),
};

// Redis 7.4 and later (version 12 and up).
constexpr std::array<RdbTypeInfo, 4> kRedisHashTypes = {
    Type(kRdbTypeHashMetadataPreGa, "hash", RdbLayout::kHashMetaPreGa),
    Type(kRdbTypeHashListpackExPreGa, "hash", RdbLayout::kBlob, RdbBlob::kListpack),
    Type(kRdbTypeHashMetadata, "hash", RdbLayout::kHashMeta),
    Type(kRdbTypeHashListpackEx, "hash", RdbLayout::kHashListpackEx, RdbBlob::kListpack, 3),
};

constexpr RdbTypeInfo kValkeyHash2 = Type(kRdbTypeValkeyHash2, "hash", RdbLayout::kValkeyHash2);

// Put together byte by byte, so the result depends neither on the host's byte order nor on p being
// aligned. Bounds are the caller's task, here and in Le32 and Le64.
uint32_t Le16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | uint32_t{p[1]} << 8; }

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
         uint32_t{p[3]} << 24;
}

uint64_t Le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Unsigned bytes matter to the checks below: as plain char, which may be signed, a byte such as
// 0xff could compare as -1 and the range tests on encodings would go wrong.
const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The canonical decimal text of an int64, as the server's string2ll takes
// it: no sign but '-', no leading zero, no "-0", at most 20 bytes.
bool CanonicalInt64(std::string_view s, int64_t* v) {
  // Twenty bytes is the length of "-9223372036854775808", the longest int64 text.
  if (s.empty() || s.size() > 20) return false;
  const size_t digits = s[0] == '-' ? 1 : 0;
  // A lone "-" has no digits. "0" passes because its size is 1, while "-0", "07" and "-07" are
  // refused, so a number has one accepted spelling and turning it back into text gives the same
  // bytes.
  if (digits == s.size() || (s[digits] == '0' && s.size() > 1)) return false;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), *v);
  // from_chars reports a value out of range through ec and trailing bytes through ptr. For "12a"
  // it has already stored 12 when this returns false, so *v means nothing after a failure.
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// ---- listpacks

constexpr uint8_t kLpEnd = 0xff;
// Four bytes of total length, then two of element count, both little-endian; the first entry
// starts at offset 6.
constexpr size_t kLpHeader = 6;

// The bytes a listpack back length of l takes.
unsigned BacklenBytes(uint64_t l) {
  // The bounds are strict from the second on, so 16383 takes three bytes although 14 bits would
  // hold it. LpNext and AppendBacklen both size the field with this function; a change to one
  // bound alters what is accepted as well as what is written.
  return l <= 127 ? 1 : l < 16383 ? 2 : l < 2097151 ? 3 : l < 268435455 ? 4 : 5;
}

// is_int tells which of value and text belongs to the current entry; the other may be left from an
// earlier one, since callers reuse the struct. text points into the listpack and lives no longer
// than its bytes.
struct LpEntry {
  bool is_int = false;
  int64_t value = 0;
  std::string_view text;
};

// Checks and decodes the entry at *pos of a listpack of lp.size() bytes
// whose last byte is its end byte, and moves *pos past it; as the
// server's lpValidateNext, the entry and its back length must lie before
// the end byte and the back length must state the entry's length.
const char* LpNext(std::string_view lp, size_t* pos, LpEntry* e) {
  const uint8_t* base = Bytes(lp);
  const size_t last = lp.size() - 1;  // the end byte
  const size_t at = *pos;
  const uint8_t* p = base + at;
  const uint8_t b = p[0];
  // head counts the bytes before a string's data: 1, 2 or 5 as the length has 6, 12 or 32 bits.
  // Integers leave it at 1 and need no text offset.
  size_t head = 1;  // encoding bytes
  uint64_t size;    // encoding and data
  uint64_t text = 0;
  e->is_int = true;
  if (b < 0x80) {
    size = 1;
  } else if ((b & 0xc0) == 0x80) {
    text = b & 0x3f;
    size = 1 + text;
  } else if ((b & 0xe0) == 0xc0) {
    size = 2;
  } else if ((b & 0xf0) == 0xe0) {
    head = 2;
    // Needed before p[1] is read, as the entry's first byte may be the last one before the end
    // byte.
    if (at + head > last) return "listpack entry runs past the end";
    text = (uint64_t{b & 0x0fu} << 8) | p[1];
    size = 2 + text;
  } else if (b == 0xf0) {
    head = 5;
    if (at + head > last) return "listpack entry runs past the end";
    text = Le32(p + 1);
    size = 5 + text;
  } else if (b >= 0xf1 && b <= 0xf4) {
    static constexpr uint64_t kIntSizes[] = {3, 4, 5, 9};
    size = kIntSizes[b - 0xf1];
  } else {
    return "listpack entry of an unknown encoding";
  }
  if (at + head > last) return "listpack entry runs past the end";
  // The sum is 64-bit, so a stated string length near 4 GiB cannot wrap around and slip under the
  // bound on the next line.
  const uint64_t total = size + BacklenBytes(size);
  if (at + total > last) return "listpack entry runs past the end";
  // The back length, read backwards from the entry's last byte.
  const uint8_t* q = p + total - 1;
  uint64_t backlen = 0;
  for (unsigned shift = 0;; shift += 7, --q) {
    // At most five bytes are read. Entries start at offset 6 or later, so even a malformed back
    // length cannot lead q in front of the blob.
    if (shift > 28) return "listpack entry's back length is malformed";
    backlen |= uint64_t{*q & 127u} << shift;
    if ((*q & 128) == 0) break;
  }
  if (backlen != size) return "listpack entry's back length differs from its length";
  if (b < 0x80) {
    e->value = b;
  } else if ((b & 0xe0) == 0xc0) {
    const int64_t u = (int64_t{b & 0x1f} << 8) | p[1];
    // Sign extension of 13 bits: the bytes 0xdf 0xff give u = 8191, which is 8191 - 8192 = -1,
    // while 4095 stays as it is.
    e->value = u >= 4096 ? u - 8192 : u;
  } else if (b == 0xf1) {
    e->value = static_cast<int16_t>(Le16(p + 1));
  } else if (b == 0xf2) {
    // Loads the encoding byte with the three data bytes and shifts it out again, which leaves the
    // 24-bit number; values from 2^23 up are negative.
    const int64_t u = Le32(p) >> 8;
    e->value = u >= (int64_t{1} << 23) ? u - (int64_t{1} << 24) : u;
  } else if (b == 0xf3) {
    e->value = static_cast<int32_t>(Le32(p + 1));
  } else if (b == 0xf4) {
    e->value = static_cast<int64_t>(Le64(p + 1));
  } else {
    e->is_int = false;
    e->text = lp.substr(at + head, text);
  }
  *pos = at + total;
  return nullptr;
}

// The listpack's size, total bytes and end byte, as the server checks
// before any entry.
const char* LpHeader(std::string_view lp, size_t* at) {
  *at = 0;
  // The smallest listpack is header and end byte, 7 bytes. Callers rely on this: it keeps size() -
  // 1 from wrapping and makes offset 6 readable.
  if (lp.size() < kLpHeader + 1) return "listpack shorter than its header";
  if (Le32(Bytes(lp)) != lp.size()) return "listpack's total bytes differ from its length";
  *at = lp.size() - 1;
  if (Bytes(lp)[lp.size() - 1] != kLpEnd) return "listpack lacks its end byte";
  return nullptr;
}

// Called only once the count has failed to divide, with a tuple of 2 or 3.
const char* TupleError(unsigned tuple) {
  return tuple == 2 ? "odd number of elements where fields and values alternate"
                    : "element count not a multiple of 3 (field, value, TTL)";
}

// ---- ziplists

constexpr size_t kZlHeader = 10;

}  // namespace

// Returns a pointer into the constant tables, valid for the whole run, or nullptr when the byte
// names no type for this writer. The common table is consulted first; past it, the same byte may
// mean different things to Redis and Valkey, so valkey decides before version is looked at.
const RdbTypeInfo* RdbValueType(uint8_t type, bool valkey, int version) {
  if (type < kCommonTypes.size()) {
    const RdbTypeInfo& t = kCommonTypes[type];
    return t.name.empty() ? nullptr : &t;
  }
  if (valkey) return type == kRdbTypeValkeyHash2 ? &kValkeyHash2 : nullptr;
  // The subtraction below turns the byte into an index, so kRedisHashTypes has to list its types
  // in byte order without gaps.
  if (version >= 12 && type >= kRdbTypeHashMetadataPreGa && type <= kRdbTypeHashListpackEx) {
    return &kRedisHashTypes[type - kRdbTypeHashMetadataPreGa];
  }
  return nullptr;
}

// ---------------------------------------------------------------- checks

const char* CheckListpack(std::string_view lp, unsigned tuple, size_t* at, bool count_checked,
                          uint64_t* entries) {
  // Establishes what the walk needs: the byte at last is 0xff. Both ways of stepping keep pos at
  // or below last, so the loop stops there at the latest.
  if (const char* why = LpHeader(lp, at)) return why;
  const uint8_t* base = Bytes(lp);
  const size_t last = lp.size() - 1;
  size_t pos = kLpHeader;
  uint64_t count = 0;
  LpEntry e;
  while (base[pos] != kLpEnd) {
    // Most entries are small integers and short strings, whose back
    // length is one byte equal to their size; the rest, and any entry
    // that does not look so, take the full check.
    const uint8_t b = base[pos];
    // Size of encoding and data for the two short forms, 0 for the others. "abc" is stored as
    // 0x83, three letters and a back length of 4: size is 1 + 3 = 4, the byte at pos + 4 equals 4,
    // and pos moves on by 5. All such sizes are 64 or less, so one back length byte is enough.
    const size_t size = b < 0x80 ? 1 : (b & 0xc0) == 0x80 ? 1 + (b & 0x3fu) : 0;
    if (size != 0 && pos + size + 1 <= last && base[pos + size] == size) {
      pos += size + 1;
    } else {
      *at = pos;
      if (const char* why = LpNext(lp, &pos, &e)) return why;
    }
    ++count;
  }
  // A 0xff where an entry should begin ends the walk, even in the middle of the blob; bytes would
  // then remain that no entry accounts for.
  if (pos != last) {
    *at = pos;
    return "listpack's entries end before its end byte";
  }
  const uint32_t stated = Le16(base + 4);
  *at = 4;
  // The count field has 16 bits, and 65535 says that the number must be found by walking, so it is
  // not compared.
  if (count_checked && stated != 65535 && stated != count) {
    return "listpack's element count differs from its entries";
  }
  // No division on the way of every listpack: tuples are 1, 2 or 3.
  if (tuple > 1 && (tuple == 2 ? (count & 1) != 0 : count % tuple != 0)) return TupleError(tuple);
  // Written on success only; a caller that does not want the count passes null.
  if (entries != nullptr) *entries = count;
  return nullptr;
}

// Walks the fixed structure of a stream node: a master entry (live count, deleted count, number of
// fields, the field names, a 0), then the stream entries. Each opens with its flags and a two-part
// ID and closes with its own element count. *at follows the element being read, so a failure
// points at it.
const char* CheckStreamListpack(std::string_view lp, size_t* at) {
  if (const char* why = LpHeader(lp, at)) return why;
  const uint8_t* base = Bytes(lp);
  size_t pos = kLpHeader;
  LpEntry e;
  // Reading the end byte as an entry is refused here, which also bounds the loops below: a huge
  // count taken from the data fails as soon as the listpack runs out.
  auto next = [&]() -> const char* {
    *at = pos;
    if (base[pos] == kLpEnd) return "stream listpack ends inside an entry";
    return LpNext(lp, &pos, &e);
  };
  auto number = [&](int64_t* v) -> const char* {
    if (const char* why = next()) return why;
    // A number may be stored as an integer or as its canonical text; both are accepted.
    if (e.is_int) {
      *v = e.value;
    } else if (!CanonicalInt64(e.text, v)) {
      return "stream listpack holds text where a number belongs";
    }
    return nullptr;
  };
  int64_t count, deleted, master_fields, zero;
  if (const char* why = number(&count)) return why;
  if (const char* why = number(&deleted)) return why;
  if (const char* why = number(&master_fields)) return why;
  for (int64_t i = 0; i < master_fields; ++i) {
    if (const char* why = next()) return why;
  }
  if (const char* why = number(&zero)) return why;
  if (zero != 0) return "stream listpack's master entry lacks its terminator";
  int64_t entries;
  // Deleted entries still occupy the listpack with a flag set, so the walk covers count + deleted.
  // The addition is checked because its result is the bound of the loop.
  if (count < 0 || deleted < 0 || __builtin_add_overflow(count, deleted, &entries)) {
    return "stream listpack's entry counts are negative";
  }
  constexpr int64_t kSameFields = 2;
  for (int64_t n = 0; n < entries; ++n) {
    int64_t flags, id, fields = master_fields, extra = 3, lp_count;
    if (const char* why = number(&flags)) return why;
    if (const char* why = number(&id)) return why;  // ms, then seq, less the master ID
    if (const char* why = number(&id)) return why;
    // Without this flag the entry carries its own field count and names; with it, only values
    // follow and the names are those of the master entry.
    if ((flags & kSameFields) == 0) {
      if (const char* why = number(&fields)) return why;
      for (int64_t i = 0; i < fields; ++i) {
        if (const char* why = next()) return why;
      }
      extra += fields + 1;
    }
    for (int64_t i = 0; i < fields; ++i) {
      if (const char* why = next()) return why;
    }
    if (const char* why = number(&lp_count)) return why;
    // extra starts at 3 for flags and the two ID parts. An entry with 2 fields of its own adds 2 +
    // 1 for the names and their count, so lp_count must be 2 + 6 = 8; with the master's 2 fields
    // it is 2 + 3 = 5.
    if (lp_count != fields + extra) return "stream entry's element count differs from its elements";
  }
  *at = pos;
  if (base[pos] != kLpEnd) return "stream listpack holds more than its entries";
  return nullptr;
}

// Walks the entries forward from offset 10, remembering the start and size of the one before. That
// pair proves the backward links: each entry must state its predecessor's size, and the header's
// tail offset must be the start of the last entry.
const char* CheckZiplist(std::string_view zl, unsigned tuple, size_t* at, uint64_t* entries) {
  *at = 0;
  if (zl.size() < kZlHeader + 1) return "ziplist shorter than its header";
  const uint8_t* base = Bytes(zl);
  const size_t last = zl.size() - 1;
  if (Le32(base) != zl.size()) return "ziplist's total bytes differ from its length";
  *at = last;
  if (base[last] != 0xff) return "ziplist lacks its end byte";
  const uint32_t tail = Le32(base + 4);
  *at = 4;
  if (tail > last) return "ziplist's tail offset lies past its end";
  uint64_t p = kZlHeader, prev = 0, prev_size = 0, count = 0;
  while (base[p] != 0xff) {
    *at = p;
    // A first byte below 254 is the previous length itself; otherwise four little-endian bytes
    // follow it.
    const unsigned prev_bytes = base[p] < 254 ? 1 : 5;
    if (p + prev_bytes > last) return "ziplist entry runs past the end";
    uint8_t encoding = base[p + prev_bytes];
    // String encodings use only the top two bits, the rest being part of the length, so these are
    // masked off. Integer encodings need the whole byte.
    if (encoding < 0xc0) encoding &= 0xc0;
    unsigned len_bytes = 1;
    if (encoding == 0x40) {
      len_bytes = 2;
    } else if (encoding == 0x80) {
      len_bytes = 5;
    } else if (encoding >= 0xc0 && encoding != 0xc0 && encoding != 0xd0 && encoding != 0xe0 &&
               encoding != 0xf0 && encoding != 0xfe && (encoding < 0xf1 || encoding > 0xfd)) {
      return "ziplist entry of an unknown encoding";
    }
    const uint64_t q = p + prev_bytes;
    if (q + len_bytes > last) return "ziplist entry runs past the end";
    const uint64_t prev_len = prev_bytes == 1 ? base[p] : Le32(base + p + 1);
    uint64_t len;
    switch (encoding) {
      case 0x00:
        len = base[q] & 0x3f;
        break;
      case 0x40:
        len = (uint64_t{base[q] & 0x3fu} << 8) | base[q + 1];
        break;
      case 0x80:
        // This length is stored big-endian, unlike the other multi-byte numbers of a ziplist.
        len = uint64_t{base[q + 1]} << 24 | uint64_t{base[q + 2]} << 16 |
              uint64_t{base[q + 3]} << 8 | base[q + 4];
        break;
      case 0xfe:
        len = 1;
        break;
      case 0xc0:
        len = 2;
        break;
      case 0xf0:
        len = 3;
        break;
      case 0xd0:
        len = 4;
        break;
      case 0xe0:
        len = 8;
        break;
      default:  // a 4-bit immediate
        len = 0;
        break;
    }
    const uint64_t size = prev_bytes + len_bytes + len;
    if (p + size > last) return "ziplist entry runs past the end";
    // prev_size starts at 0, so the first entry must state 0. An entry holding "ab" takes 1 + 1 +
    // 2 = 4 bytes, and the one after it must state 4. The value is compared, not whether it was
    // written in the 1-byte or 5-byte form.
    if (prev_len != prev_size) return "ziplist entry's previous-entry length is wrong";
    prev = p;
    prev_size = size;
    p += size;
    ++count;
  }
  *at = p;
  if (p != last) return "ziplist's entries end before its end byte";
  *at = 4;
  // With no entries there is no last one to compare, and only the earlier range test applies to
  // the tail.
  if (count > 0 && prev != tail) return "ziplist's tail offset is not its last entry";
  const uint32_t stated = Le16(base + 8);
  *at = 8;
  if (stated != 65535 && stated != count) return "ziplist's element count differs from its entries";
  if (count % tuple != 0) return TupleError(tuple);
  if (entries != nullptr) *entries = count;
  return nullptr;
}

// An intset has no end byte; its size follows wholly from the header's width and count, as in 8 +
// 3 * 2 = 14 bytes for three 2-byte members.
const char* CheckIntset(std::string_view is, size_t* at, uint64_t* entries) {
  *at = 0;
  if (is.size() < 8) return "intset shorter than its header";
  const uint8_t* base = Bytes(is);
  const uint32_t width = Le32(base);
  if (width != 2 && width != 4 && width != 8) return "intset of an unknown member width";
  *at = 4;
  const uint64_t count = Le32(base + 4);
  // count comes from 32 bits and width is at most 8, so the product fits in 64 bits. After this
  // test member() may read any index below count.
  if (8 + count * width != is.size()) return "intset's member count does not fill its bytes";
  if (count == 0) return "intset without members";
  auto member = [&](uint64_t i) -> int64_t {
    const uint8_t* p = base + 8 + i * width;
    if (width == 2) return static_cast<int16_t>(Le16(p));
    if (width == 4) return static_cast<int32_t>(Le32(p));
    return static_cast<int64_t>(Le64(p));
  };
  int64_t prev = member(0);
  for (uint64_t i = 1; i < count; ++i) {
    const int64_t cur = member(i);
    // Equal neighbours fail as well, so a set with a repeated member is refused; lookups by binary
    // search depend on the order.
    if (cur <= prev) {
      *at = 8 + i * width;
      return "intset members are not strictly ascending";
    }
    prev = cur;
  }
  if (entries != nullptr) *entries = count;
  return nullptr;
}

const char* CheckZipmap(std::string_view zm, size_t* at, uint64_t* entries) {
  *at = 0;
  if (zm.size() < 2) return "zipmap shorter than its header";
  const uint8_t* base = Bytes(zm);
  const uint64_t last = zm.size() - 1;
  *at = last;
  if (base[last] != 0xff) return "zipmap lacks its end byte";
  // Reads a field or value length at p and returns how many bytes it took, 0 when it would run
  // past the end; *len is set only in the other case.
  auto length = [&](uint64_t p, uint64_t* len) {
    const unsigned bytes = base[p] < 254 ? 1 : 5;
    if (p + bytes > last) return 0u;
    *len = bytes == 1 ? base[p] : Le32(base + p + 1);
    return bytes;
  };
  uint64_t p = 1, count = 0, len;
  while (base[p] != 0xff) {
    *at = p;
    unsigned bytes = length(p, &len);
    if (bytes == 0) return "zipmap entry runs past the end";
    p += bytes + len;  // the field
    if (p > last) return "zipmap entry runs past the end";
    bytes = length(p, &len);
    if (bytes == 0) return "zipmap entry runs past the end";
    p += bytes;
    // length() returned non-zero, so p is at most last and base[p] can be read. For the entry 01
    // 'a' 01 00 'b' starting at 1, p goes to 3 past the field, to 4 past the value's length, then
    // by 1 + 0 + 1 to 6.
    p += 1 + uint64_t{base[p]} + len;  // free bytes, then the value and its free bytes
    ++count;
    if (p > last) return "zipmap entry runs past the end";
  }
  *at = 0;
  if (count == 0) return "zipmap without entries";
  // 254 in the count byte means the number is too large for it and has to be counted.
  if (base[0] != 254 && base[0] != count) return "zipmap's entry count differs from its entries";
  if (entries != nullptr) *entries = count;
  return nullptr;
}

// Follows LZF's control codes without producing output, so compressed data can come in pieces cut
// anywhere, even inside a code; state_, literal_, length_ and high_ carry over to the next call.
// True says only that the bytes so far fit ulen_: a run may still be open, or output still
// lacking.
bool LzfCheck::Feed(const uint8_t* p, size_t n) {
  const uint8_t* end = p + n;
  while (p < end) {
    switch (state_) {
      case State::kControl: {
        const uint8_t c = *p++;
        if (c < 32) {
          literal_ = uint64_t{c} + 1;
          // The whole run is charged to out_ at its control byte. out_ therefore stays at or below
          // ulen_, and the subtraction cannot wrap.
          if (literal_ > ulen_ - out_) return false;
          out_ += literal_;
          state_ = State::kLiteral;
        } else {
          length_ = c >> 5;
          // The low five bits are the top of the distance. A length of 7 means one more byte is to
          // be added, so that byte is awaited before the distance.
          high_ = c & 31;
          state_ = length_ == 7 ? State::kLength : State::kDistance;
        }
        break;
      }
      case State::kLiteral: {
        const uint64_t take = std::min<uint64_t>(literal_, static_cast<uint64_t>(end - p));
        p += take;
        literal_ -= take;
        if (literal_ == 0) state_ = State::kControl;
        break;
      }
      case State::kLength:
        length_ += *p++;
        state_ = State::kDistance;
        break;
      case State::kDistance: {
        const uint64_t distance = (uint64_t{high_} << 8) + *p++ + 1;
        // Two is added to the stored length, so the shortest copy is 3 bytes. A distance beyond
        // out_ would refer to bytes before the start of the output.
        if (length_ + 2 > ulen_ - out_ || distance > out_) return false;
        out_ += length_ + 2;
        state_ = State::kControl;
        break;
      }
    }
  }
  return true;
}

// Inflates clen bytes into exactly ulen; output that ends short fails like output that would
// overrun. in and out must not overlap. After a failure, out may be partly written.
bool LzfInflate(const uint8_t* in, size_t clen, uint8_t* out, size_t ulen) {
  const uint8_t* ip = in;
  const uint8_t* const in_end = in + clen;
  uint8_t* op = out;
  uint8_t* const out_end = out + ulen;
  while (ip < in_end) {
    const unsigned c = *ip++;
    if (c < 32) {  // a literal run of c + 1 bytes
      const size_t n = c + 1;
      if (n > static_cast<size_t>(out_end - op) || n > static_cast<size_t>(in_end - ip)) {
        return false;
      }
      // A fixed 32-byte copy, where both sides have room, is one pair of
      // vector moves; the bytes past n are written over later.
      if (in_end - ip >= 32 && out_end - op >= 32) {
        std::memcpy(op, ip, 32);
      } else {
        std::memcpy(op, ip, n);
      }
      op += n;
      ip += n;
      continue;
    }
    size_t len = c >> 5;  // a back reference
    if (ip == in_end) return false;
    if (len == 7) {
      len += *ip++;
      if (ip == in_end) return false;
    }
    const size_t distance = ((c & 31u) << 8) + *ip++ + 1;
    len += 2;
    if (len > static_cast<size_t>(out_end - op) || distance > static_cast<size_t>(op - out)) {
      return false;
    }
    const uint8_t* ref = op - distance;
    // The loop may write up to 7 bytes past len, hence the room of len + 8. A distance under 8
    // would make a read overlap its own write.
    if (distance >= 8 && static_cast<size_t>(out_end - op) >= len + 8) {
      // Eight bytes at a time: each read lies before the bytes it writes.
      for (size_t i = 0; i < len; i += 8) {
        uint64_t v;
        std::memcpy(&v, ref + i, 8);
        std::memcpy(op + i, &v, 8);
      }
    } else {
      // The source may be bytes this very loop has just written: distance 1 and length 5 repeat
      // the last byte five times, which a block copy would not do.
      for (size_t i = 0; i < len; ++i) op[i] = ref[i];  // a run: byte by byte
    }
    op += len;
  }
  return op == out_end;
}

bool ListpackEntries(std::string_view lp, std::vector<std::string>* entries) {
  size_t at;
  // The check comes before clear(), so a malformed listpack leaves *entries as it was. Integer
  // entries come out as decimal text.
  if (CheckListpack(lp, 1, &at) != nullptr) return false;
  entries->clear();
  size_t pos = kLpHeader;
  LpEntry e;
  while (Bytes(lp)[pos] != kLpEnd) {
    if (LpNext(lp, &pos, &e) != nullptr) return false;
    entries->push_back(e.is_int ? std::to_string(e.value) : std::string(e.text));
  }
  return true;
}

// ---------------------------------------------------------------- encoder

void AppendLittleEndian(uint64_t v, int bytes, std::string* out) {
  // Negative numbers arrive cast to uint64_t; the low bytes kept are their two's complement form
  // at the smaller width.
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Must agree with AppendRdbLength, as sizes are computed from it without encoding anything.
uint64_t RdbLengthBytes(uint64_t n) {
  if (n < 64) return 1;
  if (n < 16384) return 2;
  if (n <= UINT32_MAX) return 5;
  return 9;
}

void AppendRdbLength(uint64_t n, std::string* out) {
  if (n < 64) {
    out->push_back(static_cast<char>(n));
  } else if (n < 16384) {
    // Lengths are written high byte first: 300 is 0x12c and becomes 0x41 0x2c, the 0x40 marking
    // the 14-bit form.
    out->push_back(static_cast<char>(0x40 | (n >> 8)));
    out->push_back(static_cast<char>(n & 0xff));
  } else {
    const int bytes = n <= UINT32_MAX ? 4 : 8;
    out->push_back(static_cast<char>(bytes == 4 ? 0x80 : 0x81));
    for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  }
}

namespace {

bool Int32Text(std::string_view s, int64_t* v) {
  // Eleven bytes is the length of "-2147483648", so longer text is turned away before it is
  // parsed.
  return s.size() <= 11 && CanonicalInt64(s, v) && *v >= INT32_MIN && *v <= INT32_MAX;
}

// The LZF blob the server would write for s, or empty when it writes s
// plain.
std::string LzfBlob(std::string_view s) {
  if (s.size() <= 4) return {};
  std::string out(s.size() - 4 + 1, '\0');
  // The limit passed is four bytes below the input; lzf_compress returns 0 when the result does
  // not fit, and the resize then leaves the empty string that means plain.
  const unsigned n = lzf_compress(s.data(), static_cast<unsigned>(s.size()), out.data(),
                                  static_cast<unsigned>(s.size() - 4));
  out.resize(n);
  return out;
}

}  // namespace

uint64_t LzfBytes(std::string_view s) { return LzfBlob(s).size(); }

// Size of the whole compressed form: marker byte, both lengths, data. For 300 bytes squeezed to
// 100 it is 1 + 2 + 2 + 100 = 105. Zero means the string is not stored compressed.
uint64_t RdbLzfBytes(uint64_t clen, uint64_t ulen) {
  if (clen == 0 || clen + 4 > ulen) return 0;
  return 1 + RdbLengthBytes(clen) + RdbLengthBytes(ulen) + clen;
}

// Takes the same decisions in the same order as AppendRdbString, integer first, then LZF above 20
// bytes, then plain. The two have to change together, or the computed size no longer matches the
// bytes written.
uint64_t RdbStringBytes(std::string_view s, bool compress) {
  int64_t v = 0;
  if (Int32Text(s, &v)) {
    if (v >= -128 && v <= 127) return 2;
    if (v >= -32768 && v <= 32767) return 3;
    return 5;
  }
  if (compress && s.size() > 20) {
    if (const uint64_t lzf = RdbLzfBytes(LzfBytes(s), s.size()); lzf > 0) return lzf;
  }
  return RdbLengthBytes(s.size()) + s.size();
}

void AppendRdbString(std::string_view s, bool compress, std::string* out) {
  int64_t v = 0;
  if (Int32Text(s, &v)) {
    const int bytes = v >= -128 && v <= 127 ? 1 : v >= -32768 && v <= 32767 ? 2 : 4;
    // The low bits 0, 1 and 2 select an 8-, 16- or 32-bit integer, so "-1" becomes 0xc0 0xff.
    out->push_back(static_cast<char>(0xc0 | (bytes == 1 ? 0 : bytes == 2 ? 1 : 2)));
    AppendLittleEndian(static_cast<uint64_t>(v), bytes, out);
    return;
  }
  if (compress && s.size() > 20) {
    const std::string lzf = LzfBlob(s);
    if (RdbLzfBytes(lzf.size(), s.size()) > 0) {
      out->push_back(static_cast<char>(0xc3));
      AppendRdbLength(lzf.size(), out);
      AppendRdbLength(s.size(), out);
      out->append(lzf);
      return;
    }
  }
  AppendRdbLength(s.size(), out);
  out->append(s);
}

namespace {

// A listpack entry's back length: its encoding and data length, 7 bits a
// byte, the lowest 7 bits last.
void AppendBacklen(uint64_t l, std::string* out) {
  const int bytes = static_cast<int>(BacklenBytes(l));
  for (int i = bytes - 1; i >= 0; --i) {
    uint8_t b = static_cast<uint8_t>((l >> (7 * i)) & 127);
    // The continuation bit goes on all but the first byte written. Read from the end, as LpNext
    // does, the byte without it stops the scan: 200 is written as 0x01 0xc8.
    if (i != bytes - 1) b |= 128;
    out->push_back(static_cast<char>(b));
  }
}

}  // namespace

// Picks the narrowest form that holds s. Text that spells an int64 canonically is stored as an
// integer, while "007" stays a string because its zeros would be lost.
void AppendListpackEntry(std::string_view s, std::string* body) {
  const size_t start = body->size();
  int64_t v = 0;
  if (CanonicalInt64(s, &v)) {
    if (v >= 0 && v <= 127) {
      body->push_back(static_cast<char>(v));
    } else if (v >= -4096 && v <= 4095) {
      // Negative values are shifted up by 8192 into 13 bits: -1 becomes 8191, written 0xdf 0xff,
      // high bits first, whereas the wider integers are little-endian.
      const uint64_t u = static_cast<uint64_t>(v < 0 ? (1 << 13) + v : v);
      body->push_back(static_cast<char>((u >> 8) | 0xC0));
      body->push_back(static_cast<char>(u & 0xff));
    } else if (v >= -32768 && v <= 32767) {
      body->push_back(static_cast<char>(0xF1));
      AppendLittleEndian(static_cast<uint64_t>(v), 2, body);
    } else if (v >= -8388608 && v <= 8388607) {
      body->push_back(static_cast<char>(0xF2));
      AppendLittleEndian(static_cast<uint64_t>(v), 3, body);
    } else if (v >= INT32_MIN && v <= INT32_MAX) {
      body->push_back(static_cast<char>(0xF3));
      AppendLittleEndian(static_cast<uint64_t>(v), 4, body);
    } else {
      body->push_back(static_cast<char>(0xF4));
      AppendLittleEndian(static_cast<uint64_t>(v), 8, body);
    }
  } else if (s.size() < 64) {
    body->push_back(static_cast<char>(0x80 | s.size()));
    body->append(s);
  } else if (s.size() < 4096) {
    body->push_back(static_cast<char>((s.size() >> 8) | 0xE0));
    body->push_back(static_cast<char>(s.size() & 0xff));
    body->append(s);
  } else {
    body->push_back(static_cast<char>(0xF0));
    AppendLittleEndian(s.size(), 4, body);
    body->append(s);
  }
  // The argument is evaluated before anything is appended, so the back length covers encoding and
  // data but not itself.
  AppendBacklen(body->size() - start, body);
}

// body must hold complete entries as AppendListpackEntry writes them, and entries their number.
// The 7 added is the 6-byte header and the end byte; counts of 65535 and more are stored as 65535,
// which CheckListpack does not compare.
std::string ListpackBlob(std::string_view body, uint64_t entries) {
  std::string blob;
  AppendLittleEndian(body.size() + 7, 4, &blob);
  AppendLittleEndian(std::min<uint64_t>(entries, 65535), 2, &blob);
  blob.append(body);
  blob.push_back(static_cast<char>(0xFF));
  return blob;
}

}  // namespace storages
