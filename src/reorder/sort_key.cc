// SPDX-License-Identifier: MIT
// Sort keys and the sort of the records by them.
//
// Each key field is turned into bytes whose unsigned order is the key's
// order: integers big endian with the sign bit flipped, floats with their
// bits flipped by the sign, decimal text as a sign, a count of integer
// digits and the digits, a descending key complemented. A record's keys
// then make one row, and every sort is a radix sort of the rows with the
// record's number as the last digits, which keeps equal rows in file
// order.
#include "reorder/sort_key.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <utility>

#include "end_run.h"
#include "reorder/decimal.h"

namespace {

// How the bytes of a type order, beside its little or big endianness.
enum class Family { Bytes, Unsigned, Signed, Float, Decimal };

struct TypeRow {
  KeyTypeInfo info;
  Family family;
  bool little;
};

constexpr TypeRow TypeRows[] = {
    {{"bytes", KeyType::Bytes, 0, "byte by byte, each byte unsigned"},
     Family::Bytes,
     false},
    {{"u8", KeyType::U8, 1, "unsigned integer"}, Family::Unsigned, false},
    {{"u16le", KeyType::U16Le, 2, "unsigned integer, little-endian"},
     Family::Unsigned,
     true},
    {{"u16be", KeyType::U16Be, 2, "unsigned integer, big-endian"},
     Family::Unsigned,
     false},
    {{"u32le", KeyType::U32Le, 4, "unsigned integer, little-endian"},
     Family::Unsigned,
     true},
    {{"u32be", KeyType::U32Be, 4, "unsigned integer, big-endian"},
     Family::Unsigned,
     false},
    {{"u64le", KeyType::U64Le, 8, "unsigned integer, little-endian"},
     Family::Unsigned,
     true},
    {{"u64be", KeyType::U64Be, 8, "unsigned integer, big-endian"},
     Family::Unsigned,
     false},
    {{"i8", KeyType::I8, 1, "two's complement integer"}, Family::Signed, false},
    {{"i16le", KeyType::I16Le, 2, "two's complement integer, little-endian"},
     Family::Signed,
     true},
    {{"i16be", KeyType::I16Be, 2, "two's complement integer, big-endian"},
     Family::Signed,
     false},
    {{"i32le", KeyType::I32Le, 4, "two's complement integer, little-endian"},
     Family::Signed,
     true},
    {{"i32be", KeyType::I32Be, 4, "two's complement integer, big-endian"},
     Family::Signed,
     false},
    {{"i64le", KeyType::I64Le, 8, "two's complement integer, little-endian"},
     Family::Signed,
     true},
    {{"i64be", KeyType::I64Be, 8, "two's complement integer, big-endian"},
     Family::Signed,
     false},
    {{"f32le", KeyType::F32Le, 4, "IEEE 754 binary32, little-endian"},
     Family::Float,
     true},
    {{"f32be", KeyType::F32Be, 4, "IEEE 754 binary32, big-endian"},
     Family::Float,
     false},
    {{"f64le", KeyType::F64Le, 8, "IEEE 754 binary64, little-endian"},
     Family::Float,
     true},
    {{"f64be", KeyType::F64Be, 8, "IEEE 754 binary64, big-endian"},
     Family::Float,
     false},
    {{"dec", KeyType::Dec, 0, "decimal text, as sort -n reads it"},
     Family::Decimal,
     false},
};

constexpr auto Infos = [] {
  std::array<KeyTypeInfo, std::size(TypeRows)> infos{};
  for (size_t i = 0; i < infos.size(); ++i) infos[i] = TypeRows[i].info;
  return infos;
}();

// The rows stand in the order of KeyType, so that a type finds its row at
// once, as every field of every record does.
constexpr bool InTypeOrder() {
  for (size_t i = 0; i < std::size(TypeRows); ++i) {
    if (static_cast<size_t>(TypeRows[i].info.type) != i) return false;
  }
  return true;
}
static_assert(InTypeOrder());

const TypeRow& RowOf(KeyType type) {
  return TypeRows[static_cast<size_t>(type)];
}

// Reads one number of a key; "" or what is wrong.
std::string TakeKeyNumber(std::string_view word, const char* what,
                          uint64_t& value) {
  DecimalRead r = ReadDecimal(word);
  if (r.fault != DecimalFault::None) {
    return std::string(what) + " '" + ShownName(word) + "' " +
           DecimalFaultText(r);
  }
  value = r.value;
  return "";
}

// Bytes that hold a count of digits up to length.
unsigned CountBytes(uint64_t length) {
  unsigned n = 1;
  while (n < 8 && (length >> (8 * n)) != 0) ++n;
  return n;
}

// Bytes of a field of key once turned into its ordered form.
uint64_t OrderedWidth(const SortKey& key) {
  if (RowOf(key.type).family != Family::Decimal) return key.length;
  // A sign, the count of integer digits, and the digits two a byte.
  return 1 + CountBytes(key.length) + (key.length + 1) / 2;
}

void PutBigEndian(uint64_t v, unsigned width, uint8_t* out) {
  for (unsigned i = 0; i < width; ++i) {
    out[i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
  }
}

// A number as sort -n reads it, from the field's start: blanks, a minus,
// digits, a '.' and digits; whatever else ends it. Its form: 0 for a
// negative number, 1 for zero (no digits, or zeros alone; -0 too), 2 for a
// positive one; the count of integer digits past leading zeros; then the
// digits, integer and fraction, without the fraction's trailing zeros, a
// nibble each, padded with zeros. A negative number's count and digits
// are complemented, so that the larger magnitude sorts first.
void PutDecimal(const uint8_t* p, uint64_t length, uint8_t* out) {
  uint64_t i = 0;
  while (i < length && (p[i] == ' ' || p[i] == '\t')) ++i;
  bool negative = i < length && p[i] == '-';
  if (negative) ++i;
  auto digit = [&](uint64_t at) {
    return at < length && p[at] >= '0' && p[at] <= '9';
  };
  uint64_t int_from = i;
  while (digit(i)) ++i;
  uint64_t int_to = i;
  uint64_t frac_from = i, frac_to = i;
  if (i < length && p[i] == '.') {
    frac_from = ++i;
    while (digit(i)) ++i;
    frac_to = i;
  }
  while (int_from < int_to && p[int_from] == '0') ++int_from;
  while (frac_to > frac_from && p[frac_to - 1] == '0') --frac_to;
  unsigned count_bytes = CountBytes(length);
  uint64_t width = 1 + count_bytes + (length + 1) / 2;
  std::memset(out, 0, width);
  if (int_from == int_to && frac_from == frac_to) {
    out[0] = 1;
    return;
  }
  out[0] = negative ? 0 : 2;
  PutBigEndian(int_to - int_from, count_bytes, out + 1);
  uint8_t* digits = out + 1 + count_bytes;
  uint64_t n = 0;
  auto put = [&](uint64_t from, uint64_t to) {
    for (uint64_t at = from; at < to; ++at, ++n) {
      auto d = static_cast<uint8_t>(p[at] - '0');
      digits[n / 2] |= n % 2 == 0 ? static_cast<uint8_t>(d << 4) : d;
    }
  };
  put(int_from, int_to);
  put(frac_from, frac_to);
  if (negative) {
    for (uint64_t b = 1; b < width; ++b) out[b] = static_cast<uint8_t>(~out[b]);
  }
}

// Writes key's field at p in its ordered form, OrderedWidth(key) bytes.
void PutOrdered(const SortKey& key, const uint8_t* p, uint8_t* out) {
  const TypeRow& t = RowOf(key.type);
  uint64_t width = OrderedWidth(key);
  switch (t.family) {
    case Family::Bytes:
      std::memcpy(out, p, width);
      break;
    case Family::Decimal:
      PutDecimal(p, key.length, out);
      break;
    case Family::Unsigned:
    case Family::Signed:
    case Family::Float: {
      unsigned w = t.info.width;
      uint64_t v = 0;
      for (unsigned i = 0; i < w; ++i) {
        v = (v << 8) | p[t.little ? w - 1 - i : i];
      }
      uint64_t sign = uint64_t{1} << (8 * w - 1);
      uint64_t all = sign | (sign - 1);
      if (t.family == Family::Signed) v ^= sign;
      if (t.family == Family::Float) {
        // Exponent all ones: infinity, or NaN when the fraction is not 0.
        uint64_t fraction = w == 4 ? 0x7fffff : (uint64_t{1} << 52) - 1;
        uint64_t exponent = (sign - 1) & ~fraction;
        if ((v & exponent) == exponent && (v & fraction) != 0) {
          // Every NaN the same, after every number either way.
          PutBigEndian(all, w, out);
          return;
        }
        if ((v & ~sign) == 0) v = 0;  // -0 is 0
        v = (v & sign) != 0 ? ~v & all : v | sign;
      }
      if (key.descending) v = ~v & all;
      PutBigEndian(v, w, out);
      return;
    }
  }
  if (key.descending) {
    for (uint64_t b = 0; b < width; ++b) out[b] = static_cast<uint8_t>(~out[b]);
  }
}

}  // namespace

std::span<const KeyTypeInfo> KeyTypes() { return Infos; }

std::string KeyTypeNames() {
  std::string names;
  for (const auto& t : TypeRows) {
    if (!names.empty()) names += ", ";
    names += t.info.name;
  }
  return names;
}

std::string ParseSortKey(std::string_view text, SortKey& key) {
  // OFFSET, LENGTH, then a type, "desc" or both, in that order.
  std::string_view parts[5];
  size_t count = 0;
  for (size_t from = 0; count < 5; ++count) {
    size_t colon = text.find(':', from);
    parts[count] = text.substr(from, colon - from);
    if (colon == std::string_view::npos) {
      ++count;
      break;
    }
    from = colon + 1;
  }
  if (count < 2 || count > 4) {
    return "sort key '" + ShownName(text) +
           "' is not OFFSET:LENGTH[:TYPE][:desc]";
  }
  std::string wrong = TakeKeyNumber(parts[0], "sort key offset", key.offset);
  if (wrong.empty()) {
    wrong = TakeKeyNumber(parts[1], "sort key length", key.length);
  }
  if (!wrong.empty()) return wrong;
  if (key.length == 0) return "sort key length 0: a key has 1 byte or more";
  std::string_view type = "bytes";
  key.descending = false;
  if (count > 2 && parts[count - 1] == "desc") {
    key.descending = true;
    --count;
  }
  if (count == 4) {
    return "sort key '" + ShownName(text) + "' ends in '" +
           ShownName(parts[3]) + "', not desc";
  }
  if (count == 3) type = parts[2];
  const TypeRow* found = nullptr;
  for (const auto& t : TypeRows) {
    if (type == t.info.name) found = &t;
  }
  if (found == nullptr) {
    return "sort key type '" + ShownName(type) + "' is none of " +
           KeyTypeNames();
  }
  key.type = found->info.type;
  unsigned width = found->info.width;
  if (width != 0 && key.length != width) {
    return "sort key type " + std::string(found->info.name) + " is " +
           std::to_string(width) + (width == 1 ? " byte" : " bytes") +
           " long, not " + std::to_string(key.length);
  }
  return "";
}

std::string CheckSortKey(const SortKey& key, uint64_t record_size) {
  if (key.length <= record_size && key.offset <= record_size - key.length) {
    return "";
  }
  return "sort key " + std::to_string(key.offset) + ":" +
         std::to_string(key.length) + " reaches past the end of a record of " +
         std::to_string(record_size) + " bytes";
}

int CompareField(const SortKey& key, const uint8_t* a, const uint8_t* b) {
  uint64_t width = OrderedWidth(key);
  std::vector<uint8_t> x(width), y(width);
  PutOrdered(key, a, x.data());
  PutOrdered(key, b, y.data());
  int c = std::memcmp(x.data(), y.data(), width);
  return (c > 0) - (c < 0);
}

KeyTable StartKeyTable(const std::vector<SortKey>& keys, uint64_t records,
                       bool reverse) {
  KeyTable table;
  table.keys = keys;
  for (auto& key : table.keys) {
    key.descending ^= reverse;
    table.width += OrderedWidth(key);
  }
  table.heads.reserve(records);
  if (table.width > 8) table.rest.reserve((table.width - 8) * records);
  table.row.assign(std::max<uint64_t>(table.width, 8), 0);
  return table;
}

void AddRecordKeys(KeyTable& table, const uint8_t* record) {
  uint8_t* row = table.row.data();
  for (const auto& key : table.keys) {
    PutOrdered(key, record + key.offset, row);
    row += OrderedWidth(key);
  }
  uint64_t head = 0;
  for (int i = 0; i < 8; ++i) head = head << 8 | table.row[i];
  table.heads.push_back({head, table.rows});
  if (table.width > 8) {
    table.rest.insert(table.rest.end(), table.row.begin() + 8,
                      table.row.begin() + static_cast<ptrdiff_t>(table.width));
  }
  ++table.rows;
}

std::vector<KeyPiece> PackKeys(KeyTable& table) {
  std::vector<KeyPiece> pieces;
  for (const auto& key : table.keys)
    pieces.push_back({key.offset, key.length, 0});
  std::sort(
      pieces.begin(), pieces.end(),
      [](const KeyPiece& a, const KeyPiece& b) { return a.offset < b.offset; });
  // Keys that overlap or touch make one piece.
  size_t kept = 0;
  for (const KeyPiece& p : pieces) {
    if (kept > 0) {
      KeyPiece& last = pieces[kept - 1];
      if (p.offset <= last.offset + last.length) {
        last.length = std::max(last.length, p.offset + p.length - last.offset);
        continue;
      }
    }
    pieces[kept++] = p;
  }
  pieces.resize(kept);
  uint64_t at = 0;
  for (KeyPiece& p : pieces) {
    p.at = at;
    at += p.length;
  }
  for (auto& key : table.keys) {
    const KeyPiece& p = *std::prev(std::upper_bound(
        pieces.begin(), pieces.end(), key.offset,
        [](uint64_t offset, const KeyPiece& q) { return offset < q.offset; }));
    key.offset = p.at + (key.offset - p.offset);
  }
  return pieces;
}

namespace {

// The rows of a table as a string of digits each, a byte a digit: the
// head's bytes that the rows hold, those of the rest, then the bytes of
// the record's number that any record needs.
class Digits {
 public:
  explicit Digits(const KeyTable& table)
      : head_(std::min<uint64_t>(table.width, 8)),
        width_(table.width),
        rest_width_(table.width > 8 ? table.width - 8 : 0),
        rest_(table.rest.data()) {
    unsigned number = 0;
    while (number < 8 && ((table.rows - 1) >> (8 * number)) != 0) ++number;
    count_ = width_ + number;
  }

