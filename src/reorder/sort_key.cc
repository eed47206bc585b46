// SPDX-License-Identifier: MIT
// Sort keys and the sort of the records by them.
#include "reorder/sort_key.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "end_run.h"
#include "reorder/decimal.h"

namespace {

struct TypeName {
  const char* name;
  KeyType type;
  unsigned width;  // bytes; 0: any
  bool is_signed;
  bool little;
};

constexpr TypeName TypeNames[] = {
    {"bytes", KeyType::Bytes, 0, false, false},
    {"u8", KeyType::U8, 1, false, false},
    {"u16le", KeyType::U16Le, 2, false, true},
    {"u16be", KeyType::U16Be, 2, false, false},
    {"u32le", KeyType::U32Le, 4, false, true},
    {"u32be", KeyType::U32Be, 4, false, false},
    {"u64le", KeyType::U64Le, 8, false, true},
    {"u64be", KeyType::U64Be, 8, false, false},
    {"i8", KeyType::I8, 1, true, false},
    {"i16le", KeyType::I16Le, 2, true, true},
    {"i16be", KeyType::I16Be, 2, true, false},
    {"i32le", KeyType::I32Le, 4, true, true},
    {"i32be", KeyType::I32Be, 4, true, false},
    {"i64le", KeyType::I64Le, 8, true, true},
    {"i64be", KeyType::I64Be, 8, true, false},
};

const TypeName& TypeOf(KeyType type) {
  for (const auto& t : TypeNames) {
    if (t.type == type) return t;
  }
  return TypeNames[0];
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

// The integer a field holds, its sign bit flipped when it is signed, so
// that unsigned order is the field's order.
uint64_t OrderedValue(const TypeName& t, const uint8_t* p) {
  uint64_t v = 0;
  for (unsigned i = 0; i < t.width; ++i) {
    unsigned byte = t.little ? t.width - 1 - i : i;
    v = (v << 8) | p[byte];
  }
  if (t.is_signed) v ^= uint64_t{1} << (8 * t.width - 1);
  return v;
}

}  // namespace

std::string ParseSortKey(std::string_view text, SortKey& key) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return "sort key '" + ShownName(text) + "' is not OFFSET:LENGTH[:TYPE]";
  }
  std::string_view offset = text.substr(0, colon);
  std::string_view rest = text.substr(colon + 1);
  std::string_view length = rest;
  std::string_view type = "bytes";
  colon = rest.find(':');
  if (colon != std::string_view::npos) {
    length = rest.substr(0, colon);
    type = rest.substr(colon + 1);
  }
  std::string wrong = TakeKeyNumber(offset, "sort key offset", key.offset);
  if (wrong.empty()) {
    wrong = TakeKeyNumber(length, "sort key length", key.length);
  }
  if (!wrong.empty()) return wrong;
  if (key.length == 0) return "sort key length 0: a key has 1 byte or more";
  const TypeName* found = nullptr;
  for (const auto& t : TypeNames) {
    if (type == t.name) found = &t;
  }
  if (found == nullptr) {
    return "sort key type '" + ShownName(type) + "' is none of bytes, u8, " +
           "u16le, u16be, u32le, u32be, u64le, u64be, i8, i16le, i16be, " +
           "i32le, i32be, i64le, i64be";
  }
  key.type = found->type;
  if (found->width != 0 && key.length != found->width) {
    return "sort key type " + std::string(found->name) + " is " +
           std::to_string(found->width) +
           (found->width == 1 ? " byte" : " bytes") + " long, not " +
           std::to_string(key.length);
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
  const TypeName& t = TypeOf(key.type);
  if (t.width == 0) {
    int c = std::memcmp(a, b, key.length);
    return (c > 0) - (c < 0);
  }
  uint64_t x = OrderedValue(t, a);
  uint64_t y = OrderedValue(t, b);
  return (x > y) - (x < y);
}

KeyTable StartKeyTable(const std::vector<SortKey>& keys, uint64_t records) {
  KeyTable table;
  table.keys = keys;
  for (const auto& key : keys) table.width += key.length;
  table.bytes.reserve(table.width * records);
  return table;
}

void AddRecordKeys(KeyTable& table, const uint8_t* record) {
  for (const auto& key : table.keys) {
    table.bytes.insert(table.bytes.end(), record + key.offset,
                       record + key.offset + key.length);
  }
  ++table.rows;
}

namespace {

// A single key of at most 8 bytes orders the records as one unsigned
// number does: the records are sorted as (number, record) pairs, which is
// many times faster than comparing fields.
bool SortedByNumber(KeyTable& table, bool largest_first, Order& order) {
  if (table.keys.size() != 1) return false;
  const SortKey& key = table.keys[0];
  const TypeName& t = TypeOf(key.type);
  if (t.width == 0 && key.length > 8) return false;
  // A row a record: the key's number where the slot goes, the record's
  // number as where it comes from, so that the sorted rows become the
  // order's moves in place.
  std::vector<Move> rows(table.rows);
  const uint8_t* bytes = table.bytes.data();
  for (uint64_t n = 0; n < table.rows; ++n) {
    const uint8_t* p = bytes + n * table.width;
    uint64_t v = 0;
    if (t.width != 0) {
      v = OrderedValue(t, p);
    } else {
      // Every field has the same length, so its bytes as a number order
      // as the bytes do.
      for (uint64_t i = 0; i < key.length; ++i) v = v << 8 | p[i];
    }
    rows[n] = {largest_first ? ~v : v, n};
  }
  table.bytes = {};
  std::sort(rows.begin(), rows.end(), [](const Move& a, const Move& b) {
    return a.slot != b.slot ? a.slot < b.slot : a.from < b.from;
  });
  order.records = table.rows;
  size_t kept = 0;
  for (uint64_t n = 0; n < rows.size(); ++n) {
    if (rows[n].from != n) rows[kept++] = {n, rows[n].from};
  }
  rows.resize(kept);
  order.moves = std::move(rows);
  return true;
}

}  // namespace

Order SortedOrder(KeyTable&& table, bool largest_first) {
  Order order;
  if (SortedByNumber(table, largest_first, order)) return order;
  Permutation perm = Permutation::Identity(table.rows);
  const uint8_t* bytes = table.bytes.data();
  // Equal keys are ordered by their record numbers, so that a sort in
  // place, which needs no second array of indices, is stable.
  auto before = [&](uint64_t i, uint64_t j) {
    const uint8_t* a = bytes + i * table.width;
    const uint8_t* b = bytes + j * table.width;
    for (const auto& key : table.keys) {
      int c = CompareField(key, a, b);
      if (c != 0) return largest_first ? c > 0 : c < 0;
      a += key.length;
      b += key.length;
    }
    return i < j;
  };
  perm.Visit(
      [&](auto& places) { std::sort(places.begin(), places.end(), before); });
  table.bytes = {};
  return ChangesOf(perm);
}