  uint64_t Count() const { return count_; }

  // From depth d within the rest, the digits that the n rows at a all
  // share, so that a long common run is passed over in one step.
  uint64_t Shared(const Move* a, size_t n, uint64_t d) const {
    if (d < head_ || d >= width_) return 0;
    uint64_t at = d - 8, shared = width_ - d;
    const uint8_t* first = rest_ + a[0].from * rest_width_ + at;
    for (size_t i = 1; i < n && shared > 0; ++i) {
      const uint8_t* row = rest_ + a[i].from * rest_width_ + at;
      shared = static_cast<uint64_t>(
          std::mismatch(first, first + shared, row).first - first);
    }
    return shared;
  }

  unsigned At(const Move& row, uint64_t d) const {
    if (d < head_) return static_cast<unsigned>(row.slot >> (56 - 8 * d)) & 255;
    if (d < width_) return rest_[row.from * rest_width_ + d - 8];
    return static_cast<unsigned>(row.from >> (8 * (count_ - 1 - d))) & 255;
  }

  // The whole order of two rows: the head, the rest, the record.
  bool Before(const Move& a, const Move& b) const {
    if (a.slot != b.slot) return a.slot < b.slot;
    if (rest_width_ != 0) {
      int c = std::memcmp(rest_ + a.from * rest_width_,
                          rest_ + b.from * rest_width_, rest_width_);
      if (c != 0) return c < 0;
    }
    return a.from < b.from;
  }

 private:
  uint64_t head_;
  uint64_t width_;
  uint64_t rest_width_;
  const uint8_t* rest_;
  uint64_t count_;
};

// Sorts rows by their digits, most significant first, in place: each
// range is spread into 256 buckets by one digit, a range whose rows all
// share that digit goes on to the next at once, and small ranges are
// sorted by comparison. No two rows are equal, as the record's number is
// the last digits, so the order is the one stable order of the keys.
void SortRows(MoveArray& rows, const Digits& digits,
              const SortProgress& progress) {
  constexpr size_t Small = 32;
  struct Range {
    size_t from, count;
    uint64_t depth;
  };
  uint64_t total = rows.size();
  uint64_t done = 0, told = 0;
  auto placed = [&](uint64_t n) {
    done += n;
    if (progress && done - told >= total / 256 + 1) {
      told = done;
      progress(done, total);
    }
  };
  std::vector<Range> ranges;
  ranges.push_back({0, rows.size(), 0});
  while (!ranges.empty()) {
    Range r = ranges.back();
    ranges.pop_back();
    Move* a = rows.data() + r.from;
    if (r.count <= Small) {
      // Insertion sort: few rows, mostly told apart by their heads.
      for (size_t i = 1; i < r.count; ++i) {
        Move v = a[i];
        size_t j = i;
        for (; j > 0 && digits.Before(v, a[j - 1]); --j) a[j] = a[j - 1];
        a[j] = v;
      }
      placed(r.count);
      continue;
    }
    uint64_t depth = r.depth;
    size_t counts[256];
    for (;;) {
      std::fill(std::begin(counts), std::end(counts), 0);
      for (size_t i = 0; i < r.count; ++i) ++counts[digits.At(a[i], depth)];
      if (counts[digits.At(a[0], depth)] != r.count) break;
      // The rows share this digit, and maybe more.
      depth += std::max<uint64_t>(digits.Shared(a, r.count, depth), 1);
    }
    size_t next[256], end[256];
    size_t at = 0;
    for (unsigned b = 0; b < 256; ++b) {
      next[b] = at;
      at += counts[b];
      end[b] = at;
    }
    // Each row goes to the next free place of its bucket, the row there
    // taken on in its turn, until the row for this place comes back.
    for (unsigned b = 0; b < 256; ++b) {
      while (next[b] < end[b]) {
        Move v = a[next[b]];
        unsigned d = digits.At(v, depth);
        while (d != b) {
          std::swap(v, a[next[d]++]);
          d = digits.At(v, depth);
        }
        a[next[b]++] = v;
      }
    }
    for (unsigned b = 256; b-- > 0;) {
      size_t from = end[b] - counts[b];
      if (counts[b] == 1) placed(1);
      if (counts[b] > 1)
        ranges.push_back({r.from + from, counts[b], depth + 1});
    }
  }
}

}  // namespace

Order SortedOrder(KeyTable&& table, const SortProgress& progress) {
  Order order;
  order.records = table.rows;
  MoveArray rows = std::move(table.heads);
  if (table.rows > 1 && !table.keys.empty()) {
    if (progress) progress(0, table.rows);
    SortRows(rows, Digits(table), progress);
    if (progress) progress(table.rows, table.rows);
  }
  table.rest = {};
  // The sorted rows become the order's moves in place: place n gets the
  // record of row n.
  size_t kept = 0;
  for (uint64_t n = 0; n < rows.size(); ++n) {
    if (rows[n].from != n) rows[kept++] = {n, rows[n].from};
  }
  rows.resize(kept);
  rows.shrink_to_fit();
  order.moves = std::move(rows);
  return order;
}
